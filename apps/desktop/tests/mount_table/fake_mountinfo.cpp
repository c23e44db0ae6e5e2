// The kernel's mount table as a test gives it, put in front of the program with LD_PRELOAD:
// opening /proc/self/mountinfo opens the file that CORVANE_TEST_MOUNTINFO names instead, so
// that the program sees disks of the test's own. Every other open goes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const char* redirected(const char* path) {
    if (!path || std::strcmp(path, "/proc/self/mountinfo") != 0) return path;
    const char* table = std::getenv("CORVANE_TEST_MOUNTINFO");
    return table && *table ? table : path;
}

using OpenFn = int (*)(const char*, int, ...);

OpenFn next(const char* name) { return reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, name)); }

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Calls `real` with the path redirected, and the mode argument that open takes only when it
// may create a file.
int open_redirected(OpenFn real, const char* path, int flags, va_list ap) {
    const mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    return real(redirected(path), flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const OpenFn real = next("open");
    va_list ap;
    va_start(ap, flags);
    const int fd = open_redirected(real, path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char* path, int flags, ...) {
    static const OpenFn real = next("open64");
    va_list ap;
    va_start(ap, flags);
    const int fd = open_redirected(real, path, flags, ap);
    va_end(ap);
    return fd;
}

}  // extern "C"
