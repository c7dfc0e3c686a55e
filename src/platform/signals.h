// The console's interrupt (Ctrl+C) and the system's termination request, both of which end the
// program through its ordinary shutdown.
#pragma once

#include <functional>

namespace kavrel::platform {

// From now on SIGINT and SIGTERM no longer end the process but are kept for the watcher; they are
// blocked in the calling thread and every thread it starts afterwards, so that they interrupt no
// system call of the program's own threads. Call on the main thread first thing in main.
void block_interrupt_signals();

// Starts a background thread that calls `on_signal` each time SIGINT or SIGTERM arrives, also for
// one that arrived before it started.
void watch_interrupt_signals(std::function<void()> on_signal);

}  // namespace kavrel::platform
