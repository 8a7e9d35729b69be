// Call stacks on POSIX systems: frames from the unwinder that exceptions use,
// names and lines from GCC's libbacktrace where the build found it, C++
// names demangled by libstdc++'s demangler where the build found that too.
#include <unwind.h>

#include "call_stack.h"

#if CONSOLE_HAVE_LIBBACKTRACE
#include <backtrace.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>

#if CONSOLE_HAVE_DEMANGLER
#include <array>

#include "routine_name.h"
#endif
#endif

namespace console {
namespace {

struct Capture {
    std::span<std::uintptr_t> addresses;
    std::size_t count;
};

_Unwind_Reason_Code capture_frame(_Unwind_Context* context, void* data) {
    auto* capture = static_cast<Capture*>(data);
    const std::uintptr_t address = _Unwind_GetIP(context);
    // The outermost frame (_start, a fiber's entry) has no return address.
    if (address == 0 || capture->count == capture->addresses.size()) {
        return _URC_END_OF_STACK;
    }
    capture->addresses[capture->count++] = address;
    return _URC_NO_REASON;
}

}  // namespace

std::size_t capture_return_addresses(std::span<std::uintptr_t> addresses) {
    Capture capture{.addresses = addresses, .count = 0};
    _Unwind_Backtrace(&capture_frame, &capture);
    return capture.count;
}

#if CONSOLE_HAVE_LIBBACKTRACE

namespace {

void ignore_error(void* /*data*/, const char* /*message*/, int /*error*/) {}

// libbacktrace reads the executable's debug information on first use, so
// nothing of it costs anything before a report.
backtrace_state* symbols = nullptr;

// libbacktrace reports the calls inlined at an address innermost first and
// the function that holds them last, with the line of the outermost call.
// That last one is the frame's routine and source line.
int take_outermost(void* data, std::uintptr_t /*pc*/, const char* file, int line,
                   const char* function) {
    auto* location = static_cast<CodeLocation*>(data);
    if (function != nullptr) {
        location->routine = function;
        location->file = file != nullptr ? file : "";
        location->line = line;
    }
    return 0;
}

// Where there is no debug information (the C library), the symbol table.
void take_symbol(void* data, std::uintptr_t /*pc*/, const char* symbol, std::uintptr_t /*value*/,
                 std::uintptr_t /*size*/) {
    if (symbol != nullptr) {
        static_cast<CodeLocation*>(data)->routine = symbol;
    }
}

}  // namespace

CodeLocation describe_code(std::uintptr_t address) {
    CodeLocation location;
    if (symbols == nullptr) {
        symbols = backtrace_create_state(nullptr, /*threaded=*/0, &ignore_error, nullptr);
        if (symbols == nullptr) {
            return location;
        }
    }
    backtrace_pcinfo(symbols, address, &take_outermost, &ignore_error, &location);
    if (location.routine.empty()) {
        backtrace_syminfo(symbols, address, &take_symbol, &ignore_error, &location);
    }
#if CONSOLE_HAVE_DEMANGLER
    static std::array<char, 512> name{};
    location.routine = routine_name(location.routine, name);
#endif
    return location;
}

}  // namespace console

// How libbacktrace opens and reads the files that hold debug information.
//
// libbacktrace opens and reads files through four functions of its own,
// which GCC's static archive gives in posix.o and mmapio.o. Defined here,
// they are what the linker takes, and it leaves those two objects out: here,
// in the object that holds describe_code, which the linker has taken before
// it reads the archive (in an object of their own, which nothing else
// needed, they would come too late).
//
// libbacktrace's own versions trust what they find. The loader lists the
// vDSO by a name without a path (linux-vdso.so.1, linux-gate.so.1), which
// they open relative to the working directory: a FIFO of that name blocks
// the report for ever, a directory costs the report the names from every
// symbol table, and a truncated ELF there faults it through a mapping that
// reaches past the file's end. So here a file is opened only by an
// absolute path, without waiting, and only where it is a regular file; and
// a view is read into memory, never beyond the file's end, so that a file
// that lies about its size or changes under the report costs the report
// names and lines, never the report itself.

namespace {

void report_error(backtrace_error_callback error_callback, void* data, const char* message,
                  int error) {
    if (error_callback != nullptr) {
        error_callback(data, message, error);
    }
}

bool read_fully(int descriptor, char* into, std::size_t size, off64_t offset) {
    while (size > 0) {
        const ssize_t count = pread64(descriptor, into, size, offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        into += count;
        size -= static_cast<std::size_t>(count);
        offset += count;
    }
    return true;
}

}  // namespace

// libbacktrace's internal interface (its internal.h), which its archive was
// built against; its offsets are 64-bit on every CPU, as the archive is
// built for large files.
extern "C" {

struct backtrace_view {
    const void* data;
    void* base;
    std::size_t len;
};

// A descriptor, or -1 with *does_not_exist set where the file is not one
// to read, so that libbacktrace passes over it quietly.
int backtrace_open(const char* filename, backtrace_error_callback error_callback, void* data,
                   int* does_not_exist) {
    if (does_not_exist != nullptr) {
        *does_not_exist = 0;
    }
    const auto pass_over = [does_not_exist] {
        if (does_not_exist != nullptr) {
            *does_not_exist = 1;
        }
        return -1;
    };
    if (filename == nullptr || filename[0] != '/') {
        return pass_over();
    }
    int descriptor = -1;
    do {
        descriptor = open(filename, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return pass_over();
        }
        report_error(error_callback, data, filename, errno);
        return -1;
    }
    struct stat64 status {};
    if (fstat64(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return pass_over();
    }
    return descriptor;
}

int backtrace_close(int descriptor, backtrace_error_callback error_callback, void* data) {
    if (close(descriptor) != 0 && errno != EINTR) {
        report_error(error_callback, data, "close", errno);
        return 0;
    }
    return 1;
}

int backtrace_get_view(backtrace_state* /*state*/, int descriptor, std::int64_t offset,
                       std::uint64_t size, backtrace_error_callback error_callback, void* data,
                       backtrace_view* view) {
    struct stat64 status {};
    if (fstat64(descriptor, &status) != 0) {
        report_error(error_callback, data, "fstat", errno);
        return 0;
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    if (offset < 0 || static_cast<std::uint64_t>(offset) > file_size ||
        size > file_size - static_cast<std::uint64_t>(offset) ||
        size > std::numeric_limits<std::size_t>::max()) {
        report_error(error_callback, data, "file too short", 0);
        return 0;
    }
    *view = backtrace_view{.data = nullptr, .base = nullptr, .len = 0};
    if (size == 0) {
        return 1;
    }
    void* const base = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        report_error(error_callback, data, "mmap", errno);
        return 0;
    }
    if (!read_fully(descriptor, static_cast<char*>(base), static_cast<std::size_t>(size), offset)) {
        munmap(base, static_cast<std::size_t>(size));
        report_error(error_callback, data, "file too short", 0);
        return 0;
    }
    *view = backtrace_view{.data = base, .base = base, .len = static_cast<std::size_t>(size)};
    return 1;
}

void backtrace_release_view(backtrace_state* /*state*/, backtrace_view* view,
                            backtrace_error_callback error_callback, void* data) {
    if (view->len != 0 && munmap(view->base, view->len) != 0) {
        report_error(error_callback, data, "munmap", errno);
    }
}

}  // extern "C"

#else

CodeLocation describe_code(std::uintptr_t /*address*/) { return {}; }

}  // namespace console

#endif
