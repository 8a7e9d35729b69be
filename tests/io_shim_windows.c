/*
 * io_shim.c for the Windows executable: linked into a test copy of
 * fiberdemo.exe, never into the shipped one, over the WriteFile, ReadFile
 * and GetFileType calls of the program, and set by the same variables:
 *   IO_SHIM_LOG=path          appends one line per WriteFile to standard
 *                             output: the number of bytes asked for
 *   IO_SHIM_FAIL_WRITE=N      the Nth WriteFile to standard output fails
 *   IO_SHIM_FAIL_READ=N       the Nth ReadFile of standard input fails
 *   IO_SHIM_ERROR=E           the system error code of those failures, as
 *                             GetLastError gives it (default
 *                             ERROR_IO_DEVICE); io_shim.c takes an errno
 *                             from IO_SHIM_ERRNO instead
 *   IO_SHIM_MAX_WRITE=N       each WriteFile to standard output passes at
 *                             most N bytes on, as a partial write
 *   IO_SHIM_CHARACTER_OUTPUT=1  GetFileType says that standard output is a
 *                             character device, as it says of a console,
 *                             so that a pipe stands in for one
 * A failed call writes or reads nothing. A synchronous call on Windows is
 * never interrupted, so IO_SHIM_INTERRUPT has no counterpart here.
 *
 * How the calls are caught: the program declares the system's routines
 * imported, so it calls each through its slot in the image's import address
 * table, a pointer named after the routine's symbol. --wrap=SLOT sends the
 * program's references to the slot to __wrap_SLOT, here a pointer to the
 * shim's routine, and makes __real_SLOT the slot itself. The slots' names
 * differ by CPU, and src/CMakeLists.txt names the same ones:
 *   - 32-bit x86: __imp__WriteFile@20 for WriteFile, with a C symbol's
 *     leading underscore and the bytes of arguments that a stdcall routine
 *     removes. ld takes the leading underscore off before it looks a symbol
 *     up among those to wrap and puts it back after, so
 *     --wrap=_imp__WriteFile@20 makes ___wrap__imp__WriteFile@20.
 *   - x64: __imp_WriteFile. The one calling convention there has no
 *     decoration and C symbols no leading underscore, so
 *     --wrap=__imp_WriteFile makes __wrap___imp_WriteFile.
 * (--wrap on the routine's own symbol would catch nothing: it names the
 * import library's jump stub, which only a caller that does not declare the
 * routine imported goes through.)
 */
#define WIN32_LEAN_AND_MEAN
#include <stdlib.h>
#include <windows.h>

/* The symbol of a routine's slot as --wrap names it, and the prefix of C
 * symbols, which ld puts back before __wrap_ and __real_. */
#if defined(__i386__)
#define SLOT(routine, argument_bytes) "_imp__" #routine "@" #argument_bytes
#define SYMBOL_PREFIX "_"
#elif defined(__x86_64__)
#define SLOT(routine, argument_bytes) "__imp_" #routine
#define SYMBOL_PREFIX ""
#else
#error "the slots' names are known for 32-bit x86 and x64 only"
#endif
#define WRAP(slot) SYMBOL_PREFIX "__wrap_" slot
#define REAL(slot) SYMBOL_PREFIX "__real_" slot

typedef BOOL(WINAPI* WriteFileRoutine)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* ReadFileRoutine)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef DWORD(WINAPI* GetFileTypeRoutine)(HANDLE);

extern WriteFileRoutine real_write_file __asm__(REAL(SLOT(WriteFile, 20)));
extern ReadFileRoutine real_read_file __asm__(REAL(SLOT(ReadFile, 20)));
extern GetFileTypeRoutine real_get_file_type __asm__(REAL(SLOT(GetFileType, 4)));

static long writes_to_output;
static long reads_of_input;

static long setting(const char* name) {
    const char* value = getenv(name);
    return value != NULL ? strtol(value, NULL, 10) : 0;
}

static DWORD failure_error(void) {
    const long error = setting("IO_SHIM_ERROR");
    return error != 0 ? (DWORD)error : ERROR_IO_DEVICE;
}

static void log_write(DWORD count) {
    const char* path = getenv("IO_SHIM_LOG");
    if (path == NULL) {
        return;
    }
    const HANDLE log = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) {
        return;
    }
    /* The decimal digits, from the last. */
    char line[16];
    DWORD start = sizeof line - 1;
    line[start] = '\n';
    do {
        line[--start] = (char)('0' + count % 10);
        count /= 10;
    } while (count != 0);
    /* The real routine, so that the log does not log itself. */
    DWORD written = 0;
    real_write_file(log, line + start, sizeof line - start, &written, NULL);
    CloseHandle(log);
}

static BOOL WINAPI shim_write_file(HANDLE file, LPCVOID data, DWORD count, LPDWORD written,
                                   LPOVERLAPPED overlapped) {
    if (file == GetStdHandle(STD_OUTPUT_HANDLE)) {
        log_write(count);
        if (++writes_to_output == setting("IO_SHIM_FAIL_WRITE")) {
            if (written != NULL) {
                *written = 0;
            }
            SetLastError(failure_error());
            return FALSE;
        }
        const long most = setting("IO_SHIM_MAX_WRITE");
        if (most > 0 && count > (DWORD)most) {
            count = (DWORD)most;
        }
    }
    return real_write_file(file, data, count, written, overlapped);
}

static BOOL WINAPI shim_read_file(HANDLE file, LPVOID data, DWORD count, LPDWORD read,
                                  LPOVERLAPPED overlapped) {
    if (file == GetStdHandle(STD_INPUT_HANDLE) &&
        ++reads_of_input == setting("IO_SHIM_FAIL_READ")) {
        if (read != NULL) {
            *read = 0;
        }
        SetLastError(failure_error());
        return FALSE;
    }
    return real_read_file(file, data, count, read, overlapped);
}

static DWORD WINAPI shim_get_file_type(HANDLE file) {
    if (file == GetStdHandle(STD_OUTPUT_HANDLE) && setting("IO_SHIM_CHARACTER_OUTPUT") != 0) {
        return FILE_TYPE_CHAR;
    }
    return real_get_file_type(file);
}

WriteFileRoutine wrapped_write_file __asm__(WRAP(SLOT(WriteFile, 20))) = shim_write_file;
ReadFileRoutine wrapped_read_file __asm__(WRAP(SLOT(ReadFile, 20))) = shim_read_file;
GetFileTypeRoutine wrapped_get_file_type __asm__(WRAP(SLOT(GetFileType, 4))) = shim_get_file_type;
