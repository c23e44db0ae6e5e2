/*
 * Routes requests by name to registered command entries. Sync entries run on the calling thread
 * and respond at once. Every other entry is spawned on the runtime and responds from its task. A
 * failure caught during a command becomes error text, and an unknown name gets a not-found reply.
 */
#include "corvane_desktop/dispatch.hpp"

#include <fmt/format.h>

#include "corvane_desktop/panic.hpp"

namespace corvane_desktop {

namespace {

Answer run_entry(const CommandEntry& entry, const CommandContext& ctx, const Payload& payload) {
    // A failure caught by catch_panic is turned into text by task_failure_text.
    auto answer = catch_panic([&] { return entry.invoke(ctx, payload, entry.name); });
    if (!answer) return std::unexpected(task_failure_text(answer.error()));
    return std::move(*answer);
}

}  // namespace

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(std::span<const CommandEntry> list, AppState& state, host::AppHandle app)
    : state_(state), app_(std::move(app)) {
    // Entries are stored by pointer, so the list must outlive the dispatcher and its tasks.
    for (const auto& entry : list)
        if (entry.registered()) by_name_.emplace(entry.name, &entry);
}

bool Dispatcher::dispatch_command(Request& request) {
    auto it = by_name_.find(request.name);
    if (it == by_name_.end()) return false;
    const CommandEntry& entry = *it->second;
    CommandContext ctx{state_, app_};
    if (entry.mode == Mode::Sync) {
        request.respond(run_entry(entry, ctx, request.payload));
        return true;
    }
    // The responder is shared so the task and the refused-spawn path use the same one.
    auto respond = std::make_shared<Responder>(std::move(request.respond));
    auto task = [&entry, ctx, payload = std::move(request.payload), respond]() mutable {
        (*respond)(run_entry(entry, ctx, payload));
    };
    // If the runtime refuses the task, the reply is sent at once with the shut-down text.
    if (!app_.runtime().spawn(std::move(task))) (*respond)(std::unexpected(std::string(Runtime::SHUT_DOWN)));
    return true;
}

void Dispatcher::handle(Request request) {
    if (!dispatch_command(request)) request.respond(std::unexpected(not_found_text(request.name)));
}

}  // namespace corvane_desktop
