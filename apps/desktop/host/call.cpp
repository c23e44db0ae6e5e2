// The one-shot front door: run one command, print its result, exit.
#include <fmt/format.h>

#include "corvane_desktop/dispatch.hpp"
#include "corvane_desktop/host/front_doors.hpp"
#include "corvane_desktop/host/main_thread.hpp"
#include "corvane_desktop/host/quit_signals.hpp"
#include "corvane_desktop/marks_startup.hpp"
#include "corvane_desktop/request_json.hpp"
#include "corvane_desktop/scan_session.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "line_io.hpp"

namespace corvane_desktop::host {

int run_call(std::string_view command, std::optional<std::string_view> args_json, int out_fd, int err_fd,
             std::span<const CommandEntry> list, AppState& state) {
    auto out = std::make_shared<LineWriter>(out_fd);
    auto err = std::make_shared<LineWriter>(err_fd);

    Json args = Json::object();
    if (args_json) {
        auto parsed = request::parse(*args_json);
        if (!parsed) {
            err->write_line(fmt::format(fmt::runtime(CALL_INVALID_ARGS), parsed.error()));
            return 1;
        }
        args = std::move(*parsed);
    }
    // A quit signal during start-up: the command is not run at all.
    if (quit_requested()) {
        err->write_line(CALL_NO_ANSWER);
        return 1;
    }

    auto main = std::make_shared<QueueMainThread>();
    auto runtime = std::make_shared<Runtime>();
    // stdout carries only the result, so events are shown on stderr.
    AppHandle app(main, runtime, [err](std::string_view name, const Json& payload) {
        Json line = Json::object();
        line["event"] = name;
        line["payload"] = payload;
        err->write_line(to_wire(line));
    });
    Dispatcher dispatcher(list, state, app);
    // The window's setup steps that need no window.
    clear_history_at_start(*state.repo);

    // A session other than this one afterwards is the scan the command started.
    const std::shared_ptr<ScanSession> earlier_scan = *state.scan.lock();

    std::optional<Answer> result;
    dispatcher.handle(Request{std::string(command), std::move(args), [&result, main](Answer answer) {
                                  main->post([&result, main, answer = std::move(answer)]() mutable {
                                      result = std::move(answer);
                                      main->stop();
                                  });
                              }});
    {
        // A quit signal ends the wait for the answer, and the scan's run to its end below. An
        // answer already queued comes first: it came.
        QuitOnSignal quit([main, &state] {
            {
                // Only a scan still running: one that has ended stays as it ended.
                auto slot = state.scan.lock();
                if (*slot && !(*slot)->done->load()) (*slot)->cancel->store(true);
            }
            main->post([main] { main->stop(); });
        });
        main->run();
        // A scan this command started would die with the process: it runs to its end first.
        wait_for_scan_end(state);
    }
    runtime->shutdown();

    // A scan cut short is no result a script may take for a finished one.
    if (const std::shared_ptr<ScanSession> scan = *state.scan.lock();
        scan && scan != earlier_scan && scan->cancel->load()) {
        const std::uint64_t scanned = scan->progress->lock()->stats.scanned;
        err->write_line(fmt::format(fmt::runtime(CALL_SCAN_CANCELLED), scanned, scan->total));
        return 1;
    }
    if (!result) {
        err->write_line(CALL_NO_ANSWER);
        return 1;
    }
    if (*result) {
        out->write_line(to_wire(**result));
        return 0;
    }
    err->write_line(result->error());
    return 1;
}

}  // namespace corvane_desktop::host
