// Files dragged from other applications onto the webview are taken by the window front
// door instead of the page's own drop handling, and delivered to the page as events
// (file_drop.hpp). Drags that start inside the application stay the page's.
#pragma once

#include <webkit2/webkit2.h>

#include "corvane_desktop/host/app_handle.hpp"

namespace corvane_desktop::host {

// Connects the handlers; they live as long as the view. Main thread.
void accept_file_drops(WebKitWebView* view, AppHandle app);

}  // namespace corvane_desktop::host
