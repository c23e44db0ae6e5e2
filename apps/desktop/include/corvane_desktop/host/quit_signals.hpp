// SIGTERM, SIGINT and SIGHUP end the program. The first one takes the orderly way: the front
// door in charge quits as if its window were closed or its input had ended, so what the run
// started (the model server among it) is stopped on the way out. A second one, or one that
// comes once the front door has stopped serving (the process is then on its way out), ends
// the process at once as the signal's default action would, so that an orderly end that
// hangs can still be cut short. The handler decides that itself, with async-signal-safe calls
// only; for the first signal it writes to a pipe, and a watcher thread reading it runs the
// front door's quit action.
#pragma once

#include <functional>

namespace corvane_desktop::host {

// Installs the handlers and starts the watcher; once per process, at start-up, before the
// work of starting. A first signal that comes before a front door serves is kept for it. A
// signal that is ignored when the program starts (SIGHUP under nohup) stays ignored. Panics
// with the start-up failure when the pipe or the watcher cannot be made.
void install_quit_signals();

// A quit signal has come; for a front door that would start work which the signal asked
// not to be done.
bool quit_requested();

// The front door's time of serving. While it lives, the first quit signal runs `quit` on the
// watcher thread; one that came earlier runs it at once, here. Once it is gone, every quit
// signal ends the process at once. One at a time.
class QuitOnSignal {
public:
    explicit QuitOnSignal(std::function<void()> quit);
    ~QuitOnSignal();
    QuitOnSignal(const QuitOnSignal&) = delete;
    QuitOnSignal& operator=(const QuitOnSignal&) = delete;
};

}  // namespace corvane_desktop::host
