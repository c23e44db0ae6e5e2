// The command surface: the one handler every front door calls with a command request.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane_desktop/command_table.hpp"

namespace corvane_desktop {

// Called exactly once with the answer of a request.
using Responder = std::move_only_function<void(Answer)>;

struct Request {
    std::string name;
    Payload payload;
    Responder respond;
};

// The framework's answer for a name that is not in the command list.
std::string not_found_text(std::string_view name);

// Every command of the program, in subsystem order.
std::span<const CommandEntry> command_list();

class Dispatcher {
public:
    // `list` must outlive the dispatcher and every task it starts.
    Dispatcher(std::span<const CommandEntry> list, AppState& state, host::AppHandle app);

    // True when the name is a registered command: the request has then been answered
    // (synchronous) or will be by a runtime task (asynchronous), and may have been moved
    // from. False leaves the request unanswered.
    bool dispatch_command(Request& request);

    // The framework's entry: dispatches, and answers an unknown name itself.
    void handle(Request request);

    const host::AppHandle& app() const { return app_; }

private:
    std::unordered_map<std::string_view, const CommandEntry*> by_name_;
    AppState& state_;
    host::AppHandle app_;
};

}  // namespace corvane_desktop
