// The bridge between the web front end and the back end: the page's `__CORVANE__` object
// (commands, events, the granted framework services and the file-dialog plug-in), and the
// webview policies that keep the application's origin in the main frame.
//
// Only the bridge's own script world can reach the message handler, and that world runs
// only the bridge script, only in the main frame, only on the application's origin: a page
// of another origin (an iframe, or the main frame itself if it ever got there) has no way to
// post to the back end. Each message is checked against the webview's current address too.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "corvane_desktop/dispatch.hpp"
#include "corvane_desktop/host/main_thread.hpp"

namespace corvane_desktop::host {

class Bridge {
public:
    // Names of the message handler and of the script world that alone can see it.
    static constexpr const char* HANDLER = "corvane";
    static constexpr const char* WORLD = "corvane";

    Bridge(GtkWidget* window, WebKitWebView* view, std::string page_url, Dispatcher& dispatcher,
           std::shared_ptr<MainThread> main);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Adds the user scripts and the message handler to the webview and installs its
    // navigation and new-window policies. Call once, before the page loads.
    void install();

    // Hands one event line ({"event":…,"payload":…}) to the page's listeners. Main thread.
    void deliver_event(const std::string& wire_text);

    // The window is going away: later messages and events find nothing to act on.
    void detach();

    const std::string& origin() const { return origin_; }

private:
    class Reply;
    using ReplyPtr = std::shared_ptr<Reply>;

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);

    ReplyPtr make_reply(JSCValue* value, WebKitScriptMessageReply* reply);
    void handle(const std::string& text, const ReplyPtr& reply);
    void core_op(const std::string& op, const Json& args, const ReplyPtr& reply);
    std::optional<Answer> window_op(std::string_view op, const Json& args);

    GtkWidget* window_;
    WebKitWebView* view_;
    std::string origin_;
    Dispatcher& dispatcher_;
    std::shared_ptr<MainThread> main_;
};

}  // namespace corvane_desktop::host
