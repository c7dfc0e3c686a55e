// Whole-program test harness: a throw-away installation per test (application folder, per-user
// folder, home, a stub browser opener), the real kavrel-studio executable started in it with a
// controlled environment, and a raw-socket HTTP/1.0 client that sends exact bytes.
//
// Nothing here depends on GoogleTest, so the benchmark programs use it as well. Set-up failures
// throw std::runtime_error with what went wrong and the program's own output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

inline constexpr std::string_view kLoopback = "127.0.0.1";

// ---------------------------------------------------------------------------------------------
// Sockets and the HTTP client

// An owned socket descriptor; every socket the harness makes is close-on-exec, so a program the
// test starts never inherits one.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

  // Sends all bytes; stops quietly when the peer has gone (the answer may still be readable).
  void send_all(std::string_view bytes) const;
  // Reads until the peer closes or resets the connection. Throws when `timeout` passes first.
  std::string read_all(Milliseconds timeout = 10s) const;

 private:
  int fd_ = -1;
};

// A TCP connection to 127.0.0.1:port. Throws when it is refused.
Socket connect_loopback(int port);

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts_connections(int port);

// A socket bound to 127.0.0.1:port and listening, which never accepts: the port looks taken.
Socket listen_loopback(int port);

// A port that was free a moment ago, picked at random below the ephemeral range and checked by a bind.
int free_port();

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string status_line;  // without the line end
  int status = 0;
  Fields headers;  // in the order received
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// Parses a whole answer as the server wrote it. Throws when it is not an HTTP answer.
HttpResponse parse_response(std::string_view raw);

// Sends exactly `bytes` on a new connection and returns everything read until the server closed it.
std::string send_raw(int port, std::string_view bytes, Milliseconds timeout = 10s);

// "METHOD TARGET HTTP/1.0", the headers, Content-Length when there is a body, the body.
std::string format_request(std::string_view method, std::string_view target,
                           const Fields& headers = {}, std::string_view body = {});

// Sends a request and parses the answer. Throws when there is no parsable answer.
HttpResponse request(int port, std::string_view method, std::string_view target,
                     const Fields& headers = {}, std::string_view body = {},
                     Milliseconds timeout = 10s);

// The Cookie header that carries the session.
std::pair<std::string, std::string> session_cookie(std::string_view token);

// ---------------------------------------------------------------------------------------------
// Files

std::string read_text(const fs::path& file);
// Writes the file, creating its folders.
void write_text(const fs::path& file, std::string_view text);

// ---------------------------------------------------------------------------------------------
// The installation

// One call of the stub browser opener.
struct OpenedLink {
  double at = 0;              // seconds since the epoch, from the stub's clock
  int inherited_sockets = 0;  // sockets the opener was given by the program
  std::string arguments;      // the arguments, joined by spaces
};

// A temporary folder laid out as an installation:
//   TMP/app/kavrel-studio   the application folder ROOT (its siblings are migration candidates)
//   TMP/local               LOCALAPPDATA; the program keeps TMP/local/Kavrel
//   TMP/home                HOME
//   TMP/bin/xdg-open        stub that records each call in TMP/opened-links.log
// Removed with everything in it when destroyed.
class Workspace {
 public:
  // `binary` is the kavrel-studio the build produced; it is linked (or copied) into TMP/app.
  explicit Workspace(const fs::path& binary);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }
  fs::path app_dir() const { return path_ / "app"; }
  fs::path executable() const { return app_dir() / "kavrel-studio"; }
  fs::path local_app_data() const { return path_ / "local"; }
  fs::path home() const { return path_ / "home"; }
  fs::path bin() const { return path_ / "bin"; }
  fs::path config_dir() const { return local_app_data() / "Kavrel"; }
  fs::path default_data_dir() const { return config_dir() / "data"; }
  fs::path token_file() const { return config_dir() / ".local_access_token"; }
  fs::path settings_file() const { return config_dir() / "settings.json"; }
  fs::path error_log() const { return config_dir() / "logs" / "app-errors.jsonl"; }
  fs::path opened_links_log() const { return path_ / "opened-links.log"; }

  // Variables added to the program's environment (for example the CScalp log folder).
  void set_environment(std::string name, std::string value);
  const Fields& extra_environment() const { return extra_environment_; }

  // The stub's complete records so far, oldest first.
  std::vector<OpenedLink> opened_links() const;
  // Waits until at least `count` records exist; returns them all (fewer when the time-out passed).
  std::vector<OpenedLink> wait_for_opened_links(std::size_t count, Milliseconds timeout = 10s) const;

 private:
  void populate(const fs::path& binary);

  fs::path path_;
  Fields extra_environment_;
};

// ---------------------------------------------------------------------------------------------
// The program

struct ExitStatus {
  bool exited = false;  // ended by exit(); else killed by `signal`
  int code = 0;
  int signal = 0;
};
std::string describe(const ExitStatus& status);

// kavrel-studio running in a workspace, with stdout and stderr captured to files
// TMP/NAME.stdout and TMP/NAME.stderr. Stopped (SIGTERM, then SIGKILL) when destroyed.
class Program {
 public:
  Program(const Workspace& workspace, int port, std::string name = "kavrel");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& name() const { return name_; }
  std::chrono::system_clock::time_point spawned_at() const { return spawned_at_; }

  // Polls GET /api/health until it answers 200. Throws with the program's output when the program
  // ends or the time-out passes first. Returns the time from spawn to the first healthy answer.
  std::chrono::steady_clock::duration wait_healthy(Milliseconds timeout = 20s,
                                                   Milliseconds poll = 10ms);

  // True while the process has not ended (it is reaped as soon as it has).
  bool running();
  // Waits for the end of the process; nothing when the time-out passed first.
  std::optional<ExitStatus> wait_exit(Milliseconds timeout);
  // Sends a signal to the process (nothing when it has already ended).
  void signal(int number);
  // SIGTERM, a bounded wait, SIGKILL as the last resort; the status it ended with.
  ExitStatus stop(Milliseconds grace = 10s);
  // The status once the process has ended.
  const std::optional<ExitStatus>& exit_status() const { return exit_status_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  // The launch link from the start-up line "Kavrel Studio VERSION: LINK" on stdout.
  std::optional<std::string> launch_link() const;
  // The token the launch link carries. Throws when no launch link was printed.
  std::string token() const;
  // Stderr from the first sanitizer report on, when there is one.
  std::optional<std::string> sanitizer_report() const;

  // A field of /proc/PID/status in kB or as a count ("VmRSS", "VmHWM", "Threads").
  std::optional<long> status_field(std::string_view field) const;

 private:
  fs::path stdout_file_;
  fs::path stderr_file_;
  std::string name_;
  int port_;
  pid_t pid_ = -1;
  std::chrono::system_clock::time_point spawned_at_;
  std::chrono::steady_clock::time_point spawned_steady_;
  std::optional<ExitStatus> exit_status_;
};

}  // namespace kavrel::e2e
