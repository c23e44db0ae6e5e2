// Holds the program's long statements where SQLite calls their progress handler, put in front
// of the program with LD_PRELOAD: while the file that CORVANE_TEST_HOLD_PROGRESS names exists,
// each call waits, and the first one that waits creates "<that file>.held", so that a test
// knows a statement with a progress handler (the query index build) is under way and holds
// what it holds. Without the file, or once it is gone, every call goes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

namespace {

struct Handler {
    int (*fn)(void*);
    void* arg;
};

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

int held_then_called(void* p) {
    const char* hold = std::getenv("CORVANE_TEST_HOLD_PROGRESS");
    if (hold && *hold && exists(hold)) {
        const std::string held = std::string(hold) + ".held";
        if (!exists(held.c_str())) {
            const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        while (exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto* h = static_cast<const Handler*>(p);
    return h->fn(h->arg);
}

using SetFn = void (*)(sqlite3*, int, int (*)(void*), void*);

}  // namespace

extern "C" void sqlite3_progress_handler(sqlite3* db, int steps, int (*fn)(void*), void* arg) {
    static const SetFn real = reinterpret_cast<SetFn>(::dlsym(RTLD_NEXT, "sqlite3_progress_handler"));
    // A slot per installed handler, for as long as the program runs: a handful at most. Not
    // from the heap, which the program's leak checker watches.
    static Handler slots[64];
    static std::atomic<std::size_t> used{0};
    const std::size_t slot = used.fetch_add(1);
    if (!fn || slot >= std::size(slots)) return real(db, steps, fn, arg);
    slots[slot] = {fn, arg};
    return real(db, steps, &held_then_called, &slots[slot]);
}
