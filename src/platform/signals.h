// The console's interrupt (Ctrl+C) and the system's termination request, both of which end the
// program through its ordinary shutdown.
#pragma once

#include <functional>

namespace kavrel::platform {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards. Call on
// the main thread before any other thread exists, so that only the watcher receives them.
void block_interrupt_signals();

// Starts a background thread that calls `on_signal` each time SIGINT or SIGTERM arrives.
void watch_interrupt_signals(std::function<void()> on_signal);

}  // namespace kavrel::platform
