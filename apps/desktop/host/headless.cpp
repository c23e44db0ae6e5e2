// The headless front door: one JSON request per input line, answered by one JSON line;
// events interleave as their own lines. A reader thread turns input lines into tasks for
// the main-thread queue, so the main thread never blocks on input.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "corvane_desktop/dispatch.hpp"
#include "corvane_desktop/host/front_doors.hpp"
#include "corvane_desktop/host/main_thread.hpp"
#include "corvane_desktop/host/quit_signals.hpp"
#include "corvane_desktop/marks_startup.hpp"
#include "corvane_desktop/request_json.hpp"
#include "corvane_desktop/thread.hpp"
#include "corvane_desktop/volume_watcher.hpp"
#include "line_io.hpp"

namespace corvane_desktop::host {

namespace {

Json event_line(std::string_view name, const Json& payload) {
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    return line;
}

Json answer_line(Json id, Answer answer) {
    Json line = Json::object();
    line["id"] = std::move(id);
    if (answer) line["ok"] = std::move(*answer);
    else line["err"] = std::move(answer.error());
    return line;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

int serve_headless(int in_fd, int out_fd, std::span<const CommandEntry> list, AppState& state,
                   std::size_t max_line) {
    auto out = std::make_shared<LineWriter>(out_fd);
    auto main = std::make_shared<QueueMainThread>();
    auto runtime = std::make_shared<Runtime>();
    AppHandle app(main, runtime,
                  [out](std::string_view name, const Json& payload) { out->write_line(to_wire(event_line(name, payload))); });
    Dispatcher dispatcher(list, state, app);
    // The window's setup steps that need no window.
    install_volume_watcher(app);
    clear_history_at_start(*state.repo);
    // After start-up's own writes.
    if (state.query_indexes) state.query_indexes->start();

    // Touched on the main thread only: the input has ended and every request is answered.
    std::size_t in_flight = 0;
    bool input_ended = false;
    auto finish_if_done = [&] {
        if (input_ended && in_flight == 0) main->stop();
    };
    auto answered = [&, main] {
        main->post([&] {
            --in_flight;
            finish_if_done();
        });
    };

    auto refuse = [&](Json id, std::string why) {
        out->write_line(to_wire(answer_line(std::move(id), std::unexpected("invalid request: " + why))));
    };
    // The request is taken apart by moving its members, never by copying them.
    auto handle_request = [&](Json request) {
        Json id = nullptr;
        if (Json* v = request::member(request, "id")) id = std::move(*v);
        Json* cmd = request::member(request, "cmd");
        if (!cmd || !cmd->is_string()) return refuse(std::move(id), "no command name");
        Json args = Json::object();
        if (Json* v = request::member(request, "args")) args = std::move(*v);
        ++in_flight;
        dispatcher.handle(Request{cmd->get<std::string>(), std::move(args),
                                  [out, id = std::move(id), answered](Answer answer) mutable {
                                      out->write_line(to_wire(answer_line(std::move(id), std::move(answer))));
                                      answered();
                                  }});
    };

    // A quit signal ends the input as closing it would.
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) panic(fmt::format("{}: {}", START_FAILED, std::strerror(errno)));
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_stop{stop_fd};
    // Before the reader starts: a signal that came during start-up lets it take no line at all.
    std::optional<QuitOnSignal> quit;
    quit.emplace([stop_fd] {
        const std::uint64_t one = 1;
        if (::write(stop_fd, &one, sizeof one) < 0) {
        }
    });

    // Lines are read and parsed here, off the main thread; only whole requests (or the
    // reason a line is none) reach it, in input order.
    auto reader = Thread::spawn("corvane-stdin", [&, in_fd, max_line, main, stop_fd] {
        LineReader lines(in_fd, max_line, stop_fd);
        while (auto line = lines.next()) {
            if (line->too_long) {
                main->post([&refuse, max_line] { refuse(nullptr, request::too_long_text(max_line)); });
                continue;
            }
            if (is_blank(line->text)) continue;
            auto parsed = request::parse(line->text);
            line->text = std::string();
            if (parsed) main->post([&handle_request, r = std::move(*parsed)]() mutable { handle_request(std::move(r)); });
            else main->post([&refuse, why = std::move(parsed.error())]() mutable { refuse(nullptr, std::move(why)); });
        }
        main->post([&] {
            input_ended = true;
            finish_if_done();
        });
    });
    if (!reader) panic(fmt::format("{}: {}", START_FAILED, reader.error()));

    main->run();
    quit.reset();
    if (state.query_indexes) state.query_indexes->stop();
    runtime->shutdown();
    reader->join();
    return 0;
}

}  // namespace corvane_desktop::host
