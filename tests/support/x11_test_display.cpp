#include "x11_test_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

// Xlib last: its macros (None, Bool, Status, …) would clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Child processes


// An anonymous file in memory for what a child writes to its standard error: unlike a pipe it
// never fills up while nobody reads it, and nothing is left on disk.
int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

// Waits for the child to end until the deadline, then kills it. True when it exited with 0 by
// itself.
bool reap(pid_t pid, SteadyClock::time_point deadline) {
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (SteadyClock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// Runs a program to its end within the time-out and returns its standard output; throws with its
// standard error when it cannot start, fails or takes too long.
std::string run_program(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  const int errors = memory_file("kavrel-child-errors");
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(errors);
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors, 2);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (started != 0) {
    ::close(output[0]);
    ::close(errors);
    throw std::system_error(started, std::generic_category(), "cannot start " + arguments.front());
  }

  // The output is read while the program runs: a frame of raw pixels is far larger than a pipe.
  const auto deadline = SteadyClock::now() + timeout;
  std::string text;
  bool in_time = true;
  char chunk[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) {
      in_time = false;
      break;
    }
    pollfd ready{output[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      in_time = false;
      break;
    }
    const ssize_t got = ::read(output[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  const bool succeeded = reap(pid, in_time ? deadline : SteadyClock::now()) && in_time;
  const std::string complaint = read_all(errors);
  ::close(errors);
  if (!succeeded) {
    throw std::runtime_error(joined(arguments) + (in_time ? " failed" : " did not finish in time") +
                             (complaint.empty() ? "" : ":\n" + complaint));
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// X connections

// Xlib has one error handler for the whole process, and the process may be the window's own,
// whose toolkit relies on the handler it found. Errors on the connections opened here (a window
// that vanished between two requests) are noted and dropped; any other goes on to the handler
// that was there before. Xlib reports an error on the thread that used the connection, so the
// connection in use is known per thread.
thread_local Display* quiet_display = nullptr;
thread_local int quiet_errors = 0;
XErrorHandler earlier_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  if (display != nullptr && display == quiet_display) {
    ++quiet_errors;
    return 0;
  }
  return earlier_handler != nullptr ? earlier_handler(display, error) : 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { earlier_handler = XSetErrorHandler(on_x_error); });
}

// One connection for one call: every helper here opens its own and closes it before returning,
// so none is shared between threads.
class Connection {
 public:
  explicit Connection(const std::string& name) {
    install_error_handler();
    display_ = XOpenDisplay(name.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open the X display " + name);
    outer_display_ = std::exchange(quiet_display, display_);
    outer_errors_ = std::exchange(quiet_errors, 0);
  }
  ~Connection() {
    XCloseDisplay(display_);
    quiet_display = outer_display_;
    quiet_errors = outer_errors_;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // Waits for the server to have handled every request sent so far; the number of errors they
  // caused since the previous call.
  int sync_errors() {
    XSync(display_, False);
    return std::exchange(quiet_errors, 0);
  }

 private:
  Display* display_ = nullptr;
  Display* outer_display_ = nullptr;
  int outer_errors_ = 0;
};

// A property of 8-bit items as text; nothing when the window lacks it or is gone.
std::optional<std::string> text_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1L << 16, False, type, &actual_type, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (data != nullptr && actual_type != None && format == 8) {
    text.emplace(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

std::optional<pid_t> pid_property(Display* display, Window window, Atom property) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &actual_type, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<pid_t> pid;
  // Items of format 32 arrive as longs, whatever the size of long.
  if (data != nullptr && format == 32 && count == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// What the server says about one window; nothing when it vanished meanwhile.
std::optional<WindowInfo> describe(Connection& x, Window window) {
  Display* display = x.get();
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
  WindowInfo info;
  info.id = window;
  info.width = attributes.width;
  info.height = attributes.height;
  info.mapped = attributes.map_state == IsViewable;
  Window child = None;
  if (XTranslateCoordinates(display, window, x.root(), 0, 0, &info.x, &info.y, &child) == False) {
    return std::nullopt;
  }
  if (auto name = text_property(display, window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"))) {
    info.title = std::move(*name);
  } else if (auto old_name = text_property(display, window, XA_WM_NAME, AnyPropertyType)) {
    info.title = std::move(*old_name);
  }
  XClassHint class_hint{};
  if (XGetClassHint(display, window, &class_hint) != 0) {
    if (class_hint.res_name != nullptr) info.wm_class = class_hint.res_name;
    XFree(class_hint.res_name);
    XFree(class_hint.res_class);
  }
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display, window, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0) {
    info.min_width = hints.min_width;
    info.min_height = hints.min_height;
  }
  info.pid = pid_property(display, window, x.atom("_NET_WM_PID"));
  // A window destroyed half-way answers some requests and fails the rest.
  if (x.sync_errors() != 0) return std::nullopt;
  return info;
}

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The part of the window that lies on the screen: x11grab refuses an area that leaves it.
Area visible_area(const std::string& display, const WindowInfo& window) {
  Connection x(display);
  const int screen = DefaultScreen(x.get());
  const int screen_width = DisplayWidth(x.get(), screen);
  const int screen_height = DisplayHeight(x.get(), screen);
  Area area;
  area.x = std::max(window.x, 0);
  area.y = std::max(window.y, 0);
  area.width = std::min(window.x + window.width, screen_width) - area.x;
  area.height = std::min(window.y + window.height, screen_height) - area.y;
  if (area.width <= 0 || area.height <= 0) {
    throw std::runtime_error("the window " + window.title + " is not on the screen of " + display);
  }
  return area;
}

std::vector<std::string> grab_arguments(const std::string& display, const Area& area) {
  return {"ffmpeg",
          "-loglevel",
          "error",
          "-y",
          "-f",
          "x11grab",
          "-draw_mouse",
          "0",
          "-video_size",
          std::to_string(area.width) + "x" + std::to_string(area.height),
          "-i",
          display + "+" + std::to_string(area.x) + "," + std::to_string(area.y),
          "-frames:v",
          "1"};
}

constexpr auto kGrabTimeout = 30s;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Starting an X server

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

StartedXServer start_x_server(const std::vector<std::string>& arguments, int output_fd,
                              std::chrono::milliseconds timeout) {
  // Everything the child needs is made before the fork: after it only system calls run.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int ends[2];
  if (nothing < 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
    const int error = errno;
    if (nothing >= 0) ::close(nothing);
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  StartedXServer started;
  const pid_t parent = ::getpid();
  started.pid = ::fork();
  if (started.pid < 0) {
    const int error = errno;
    for (const int fd : {nothing, ends[0], ends[1]}) ::close(fd);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (started.pid == 0) {
    // A test run that is killed must not leave its X server behind. The signal comes when the
    // thread that forked ends, so a display meant to outlive a thread is made on the main one.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(nothing, 0);
    ::dup2(output_fd, 1);
    ::dup2(output_fd, 2);
    // The server writes its display number to descriptor 3 once it accepts connections.
    if (ends[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(ends[1], 3);
    }
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(nothing);
  ::close(ends[1]);

  const auto deadline = SteadyClock::now() + timeout;
  std::string number;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) break;
    pollfd ready{ends[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char c = 0;
    const ssize_t got = ::read(ends[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      started.ended = true;  // the server closed its end: it has exited
      break;
    }
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(ends[0]);
  if (!number.empty()) started.display = ":" + number;
  return started;
}

// ---------------------------------------------------------------------------------------------
// XvfbDisplay

XvfbDisplay::XvfbDisplay(int width, int height, std::chrono::milliseconds timeout) {
  // Installed before a toolkit in this process opens its connection, so that the toolkit's own
  // error traps find it and put it back each time.
  install_error_handler();
  const auto xvfb = find_on_path("Xvfb");
  if (!xvfb) {
    throw std::runtime_error("Xvfb is not on PATH; the window tests need the package xvfb "
                             "(scripts/install-deps.sh installs it)");
  }

  const std::vector<std::string> arguments = {xvfb->string(), "-displayfd", "3", "-screen", "0",
                                              std::to_string(width) + "x" + std::to_string(height) + "x24",
                                              "-nolisten", "tcp", "-noreset"};
  const int log = memory_file("kavrel-xvfb-log");
  StartedXServer started;
  try {
    started = start_x_server(arguments, log, timeout);
  } catch (...) {
    ::close(log);
    throw;
  }
  pid_ = started.pid;
  const auto deadline = SteadyClock::now() + timeout;

  std::string failure;
  if (started.display.empty()) {
    failure = std::string("Xvfb did not start") + (started.ended ? "" : " within the time-out");
  } else {
    name_ = started.display;
    // The number comes when the server listens; a client is let in a moment later at most.
    while (failure.empty()) {
      if (Display* display = XOpenDisplay(name_.c_str())) {
        XCloseDisplay(display);
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        failure = "Xvfb ended before a client could connect to " + name_;
      } else if (SteadyClock::now() >= deadline) {
        failure = "Xvfb does not let a client connect to " + name_;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  if (!failure.empty()) {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      reap(pid_, SteadyClock::now() + 5s);
      pid_ = -1;
    }
    const std::string said = read_all(log);
    ::close(log);
    throw std::runtime_error(failure + ":\n" + (said.empty() ? "(Xvfb wrote nothing)" : said));
  }
  // From here the server's words go nowhere anyone reads; it keeps its own copy of the file.
  ::close(log);
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  reap(pid_, SteadyClock::now() + 10s);
}

// ---------------------------------------------------------------------------------------------
// Looking at windows

std::vector<WindowInfo> list_windows(const std::string& display) {
  Connection x(display);
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x.get(), x.root(), &root, &parent, &children, &count) == 0) {
    throw std::runtime_error("cannot list the windows of " + display);
  }
  std::vector<Window> ids(children, children + count);
  if (children != nullptr) XFree(children);

  std::vector<WindowInfo> windows;
  for (const Window id : ids) {
    if (auto info = describe(x, id)) windows.push_back(std::move(*info));
  }
  return windows;
}

std::vector<WindowInfo> find_windows(const std::string& display, const std::string& title) {
  std::vector<WindowInfo> found;
  for (auto& window : list_windows(display)) {
    if (window.mapped && window.title == title) found.push_back(std::move(window));
  }
  return found;
}

std::optional<WindowInfo> wait_for_window(const std::string& display, const std::string& title,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    auto found = find_windows(display, title);
    if (!found.empty()) return std::move(found.front());
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(25ms);
  }
}

void request_close(const std::string& display, unsigned long window) {
  Connection x(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = x.atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.get(), window, False, NoEventMask, &event);
  if (x.sync_errors() != 0) {
    throw std::runtime_error("no window " + std::to_string(window) + " on " + display + " to close");
  }
}

void click_at(const std::string& display, int x_position, int y_position) {
  Connection x(display);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(x.get(), &event_base, &error_base, &major, &minor) == False) {
    throw std::runtime_error("the X server of " + display + " has no XTEST extension");
  }
  XTestFakeMotionEvent(x.get(), -1, x_position, y_position, CurrentTime);
  XSync(x.get(), False);
  XTestFakeButtonEvent(x.get(), 1, True, CurrentTime);
  XSync(x.get(), False);
  XTestFakeButtonEvent(x.get(), 1, False, CurrentTime);
  if (x.sync_errors() != 0) throw std::runtime_error("the click on " + display + " was refused");
}

void save_screenshot(const std::string& display, const WindowInfo& window, const fs::path& png) {
  auto arguments = grab_arguments(display, visible_area(display, window));
  arguments.push_back(png.string());
  run_program(arguments, kGrabTimeout);
}

std::size_t distinct_colours(const std::string& display, const WindowInfo& window) {
  const Area area = visible_area(display, window);
  auto arguments = grab_arguments(display, area);
  arguments.insert(arguments.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  const std::string pixels = run_program(arguments, kGrabTimeout);
  const std::size_t expected = static_cast<std::size_t>(area.width) * area.height * 3;
  if (pixels.size() != expected) {
    throw std::runtime_error("ffmpeg gave " + std::to_string(pixels.size()) + " bytes for a frame of " +
                             std::to_string(expected));
  }
  // One bit per possible colour: two megabytes, and no hashing of millions of pixels.
  std::vector<bool> seen(1u << 24);
  std::size_t count = 0;
  for (std::size_t at = 0; at < pixels.size(); at += 3) {
    const auto colour = static_cast<std::uint32_t>(static_cast<unsigned char>(pixels[at])) << 16 |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(pixels[at + 1])) << 8 |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(pixels[at + 2]));
    if (!seen[colour]) {
      seen[colour] = true;
      ++count;
    }
  }
  return count;
}

std::vector<std::string> process_arguments(pid_t pid) {
  const fs::path file = fs::path("/proc") / std::to_string(pid) / "cmdline";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("no process " + std::to_string(pid));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    if (end == std::string::npos) {
      arguments.push_back(text.substr(start));
      break;
    }
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace kavrel::testing
