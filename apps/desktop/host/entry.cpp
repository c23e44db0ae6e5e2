#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>

#include "corvane_desktop/dispatch.hpp"
#include "corvane_desktop/host/front_doors.hpp"
#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "corvane_desktop/translate_engine.hpp"

namespace corvane_desktop::host {

namespace {

constexpr std::string_view USAGE =
    "usage: corvane_desktop                 window when a display is present, else --headless\n"
    "       corvane_desktop --url URL       window showing URL instead of the development server\n"
    "       corvane_desktop --headless\n"
    "       corvane_desktop call COMMAND [JSON]\n";

bool display_present() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The protocol keeps the real stdout for itself; everything else the process prints there
// (its own diagnostic lines included) goes to stderr unchanged.
int take_stdout() {
    std::fflush(stdout);
    int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocol < 0) return STDOUT_FILENO;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return protocol;
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    bool window = (args.empty() && display_present()) || (args.size() == 2 && args[0] == "--url");
    bool headless = (args.empty() && !window) || (args.size() == 1 && args[0] == "--headless");
    bool call = !args.empty() && args[0] == "call" && (args.size() == 2 || args.size() == 3);
    if (!window && !headless && !call) {
        std::fputs(USAGE.data(), stderr);
        return 2;
    }

    // A front end that closes its end must not kill the process mid-write.
    std::signal(SIGPIPE, SIG_IGN);
    int protocol = window ? STDOUT_FILENO : take_stdout();

    auto status = catch_panic([&] {
        auto state = start_up();
        if (window) return run_window(args.empty() ? std::string() : std::string(args[1]), command_list(), *state);
        if (headless) return serve_headless(STDIN_FILENO, protocol, command_list(), *state);
        std::optional<std::string_view> json;
        if (args.size() == 3) json = args[2];
        return run_call(args[1], json, protocol, STDERR_FILENO, command_list(), *state);
    });
    // A model server this run started ends with it.
    translate_engine::stop_installed_server();
    // Panics were reported through the hook where they happened.
    return status ? *status : PANIC_EXIT_STATUS;
}

}  // namespace corvane_desktop::host
