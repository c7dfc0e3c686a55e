#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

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
  ~Descriptor() { close(); }

  int get() const { return fd_; }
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

}  // namespace kavrel::platform
