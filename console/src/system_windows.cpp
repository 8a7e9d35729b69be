// The console runtime's system interface on Windows: the standard handles in
// binary, so that CR LF goes out as it is, never doubled by a text mode.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

#include "system.h"

namespace console::system {
namespace {

HANDLE handle(Stream stream) {
    return GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The runtime error number of a failed read, in the classic numbering where
// one fits; the system's own codes already follow it there:
//     1  invalid function ERROR_INVALID_FUNCTION (cannot be read from)
//     5  access denied    ERROR_ACCESS_DENIED
//     6  invalid handle   ERROR_INVALID_HANDLE (no standard input at all)
//   100  read error       anything else
int read_error_number(DWORD error) {
    switch (error) {
        case ERROR_INVALID_FUNCTION:
            return 1;
        case ERROR_ACCESS_DENIED:
            return 5;
        case ERROR_INVALID_HANDLE:
            return 6;
        default:
            return 100;
    }
}

}  // namespace

void prepare_process() {
    // No signals end a Windows process on a broken pipe or a full disk: such
    // writes simply fail.
}

bool output_is_character_device() { return GetFileType(handle(Stream::output)) == FILE_TYPE_CHAR; }

bool write_all(Stream stream, const char* data, std::size_t size) {
    const HANDLE target = handle(stream);
    while (size > 0) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30U));
        DWORD written = 0;
        if (WriteFile(target, data, chunk, &written, nullptr) == FALSE || written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

ReadResult read_input(char* buffer, std::size_t capacity) {
    DWORD count = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(capacity, 1U << 30U));
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, chunk, &count, nullptr) == FALSE) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) {
            return {};  // the writer has gone: the end of the input
        }
        return {.count = 0, .error = read_error_number(error)};
    }
    return {.count = count, .error = 0};
}

// The thread's stack is as large as the image declares, the same 16 MiB that
// a fiber's stack gets; the system's limits leave it alone.
void run_on_spare_stack(void (*routine)()) { routine(); }

// Windows sets a process no limit on handles that its standard streams
// could reach: the report can always open the image.
void free_a_descriptor() {}

void terminate(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace console::system
