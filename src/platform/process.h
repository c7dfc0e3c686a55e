// Child processes. Argument lists are passed one argument at a time, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace kavrel::platform {

// Starts a program found on PATH with the given arguments (argv[0] first) in a session of its own,
// with standard input, output and error on /dev/null, and does not wait for it; a background thread
// reaps it when it ends. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& arguments);

}  // namespace kavrel::platform
