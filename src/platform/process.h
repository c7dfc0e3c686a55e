// Child processes. Argument lists are passed one argument at a time, never through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::platform {

// Starts a program found on PATH with the given arguments (argv[0] first) in a session of its own,
// with standard input, output and error on /dev/null, and does not wait for it; a background thread
// reaps it when it ends. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& arguments);

struct ProcessResult {
  bool started = false;    // false when the program could not be launched
  bool timed_out = false;  // killed because the time-out passed
  int exit_code = -1;      // the exit status; -1 when it was ended by a signal or never started
  std::string output;      // what it wrote to standard output
};

// Runs a program (a path, or a name looked up on PATH) with the given arguments (argv[0] first)
// and waits for it: standard input on /dev/null, standard output captured, standard error
// discarded. With a time-out the program is killed when it has not ended by then. Never throws
// for a program that cannot be started; `started` is false then.
ProcessResult run_process(const std::vector<std::string>& arguments,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace kavrel::platform
