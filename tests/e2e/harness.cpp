#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kavrel::e2e {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The cast keeps the low 16 bits, so the port has to be within 0 to 65535: 65536 would silently
  // become 0.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, std::string(kLoopback).c_str(), &address.sin_addr);
  return address;
}

Socket new_tcp_socket() {
  // SOCK_CLOEXEC closes the descriptor in any program spawned later. An inherited copy would keep
  // the connection open after this side closed it, and the peer would not see its end.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  return Socket(fd);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Blank text has to leave here, because substr() throws when it is given npos as its start.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string with_output(const std::string& message, const Program& program) {
  return message + "\n--- " + program.name() + " stdout ---\n" + program.stdout_text() + "--- " +
         program.name() + " stderr ---\n" + program.stderr_text();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the new one is taken over, and the source is left with
    // -1, so one object alone closes it. Without the self check, assigning a socket to itself
    // would close it.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  // The field is set to -1 before the system call, so a second close() does nothing and cannot hit
  // a number that has since been given to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Socket::send_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    // send() may take just a part, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into EPIPE instead of a SIGPIPE that would end the test run.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The server may answer and close before it has read everything. That is no error here,
      // because its answer may already be waiting for read_all().
      if (errno == EPIPE || errno == ECONNRESET) return;
      throw_errno("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads until the peer closes the connection, whatever Content-Length says. The timeout covers the
// whole answer and not each piece, so a server that sends slowly or keeps the connection open ends
// in the exception, which shows the first 300 bytes received.
std::string Socket::read_all(Milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  char buffer[16384];
  while (true) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("no end of the answer within " + std::to_string(timeout.count()) +
                               " ms; received so far: " + received.substr(0, 300));
    }
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw_errno("poll");
    if (ready == 0) continue;
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
      // A reset counts as the end of the answer, as an orderly close does, so the caller gets what
      // came before it. errno is looked at when recv() has failed, as zero bytes already mean a
      // close.
      received.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno == ECONNRESET) {
      return received;
    } else if (errno != EINTR) {
      throw_errno("recv");
    }
  }
}

Socket connect_loopback(int port) {
  Socket socket = new_tcp_socket();
  const sockaddr_in address = loopback_address(port);
  while (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) throw_errno("connect to 127.0.0.1:" + std::to_string(port));
  }
  return socket;
}

// The connection is dropped at once without a request. Each system_error counts as "no", including
// a failure to create the socket.
bool port_accepts_connections(int port) {
  try {
    connect_loopback(port);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Socket listen_loopback(int port) {
  Socket socket = new_tcp_socket();
  const sockaddr_in address = loopback_address(port);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind 127.0.0.1:" + std::to_string(port));
  }
  // No connection is accepted in this code: the kernel completes them up to the backlog, so a
  // client can connect here and then wait for an answer that does not come.
  if (::listen(socket.fd(), 16) != 0) throw_errno("listen");
  return socket;
}

int free_port() {
  // Below the kernel's ephemeral range (32768 and up): a port handed out for a bind to port 0 or
  // for an outgoing connection (another test's local server, say) would be taken again at once.
  static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    Socket socket = new_tcp_socket();
    const sockaddr_in address = loopback_address(port);
    // The bind is a probe: the socket goes when the function returns, leaving the port for the
    // caller to bind. A port in use makes the loop draw another, up to 200 times.
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return port;
  }
  throw std::runtime_error("no free port between 20000 and 32000 on 127.0.0.1");
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equal_ignoring_case(field, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_names() const {
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

HttpResponse parse_response(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    throw std::runtime_error("not an HTTP answer (no end of head): \"" +
                             std::string(raw.substr(0, 300)) + "\"");
  }
  HttpResponse response;
  std::string_view head = raw.substr(0, head_end);
  const std::size_t line_end = head.find("\r\n");
  response.status_line = std::string(head.substr(0, line_end));
  // The shortest line that holds a three-digit code, "HTTP/1.0 200", has 12 characters.
  if (response.status_line.size() < 12 || response.status_line.compare(0, 5, "HTTP/") != 0) {
    throw std::runtime_error("not an HTTP status line: \"" + response.status_line + "\"");
  }
  // The number starts after the first space and atoi() stops at the next one: "HTTP/1.0 404 Not
  // Found" has its space at 8, so reading from 9 gives 404. With no space, npos + 1 wraps to 0 and
  // the status becomes 0.
  response.status = std::atoi(response.status_line.c_str() + response.status_line.find(' ') + 1);
  head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("bad header line: " + std::string(line));
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim(line.substr(colon + 1))));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  // The 4 skips the blank line that ends the head. The body is all that follows and is not cut to
  // Content-Length, so tests can compare the two.
  response.body = std::string(raw.substr(head_end + 4));
  return response;
}

std::string send_raw(int port, std::string_view bytes, Milliseconds timeout) {
  const Socket socket = connect_loopback(port);
  socket.send_all(bytes);
  return socket.read_all(timeout);
}

std::string format_request(std::string_view method, std::string_view target, const Fields& headers,
                           std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    if (equal_ignoring_case(name, "Content-Length")) has_length = true;
  }
  // A length given by the caller wins, even a wrong one, which lets a test send it. Otherwise the
  // body "{}" gets 2, and an empty body gets no length header.
  if (!body.empty() && !has_length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

HttpResponse request(int port, std::string_view method, std::string_view target,
                     const Fields& headers, std::string_view body, Milliseconds timeout) {
  return parse_response(send_raw(port, format_request(method, target, headers, body), timeout));
}

std::pair<std::string, std::string> session_cookie(std::string_view token) {
  return {"Cookie", "kvr_session=" + std::string(token)};
}

// ---------------------------------------------------------------------------------------------

std::string read_text(const fs::path& file) {
  // A file that cannot be opened gives an empty string, not an error. opened_links() relies on
  // this, as its log does not exist until the opener has run once.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// ---------------------------------------------------------------------------------------------

Workspace::Workspace(const fs::path& binary) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  while (true) {
    // The process id keeps parallel test runs apart, the counter separates workspaces within one
    // run, and the random part avoids a folder left by an earlier process with the same id. If the
    // name exists all the same, create_directory() returns false and the next name is tried.
    path_ = fs::temp_directory_path() / ("kavrel-e2e-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter++) + "-" + std::to_string(random() % 100000));
    if (fs::create_directory(path_)) break;
  }
  try {
    populate(binary);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the half-filled
    // folder is removed here.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    throw;
  }
}

void Workspace::populate(const fs::path& binary) {
  path_ = fs::canonical(path_);
  for (const fs::path& folder : {app_dir(), local_app_data(), home(), bin()}) fs::create_directories(folder);

  // A hard link keeps the set-up cheap; another file system needs a copy.
  std::error_code link_error;
  fs::create_hard_link(binary, executable(), link_error);
  if (link_error) fs::copy_file(binary, executable(), fs::copy_options::overwrite_existing);

  const std::string log = opened_links_log().string();
  // The path goes into the script below between single quotes, so a quote inside it would end the
  // string early and break the shell command.
  if (log.find('\'') != std::string::npos) throw std::runtime_error("unusable temporary path " + log);
  const fs::path opener = bin() / "xdg-open";
  // Each call adds one line with the time, the socket count and the arguments, separated by
  // spaces; opened_links() reads them in this order, so both have to change together.
  write_text(opener,
             "#!/bin/sh\n"
             "# Stands in for the desktop's URL opener: records the call instead of starting a browser,\n"
             "# with the number of sockets the caller let it inherit.\n"
             "sockets=0\n"
             "for fd in /proc/$$/fd/*; do\n"
             "  case \"$(readlink \"$fd\" 2>/dev/null)\" in socket:*) sockets=$((sockets + 1));; esac\n"
             "done\n"
             "printf '%s %s %s\\n' \"$(date +%s.%N)\" \"$sockets\" \"$*\" >> '" + log + "'\n");
  // The script needs its execute bit to be found, and Program puts bin() first in PATH, so it is
  // picked before an xdg-open of the system.
  fs::permissions(opener, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

Workspace::~Workspace() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<OpenedLink> Workspace::opened_links() const {
  std::vector<OpenedLink> links;
  const std::string text = read_text(opened_links_log());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::istringstream line(text.substr(start, end - start));
    OpenedLink link;
    line >> link.at >> link.inherited_sockets;
    // Drops the one space after the socket count, so that getline() takes the arguments from their
    // first character, with any spaces among them.
    line.get();
    std::getline(line, link.arguments);
    links.push_back(std::move(link));
    start = end + 1;
  }
  return links;
}

// On timeout it returns what there is, which may be fewer than `count`, so the caller has to check
// the size. The log is read before the clock, so a zero timeout still looks once.
std::vector<OpenedLink> Workspace::wait_for_opened_links(std::size_t count, Milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto links = opened_links();
    if (links.size() >= count || std::chrono::steady_clock::now() >= deadline) return links;
    std::this_thread::sleep_for(10ms);
  }
}

// ---------------------------------------------------------------------------------------------

std::string describe(const ExitStatus& status) {
  return status.exited ? "exit status " + std::to_string(status.code)
                       : "killed by signal " + std::to_string(status.signal);
}

void Workspace::set_environment(std::string name, std::string value) {
  // Call this before creating the Program: its constructor copies the list into the new process's
  // environment, and a program already running does not see later entries.
  extra_environment_.emplace_back(std::move(name), std::move(value));
}

// Members are initialised in the order the class declares them, not the order written here. name_
// has to be declared after the two file members, because it moves `name` away and they still need
// it for their paths.
Program::Program(const Workspace& workspace, int port, std::string name)
    : stdout_file_(workspace / (name + ".stdout")),
      stderr_file_(workspace / (name + ".stderr")),
      name_(std::move(name)),
      port_(port) {
  const char* inherited_path = std::getenv("PATH");
  // The environment is built from nothing rather than inherited, so settings of the machine
  // running the tests do not reach the program unless they are listed here. The fixed time zone
  // keeps local times the same everywhere.
  std::vector<std::string> environment = {
      "LOCALAPPDATA=" + workspace.local_app_data().string(),
      "KVR_PORT=" + std::to_string(port),
      "TZ=Europe/Moscow",
      "HOME=" + workspace.home().string(),
      "PATH=" + workspace.bin().string() + ":" + (inherited_path ? inherited_path : "/usr/bin:/bin"),
  };
  for (const auto& [name, value] : workspace.extra_environment()) environment.push_back(name + "=" + value);
  // Unless a test sets them: the outside services point at a loopback port where nothing listens,
  // so a program under test never reaches an outside address; and the program runs in browser
  // mode even on a test display, where only the window tests want its window.
  const std::pair<const char*, const char*> kDefaults[] = {{"KVR_BINANCE_WS_URL", "wss://127.0.0.1:9"},
                                                          {"KVR_BINANCE_REST_URL", "https://127.0.0.1:9"},
                                                          {"KVR_MOEX_ISS_URL", "https://127.0.0.1:9"},
                                                          {"KVR_BLACKBOX_URL", "https://127.0.0.1:9"},
                                                          {"KVR_UPDATE_URL", "https://127.0.0.1:9"},
                                                          {"KVR_WINDOW", "0"}};
  for (const auto& [name, url] : kDefaults) {
    const auto& extra = workspace.extra_environment();
    const bool given = std::any_of(extra.begin(), extra.end(), [&](const auto& entry) { return entry.first == name; });
    if (!given) environment.push_back(std::string(name) + "=" + url);
  }
  // Sanitizer settings of the test run reach the program too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  // These pointers lead into the strings of `environment`, so that list may not change between
  // here and the spawn. The null at the end marks where the array stops.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string executable = workspace.executable().string();
  char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties files left by an earlier Program of the same name in this workspace; otherwise
  // launch_link() could find the old run's link and token() would return a stale token.
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, workspace.path().c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A child inherits ignored and blocked signals from the test runner. Both are reset, so that
  // SIGTERM from stop() reaches the program as it would in normal use.
  for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, number);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Both clocks are read before the spawn, so start-up time is included: the wall clock can be set
  // against logged times, and the steady one measures durations without jumps.
  spawned_at_ = std::chrono::system_clock::now();
  spawned_steady_ = std::chrono::steady_clock::now();
  const int result = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn() returns its error number instead of setting errno, so throw_errno() would report
  // the wrong cause.
  if (result != 0) {
    pid_ = -1;
    throw std::system_error(result, std::generic_category(), "posix_spawn " + executable);
  }
}

Program::~Program() {
  // stop() can throw, and an exception leaving a destructor would end the whole test run.
  try {
    if (running()) stop();
  } catch (...) {
  }
}

// Returns the time since the spawn, not since this call. Each round first checks that the process
// lives, so a crash is reported at once with its exit status and output instead of after the full
// timeout.
std::chrono::steady_clock::duration Program::wait_healthy(Milliseconds timeout, Milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last_problem = "no attempt";
  while (true) {
    if (!running()) {
      throw std::runtime_error(with_output(
          name_ + " ended (" + describe(*exit_status_) + ") before /api/health answered", *this));
    }
    try {
      // A refused connection is normal while the program starts; it is kept as the last problem
      // and tried again. An attempt may take up to 2 s of reading, so the call can overrun its
      // timeout by that much.
      const HttpResponse health = request(port_, "GET", "/api/health", {}, {}, 2s);
      if (health.status == 200) return std::chrono::steady_clock::now() - spawned_steady_;
      last_problem = health.status_line;
    } catch (const std::exception& error) {
      last_problem = error.what();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(with_output(name_ + ": /api/health did not answer within " +
                                               std::to_string(timeout.count()) + " ms (" +
                                               last_problem + ")",
                                           *this));
    }
    std::this_thread::sleep_for(poll);
  }
}

bool Program::running() {
  // The system hands out an exit status just once, so the first result is kept and waitpid() is
  // not called again. A negative pid has to stop here too, since waitpid(-1) would collect any
  // child of the test run.
  if (exit_status_ || pid_ < 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  if (done == pid_) {
    // An exit with code 3 becomes {true, 3, 0}; a kill by signal 9 becomes {false, 0, 9}.
    exit_status_ = WIFEXITED(status) ? ExitStatus{true, WEXITSTATUS(status), 0}
                                     : ExitStatus{false, 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  } else {
    exit_status_ = ExitStatus{false, 0, 0};  // cannot happen for our own child
  }
  return false;
}

std::optional<ExitStatus> Program::wait_exit(Milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return exit_status_;
}

void Program::signal(int number) {
  // running() guards the number: kill() with -1 would signal every process it may reach, and a
  // collected pid may already belong to another process. Until running() collects the child, its
  // pid stays reserved.
  if (running()) ::kill(pid_, number);
}

// Asks with SIGTERM first and uses SIGKILL once `grace` has passed; the returned status shows
// which one ended the program. If it had already ended, no signal is sent and the stored status
// comes back.
ExitStatus Program::stop(Milliseconds grace) {
  signal(SIGTERM);
  if (auto status = wait_exit(grace)) return *status;
  signal(SIGKILL);
  if (auto status = wait_exit(10s)) return *status;
  throw std::runtime_error(name_ + " (pid " + std::to_string(pid_) + ") does not end even after SIGKILL");
}

std::string Program::stdout_text() const { return read_text(stdout_file_); }
std::string Program::stderr_text() const { return read_text(stderr_file_); }

std::optional<std::string> Program::launch_link() const {
  std::istringstream lines(stdout_text());
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view kPrefix = "Kavrel Studio ";
    const std::size_t separator = line.find(": http://");
    // The 2 skips the colon and the space, so the result begins with the link's scheme. The first
    // matching line wins.
    if (line.rfind(kPrefix, 0) == 0 && separator != std::string::npos) return line.substr(separator + 2);
  }
  return std::nullopt;
}

std::string Program::token() const {
  const auto link = launch_link();
  const std::size_t at = link ? link->find("/launch/") : std::string::npos;
  if (at == std::string::npos) throw std::runtime_error(with_output(name_ + " printed no launch link", *this));
  // 8 is the length of "/launch/". All that follows counts as the token, so the printed link has
  // to end with it.
  return link->substr(at + 8);
}

std::optional<std::string> Program::sanitizer_report() const {
  const std::string text = stderr_text();
  std::size_t first = std::string::npos;
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "WARNING: ThreadSanitizer", "ERROR: UndefinedBehaviorSanitizer"}) {
    // npos is the largest value of its type, so a marker that is absent loses against one that is
    // found: 120 and npos give 120.
    first = std::min(first, text.find(marker));
  }
  if (first == std::string::npos) return std::nullopt;
  // Goes back to the start of the marker's line, because the source position stands before
  // "runtime error:" and would otherwise be lost.
  const std::size_t line_start = text.rfind('\n', first);
  return text.substr(line_start == std::string::npos ? 0 : line_start + 1);
}

std::optional<long> Program::status_field(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    // The colon in the prefix makes the whole field name match, so "Vm" does not find "VmRSS:".
    // strtol() skips the blanks before the number and stops at a unit: "1234 kB" gives 1234.
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace kavrel::e2e
