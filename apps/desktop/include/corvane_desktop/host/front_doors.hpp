// Start-up and the front doors that run over the one dispatcher: the GTK/WebKitGTK window
// (the default when a display is present), JSON lines on stdin/stdout (--headless) and one
// command per process (call CMD [JSON]).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/request_json.hpp"

namespace corvane_desktop::host {

// Installs the panic hook and the quit signals, opens the stores in the data folder and
// builds the state, its build of the query indexes not yet started; a store that cannot be
// opened panics with its start-up message.
std::unique_ptr<AppState> start_up();

// Serves JSON-line requests from `in_fd` until it ends (or a quit signal ends it) and every
// request is answered. Answers and events go to `out_fd`, one line each. A line longer than
// `max_line` bytes is answered with an error and not kept.
int serve_headless(int in_fd, int out_fd, std::span<const CommandEntry> list, AppState& state,
                   std::size_t max_line = request::MAX_BYTES);

// Runs one command: its JSON result on `out_fd` (0), or its error text on `err_fd` (1). A
// quit signal stops the wait for the answer and cancels a scan the command started; one that
// came during start-up keeps the command from running. A scan the command started that was
// cancelled ends it with 1 and a line that says so, in place of the result.
int run_call(std::string_view command, std::optional<std::string_view> args_json, int out_fd, int err_fd,
             std::span<const CommandEntry> list, AppState& state);

// Runs the main window until it is closed (or a quit signal closes it): the webview loads
// `page_url` (empty: the front end's page on the development server). The window module is
// loaded first (window_module.hpp). A module that is missing or does not load, a display
// that cannot be opened, or a setup step that fails, panics with the start-up failure.
int run_window(const std::string& page_url, std::span<const CommandEntry> list, AppState& state);

// The process entry: picks the front door from the command line.
int run(int argc, char** argv);

}  // namespace corvane_desktop::host
