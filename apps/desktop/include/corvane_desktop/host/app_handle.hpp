// The application handle every command and worker can hold: events to the front end,
// the main thread, the runtime and (in window mode) the main window. Cheap to copy.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane_desktop/host/main_thread.hpp"
#include "corvane_desktop/host/open_panel.hpp"
#include "corvane_desktop/json.hpp"
#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/runtime.hpp"
#include "corvane_desktop/shell_texts.hpp"

namespace quarn_drop::drag {
class DragSource;
}

namespace corvane_desktop::host {

// What a front door does with an event: a JSON line, a call into the webview, ...
using EventSink = std::function<void(std::string_view name, const Json& payload)>;

// The main window's operations that commands use; absent without a window.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual void show() = 0;
    virtual void set_focus() = 0;
    // Nothing when the window system cannot tell.
    virtual std::optional<bool> is_visible() const { return std::nullopt; }
    // Runs the open panel modally over the window (main thread only): the chosen absolute
    // paths in order, nothing when cancelled.
    virtual std::optional<std::vector<std::string>> run_open_panel(const OpenPanelSpec&) { return std::nullopt; }
    // The window's file drag source; none where the window system offers no file drag.
    virtual quarn_drop::drag::DragSource* drag_source() { return nullptr; }
    // Replaces the clipboard's content by these files, in order (main thread only); false
    // when the clipboard refuses them.
    virtual bool write_clipboard_files(const std::vector<std::filesystem::path>&) { return false; }
    // Asks the file manager to show the file selected, without waiting for it; the error is
    // the system's text.
    virtual std::expected<void, std::string> reveal_in_file_manager(const std::string&) {
        return std::unexpected(std::string("not supported"));
    }
};

class AppHandle {
public:
    AppHandle(std::shared_ptr<MainThread> main, std::shared_ptr<Runtime> runtime, EventSink sink,
              std::shared_ptr<MainWindow> window = nullptr);

    // Sends an event to the front end, from any thread; deliveries never overlap. A failed
    // delivery is ignored.
    void emit(std::string_view event, const Json& payload) const;

    // Runs `fn` on the main thread and waits for its result; inline when already there, so
    // a synchronous command cannot deadlock on itself. The error says the main thread did
    // not take or finish the closure (a panic in it gives the runtime's failure text).
    template <typename Fn>
    auto run_on_main(Fn&& fn) const -> std::expected<std::invoke_result_t<std::decay_t<Fn>&>, std::string> {
        using R = std::invoke_result_t<std::decay_t<Fn>&>;
        using Out = std::expected<R, std::string>;
        if (shared_->main->is_current()) {
            if constexpr (std::is_void_v<R>) {
                fn();
                return Out{};
            } else {
                return Out{fn()};
            }
        }
        auto promise = std::make_shared<std::promise<Out>>();
        auto future = promise->get_future();
        bool posted = shared_->main->post([promise, fn = std::forward<Fn>(fn)]() mutable {
            auto r = catch_panic(fn);
            if (!r) promise->set_value(std::unexpected(task_failure_text(r.error())));
            else if constexpr (std::is_void_v<R>) promise->set_value(Out{});
            else promise->set_value(Out{std::move(*r)});
        });
        if (!posted) return std::unexpected(std::string(MAIN_THREAD_GONE));
        // The task now holds the only promise: a task dropped unrun breaks it instead of
        // leaving the caller waiting for ever.
        promise.reset();
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::unexpected(std::string(MAIN_THREAD_DROPPED));
        }
    }

    MainThread& main_thread() const { return *shared_->main; }
    Runtime& runtime() const { return *shared_->runtime; }
    MainWindow* main_window() const { return shared_->window.get(); }

private:
    struct Shared {
        std::shared_ptr<MainThread> main;
        std::shared_ptr<Runtime> runtime;
        std::shared_ptr<MainWindow> window;
        std::mutex sink_mu;
        EventSink sink;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane_desktop::host
