#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace kavrel::platform {
namespace {

// Captured standard output beyond this is read and dropped, so a chatty child neither blocks on a
// full pipe nor fills our memory.
constexpr std::size_t kMaxCapturedOutputBytes = 16u * 1024 * 1024;

// Owns a file descriptor and closes it once.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  ~Descriptor() { close(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::vector<char*> argv_of(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for the child and returns its exit status; -1 when a signal ended it.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when the child has ended by `deadline` (it is left unreaped, for reap()).
bool exits_before(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) return true;
    } else if (errno != EINTR) {
      return true;  // nothing to wait for; reap() finds the same
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Milliseconds left until `deadline` for poll(), rounded up so that the loop never spins on a
// remainder below one millisecond; -1 (wait without end) when there is no deadline.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// The descriptor moved above the three standard ones (still close-on-exec), so that a process whose
// standard input or output is closed cannot hand one of our pipes out as fd 0, 1 or 2 by accident.
Descriptor above_stdio(int fd) {
  if (fd < 0 || fd > 2) return Descriptor(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return Descriptor(moved);
}

// What the forked child needs, prepared before the fork: between fork and exec the child may only
// make async-signal-safe calls, so nothing there allocates or looks anything up.
struct ExecPlan {
  std::string program;  // the resolved path
  std::vector<char*> argv;
  int stdin_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;  // close-on-exec pipe that carries errno when the exec fails
  bool interrupt_when_parent_dies = false;
  int lifeline_fd = -1;        // the keeper's end of the pipe that closes when we end
  int lifeline_write_fd = -1;  // our end of it, which the keeper must not hold
};

// How long a program interrupted by its keeper may take to finish before the keeper kills it: an
// FFmpeg that writes the end of its file needs a second or two.
constexpr int kInterruptedProgramSeconds = 30;

// The program a keeper waits for; set in the keeper before its SIGTERM handler exists.
volatile pid_t kept_program = 0;

// SIGTERM to a keeper kills its program with SIGKILL; the keeper then reaps it and ends by the same
// signal. (Killing the keeper's whole group instead would leave the program to whatever reaps
// orphans, and a container's first process may never do it.)
void kill_kept_program(int) { ::kill(kept_program, SIGKILL); }

// Wakes the keeper's wait when its program ends.
void note_program_end(int) {}

// Seconds of the monotonic clock.
std::int64_t monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// The keeper's whole life, in the forked child of a multi-threaded process that never execs, so
// with async-signal-safe calls only. It holds no descriptor but `lifeline` (so the program's
// streams end with the program), waits for the program, interrupts it once when the lifeline
// closes (this process has ended), kills it when it then takes too long, and ends as it ended:
// with its exit status, or by its signal.
[[noreturn]] void keep(pid_t program, int lifeline) {
  kept_program = program;
  struct sigaction forward {};
  forward.sa_handler = kill_kept_program;
  ::sigaction(SIGTERM, &forward, nullptr);
  struct sigaction ended {};
  ended.sa_handler = note_program_end;
  ended.sa_flags = SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &ended, nullptr);
  // SIGCHLD is let through only inside ppoll, so an end between the check and the wait still
  // wakes it.
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigset_t waiting;
  ::sigprocmask(SIG_BLOCK, &child_ended, &waiting);
  sigdelset(&waiting, SIGCHLD);
  if (::syscall(SYS_close_range, 0U, static_cast<unsigned>(lifeline - 1), 0U) != 0 ||
      ::syscall(SYS_close_range, static_cast<unsigned>(lifeline + 1), ~0U, 0U) != 0) {
    for (int fd = 0; fd < 65536; ++fd) {
      if (fd != lifeline) ::close(fd);
    }
  }
  enum class Stage { Watching, Interrupted, Killed };
  Stage stage = Stage::Watching;
  std::int64_t deadline = 0;
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(program, &status, WNOHANG);
    if (got == program) break;
    if (got < 0 && errno != EINTR) ::_exit(127);
    if (stage == Stage::Interrupted && monotonic_seconds() >= deadline) {
      ::kill(program, SIGKILL);
      stage = Stage::Killed;
    }
    pollfd watch{stage == Stage::Watching ? lifeline : -1, POLLIN, 0};
    timespec second{1, 0};
    const int ready =
        ::ppoll(&watch, 1, stage == Stage::Interrupted ? &second : nullptr, &waiting);
    if (ready > 0 && watch.revents != 0) {
      // Nothing is ever written to the lifeline: it is readable (at its end) or hung up only
      // once every write end has closed, that is once the process that started us has ended.
      ::close(lifeline);
      ::kill(program, SIGINT);
      stage = Stage::Interrupted;
      deadline = monotonic_seconds() + kInterruptedProgramSeconds;
    }
  }
  if (WIFSIGNALED(status)) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(WTERMSIG(status), &default_action, nullptr);
    ::sigprocmask(SIG_UNBLOCK, &child_ended, nullptr);
    ::kill(::getpid(), WTERMSIG(status));
    ::_exit(128 + WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

[[noreturn]] void exec_child(const ExecPlan& plan) {
  const auto fail = [&plan] {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(plan.report_fd, &error, sizeof error);
    ::_exit(127);
  };
  if (::dup2(plan.stdin_fd, 0) < 0) fail();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 1) < 0) fail();
  if (::dup2(plan.stderr_fd, 2) < 0) fail();
  // This process blocks its shutdown signals and ignores SIGPIPE; a blocked or ignored signal
  // would stay so in the program we start, and FFmpeg must finish its file on SIGINT.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  if (::setsid() < 0) fail();
  if (plan.interrupt_when_parent_dies) {
    // A keeper process stands between this process and the program and sends it the one SIGINT
    // when we end (see keep()). The kernel's death signal, which FFmpeg would get again at every
    // later change of parent, serves only as a last resort should the keeper itself be killed:
    // the keeper has one thread, so its death is one change of parent.
    ::close(plan.lifeline_write_fd);
    const pid_t keeper = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) fail();
    if (program > 0) keep(program, plan.lifeline_fd);
    if (::prctl(PR_SET_PDEATHSIG, SIGINT) != 0) fail();
    // The keeper may have been killed before the death signal was armed.
    if (::getppid() != keeper) ::_exit(127);
  }
  // Every other descriptor of this process (server sockets, the journal) closes at the exec, so
  // that a recorder outliving us holds none of them.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(limit.rlim_cur, 65536)
                            : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::execve(plan.program.c_str(), plan.argv.data(), environ);
  fail();
  ::_exit(127);
}

// Forks and execs the plan; returns the child's pid. Throws ProcessError when the exec fails.
pid_t fork_exec(ExecPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw ProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  Descriptor report_read = above_stdio(report[0]);
  Descriptor report_write = above_stdio(report[1]);
  if (report_read.get() < 0 || report_write.get() < 0) {
    throw ProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  plan.report_fd = report_write.get();
  const pid_t pid = ::fork();
  if (pid < 0) throw ProcessError(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) exec_child(plan);
  report_write.close();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // the exec closed the pipe: the program runs
  reap(pid);
  throw ProcessError("cannot start " + plan.program + ": " +
                     std::strerror(got == sizeof error ? error : EIO));
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  std::vector<char*> argv = argv_of(arguments);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own keeps the child out of the terminal's Ctrl+C, and signals blocked in this
  // process (the shutdown signals) are unblocked for it.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int status = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) return false;

  std::thread([pid] {
    int exit_status = 0;
    while (::waitpid(pid, &exit_status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

ProcessResult run_process(const std::vector<std::string>& arguments,
                          std::optional<std::chrono::milliseconds> timeout) {
  ProcessResult result;
  if (arguments.empty()) return result;
  std::vector<char*> argv = argv_of(arguments);

  // Both ends are close-on-exec, so a child that another request thread starts meanwhile never
  // inherits them (an inherited write end would keep our read from ever seeing the end); the
  // child's own standard output is a dup2 copy, which exec keeps.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return result;
  Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with no blocked signals (this process blocks its shutdown signals) and with
  // SIGPIPE at its default. A process group of its own lets a time-out kill whatever it started.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  const int status = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) return result;
  result.started = true;
  // Only the child writes now; our copy would keep the pipe open after it ends.
  write_end.close();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  std::array<char, 65536> piece;
  while (true) {
    pollfd ready{read_end.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, poll_timeout(deadline));
    if (polled < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled == 0) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        result.timed_out = true;
        break;
      }
      continue;
    }
    const ssize_t got = ::read(read_end.get(), piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // every writer has closed the pipe: the child has ended (or closed it)
    const std::size_t room = kMaxCapturedOutputBytes - result.output.size();
    result.output.append(piece.data(), std::min(room, static_cast<std::size_t>(got)));
  }

  read_end.close();
  // The end of the output normally means the child is exiting; one that closed its standard
  // output early and goes on running is still held to the deadline.
  if (!result.timed_out && deadline) result.timed_out = !exits_before(pid, *deadline);
  if (result.timed_out) {
    // The group id is the child's pid, which stays ours until the child is reaped below.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  const int exit_code = reap(pid);
  result.exit_code = result.timed_out ? -1 : exit_code;
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, ChildOptions options)
    : diagnostics_bytes_(options.diagnostics_bytes),
      on_error_line_(std::move(options.on_error_line)) {
  if (arguments.empty()) throw ProcessError("no program to start");
  ExecPlan plan;
  plan.interrupt_when_parent_dies = options.interrupt_when_parent_dies;
  if (arguments[0].find('/') != std::string::npos) {
    plan.program = arguments[0];
  } else if (const auto found = find_on_path(arguments[0])) {
    plan.program = found->string();
  } else {
    throw ProcessError("program not found on PATH: " + arguments[0]);
  }
  plan.argv = argv_of(arguments);

  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    throw ProcessError(std::string("cannot make the input stream: ") + std::strerror(errno));
  }
  Descriptor input_ours = above_stdio(input[0]);
  Descriptor input_child = above_stdio(input[1]);
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    throw ProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  Descriptor errors_ours = above_stdio(errors[0]);
  Descriptor errors_child = above_stdio(errors[1]);
  Descriptor wake(::eventfd(0, EFD_CLOEXEC));
  if (input_ours.get() < 0 || input_child.get() < 0 || errors_ours.get() < 0 ||
      errors_child.get() < 0 || wake.get() < 0) {
    throw ProcessError(std::string("cannot make the child's streams: ") + std::strerror(errno));
  }
  plan.stdin_fd = input_child.get();
  plan.stderr_fd = errors_child.get();
  // Both ends close on exec, so no other program we start holds the lifeline; a keeper of
  // another recording closes every descriptor but its own.
  Descriptor lifeline_keeper;
  Descriptor lifeline_ours;
  if (options.interrupt_when_parent_dies) {
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
      throw ProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    lifeline_keeper = above_stdio(lifeline[0]);
    lifeline_ours = above_stdio(lifeline[1]);
    if (lifeline_keeper.get() < 0 || lifeline_ours.get() < 0) {
      throw ProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    plan.lifeline_fd = lifeline_keeper.get();
    plan.lifeline_write_fd = lifeline_ours.get();
    keeper_ = true;
  }

  pid_ = fork_exec(plan);
  // Only the child holds these now; our copies would keep its streams open after it ends.
  input_child.close();
  errors_child.close();
  lifeline_keeper.close();
  lifeline_fd_ = lifeline_ours.release();
  stdin_fd_ = input_ours.release();
  stderr_fd_ = errors_ours.release();
  wake_fd_ = wake.release();
  drain_thread_ = std::thread([this] { drain(); });
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mutex_);
    reap_locked(false);
    if (!exit_code_) {
      kill_locked();
      reap_locked(true);
    }
  }
  // A grandchild may still hold the error stream open; the drain thread is told to stop anyway.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  if (drain_thread_.joinable()) drain_thread_.join();
  // Only now: the keeper of a program that is still running would take the closing as our end.
  if (lifeline_fd_ >= 0) ::close(lifeline_fd_);
  ::close(stdin_fd_);
  ::close(stderr_fd_);
  ::close(wake_fd_);
}

void ChildProcess::reap_locked(bool block) {
  if (exit_code_) return;
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return;
    }
    if (got == 0) return;  // still running
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (SIGCHLD ignored, say); it has ended all the same.
    exit_code_ = -1;
    return;
  }
}

bool ChildProcess::running() {
  std::lock_guard lock(mutex_);
  reap_locked(false);
  return !exit_code_;
}

std::optional<int> ChildProcess::exit_code() {
  std::lock_guard lock(mutex_);
  reap_locked(false);
  return exit_code_;
}

bool ChildProcess::write_stdin(std::string_view text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send() on the socket pair reports a reader that has gone as EPIPE without raising SIGPIPE.
    const ssize_t written = ::send(stdin_fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (!running()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void ChildProcess::terminate() {
  std::lock_guard lock(mutex_);
  reap_locked(false);
  if (exit_code_) return;
  kill_locked();
}

void ChildProcess::kill_locked() {
  // A keeper kills its program and then itself ends by that signal.
  if (keeper_) {
    ::kill(pid_, SIGTERM);
    return;
  }
  // Until it is reaped the child's pid, which is also its group's id, cannot be reused.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::string ChildProcess::diagnostics() const {
  std::unique_lock lock(mutex_);
  if (exit_code_) {
    // The child has ended; what it wrote last may still sit in the pipe for the drain thread.
    drained_changed_.wait_for(lock, std::chrono::seconds(1), [this] { return drained_; });
  }
  if (diagnostics_.size() <= diagnostics_bytes_) return diagnostics_;
  return diagnostics_.substr(diagnostics_.size() - diagnostics_bytes_);
}

void ChildProcess::drain() {
  std::array<char, 16384> piece;
  std::string partial_line;  // the start of a line whose end has not come yet
  const auto hand_out_lines = [this, &partial_line](std::string_view bytes) {
    if (!on_error_line_) return;
    partial_line.append(bytes);
    std::size_t begin = 0;
    for (std::size_t end; (end = partial_line.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
      std::string_view line(partial_line.data() + begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      try {
        on_error_line_(line);
      } catch (...) {
        // The reader of the lines must not stop the draining.
      }
    }
    partial_line.erase(0, begin);
    // A child that never ends a line costs no more than the diagnostics do.
    if (partial_line.size() > diagnostics_bytes_) partial_line.clear();
  };
  while (true) {
    pollfd ready[2] = {{stderr_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[1].revents != 0) break;
    if (ready[0].revents == 0) continue;
    const ssize_t got = ::read(stderr_fd_, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // every writer has closed the stream
    {
      std::lock_guard lock(mutex_);
      diagnostics_.append(piece.data(), static_cast<std::size_t>(got));
      // Trimmed in batches, so that a chatty child costs a copy per diagnostics_bytes_ written.
      if (diagnostics_.size() > 2 * diagnostics_bytes_ + piece.size()) {
        diagnostics_.erase(0, diagnostics_.size() - diagnostics_bytes_);
      }
    }
    hand_out_lines(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  std::lock_guard lock(mutex_);
  drained_ = true;
  drained_changed_.notify_all();
}

}  // namespace kavrel::platform
