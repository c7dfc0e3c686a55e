// Child processes. Argument lists are passed one argument at a time, never through a shell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

struct ChildOptions {
  // How many of the last bytes of standard error diagnostics() keeps.
  std::size_t diagnostics_bytes = 64 * 1024;
  // The child gets exactly one SIGINT when this process ends, however it ends (a crash included),
  // so that a program that finishes its work on SIGINT (FFmpeg writes the end of its file) does so
  // instead of running on as an orphan. A single-threaded keeper process stands between this
  // process and the program (pid() is then the keeper's): it holds the read end of a pipe whose
  // only write end is ours, sends the SIGINT when that pipe closes, stays the program's parent
  // while it finishes (killing it when it has not ended 30 seconds later) and ends as the program
  // ended. A kernel death signal would come again at every later change of parent (each thread of
  // a dying process, or of a dying subreaper, that an orphan passes through), and a second SIGINT
  // makes FFmpeg abandon its file. May be started from any thread.
  bool interrupt_when_parent_dies = false;
  // Called on the thread that reads standard error with each complete line the child writes there
  // (without its line end), in order, while the child runs; the text also goes into diagnostics().
  // It must return quickly; an exception it throws is dropped.
  std::function<void(std::string_view line)> on_error_line;
};

// A long-running child process that this process talks to: its standard input is a stream the
// parent writes (a socket pair, so that writing to a child that has gone fails with false instead
// of raising SIGPIPE), its standard output is /dev/null, and its standard error is read all the
// time by a thread of its own into a buffer of the last bytes, so that the child can never block
// on a full pipe. The child runs in a session (and process group) of its own, so a signal sent to
// this process's group (the terminal's Ctrl+C) does not reach it, with no signal blocked or
// ignored and no file descriptor of this process but the three standard ones.
//
// The destructor kills a child that still runs (with its process group), reaps it and ends the
// reading thread. The methods may be called from any thread.
class ChildProcess {
 public:
  // Starts `arguments` (argv[0] a path, or a name looked up on PATH), no shell involved. Throws
  // ProcessError when the program cannot be found or started.
  explicit ChildProcess(const std::vector<std::string>& arguments, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }

  // True while the child has not ended; reaps it once it has.
  bool running();

  // Nothing while it runs; then its exit status, or -1 when a signal ended it.
  std::optional<int> exit_code();

  // Writes all of `text` to the child's standard input; false when the child no longer reads it
  // (it has ended or closed its input).
  bool write_stdin(std::string_view text);

  // Waits up to `timeout` for the child to end; true when it has ended (and is reaped).
  bool wait_for(std::chrono::milliseconds timeout);

  // Kills the child and its process group with SIGKILL, the way TerminateProcess ends a process
  // at once. Nothing happens when it has ended already. Does not wait; see wait_for.
  void terminate();

  // The last bytes (at most ChildOptions::diagnostics_bytes) the child wrote to standard error.
  // Once the child has ended, waits briefly for the reading thread to reach the end of the stream,
  // so that the text is complete.
  std::string diagnostics() const;

 private:
  void drain();
  // Reaps the child when it has ended (or, with `block`, waits for that). Needs mutex_.
  void reap_locked(bool block);
  // Kills the child (and what it started) with SIGKILL. Needs mutex_.
  void kill_locked();

  const std::size_t diagnostics_bytes_;
  const std::function<void(std::string_view)> on_error_line_;  // called by the drain thread only
  bool keeper_ = false;  // pid_ is a keeper process whose child is the program (see the options)
  int pid_ = -1;
  int lifeline_fd_ = -1;  // write end of the keeper's pipe; closed when this process ends
  int stdin_fd_ = -1;   // our end of the child's standard input
  int stderr_fd_ = -1;  // read end of the child's standard error, used by the drain thread only
  int wake_fd_ = -1;    // eventfd that tells the drain thread to stop
  mutable std::mutex mutex_;
  mutable std::condition_variable drained_changed_;
  std::optional<int> exit_code_;  // guarded by mutex_; set once the child is reaped
  std::string diagnostics_;       // guarded by mutex_
  bool drained_ = false;          // guarded by mutex_; the drain thread has stopped reading
  std::thread drain_thread_;
};

}  // namespace kavrel::platform
