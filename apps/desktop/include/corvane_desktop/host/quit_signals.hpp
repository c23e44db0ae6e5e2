// SIGTERM, SIGINT and SIGHUP end the program the orderly way: the front door in charge quits
// as if its window were closed or its input had ended, so what the run started (the model
// server among it) is stopped on the way out. The handler only writes to a pipe; a watcher
// thread reads it and runs the front door's quit action.
#pragma once

#include <functional>

namespace corvane_desktop::host {

// Installs the handlers and starts the watcher; once per process, at start-up. A signal that
// is ignored when the program starts (SIGHUP under nohup) stays ignored. Panics with the
// start-up failure when the pipe or the watcher cannot be made.
void install_quit_signals();

// While it lives, a quit signal runs `quit` on the watcher thread, once per signal; a signal
// that came earlier runs it at once, here. One at a time.
class QuitOnSignal {
public:
    explicit QuitOnSignal(std::function<void()> quit);
    ~QuitOnSignal();
    QuitOnSignal(const QuitOnSignal&) = delete;
    QuitOnSignal& operator=(const QuitOnSignal&) = delete;
};

}  // namespace corvane_desktop::host
