// The headless front door: one JSON request per input line, answered by one JSON line;
// events interleave as their own lines. A reader thread turns input lines into tasks for
// the main-thread queue, so the main thread never blocks on input.
#include <fmt/format.h>

#include "corvane_desktop/dispatch.hpp"
#include "corvane_desktop/host/front_doors.hpp"
#include "corvane_desktop/host/main_thread.hpp"
#include "corvane_desktop/marks_startup.hpp"
#include "corvane_desktop/thread.hpp"
#include "line_io.hpp"

namespace corvane_desktop::host {

namespace {

Json event_line(std::string_view name, const Json& payload) {
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    return line;
}

Json answer_line(const Json& id, const Answer& answer) {
    Json line = Json::object();
    line["id"] = id;
    if (answer) line["ok"] = *answer;
    else line["err"] = answer.error();
    return line;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

int serve_headless(int in_fd, int out_fd, std::span<const CommandEntry> list, AppState& state) {
    auto out = std::make_shared<LineWriter>(out_fd);
    auto main = std::make_shared<QueueMainThread>();
    auto runtime = std::make_shared<Runtime>();
    AppHandle app(main, runtime,
                  [out](std::string_view name, const Json& payload) { out->write_line(to_wire(event_line(name, payload))); });
    Dispatcher dispatcher(list, state, app);
    // The window's setup steps that need no window.
    clear_history_at_start(*state.repo);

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

    auto handle_line = [&](const std::string& text) {
        if (is_blank(text)) return;
        Json request;
        try {
            request = Json::parse(text);
        } catch (const Json::exception& e) {
            out->write_line(to_wire(answer_line(nullptr, std::unexpected(fmt::format("invalid request: {}", e.what())))));
            return;
        }
        Json id = nullptr;
        if (request.is_object() && request.contains("id")) id = request["id"];
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            out->write_line(to_wire(answer_line(id, std::unexpected(std::string("invalid request: no command name")))));
            return;
        }
        Json args = request.contains("args") ? request["args"] : Json::object();
        ++in_flight;
        dispatcher.handle(Request{request["cmd"].get<std::string>(), std::move(args),
                                  [out, id, answered](Answer answer) {
                                      out->write_line(to_wire(answer_line(id, answer)));
                                      answered();
                                  }});
    };

    auto reader = Thread::spawn("corvane-stdin", [&, in_fd, main] {
        LineReader lines(in_fd);
        while (auto line = lines.next()) {
            main->post([&handle_line, text = std::move(*line)] { handle_line(text); });
        }
        main->post([&] {
            input_ended = true;
            finish_if_done();
        });
    });
    if (!reader) panic(fmt::format("{}: {}", START_FAILED, reader.error()));

    main->run();
    runtime->shutdown();
    reader->join();
    return 0;
}

}  // namespace corvane_desktop::host
