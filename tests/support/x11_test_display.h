// A virtual X display for the window tests and what a test needs to look at its windows from the
// outside, as a window manager or the trader would: find a window by its title, read its size,
// smallest size, class and process, close it, click into it and photograph it.
//
// Nothing here depends on GoogleTest. Failures to set up throw std::runtime_error with the reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::testing {

// The program's path when it is found on PATH and may be run.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// An X server program that was told "-displayfd 3": it runs in a child process that gets SIGTERM
// when the thread that started it ends, with standard input from /dev/null and standard output
// and error into `output_fd`. `display` is ":N" once the server wrote its number within the
// time-out, else empty; `ended` says whether it exited instead. Throws std::system_error when the
// child cannot be made.
struct StartedXServer {
  pid_t pid = -1;
  std::string display;
  bool ended = false;
};
StartedXServer start_x_server(const std::vector<std::string>& arguments, int output_fd,
                              std::chrono::milliseconds timeout);

// Xvfb with one screen of the given size, on a display number it picks itself (-displayfd). Ended
// by its pid when destroyed; if the test process dies first, the server gets SIGTERM too.
class XvfbDisplay {
 public:
  explicit XvfbDisplay(int width = 1920, int height = 1080,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// A top-level window as the X server knows it.
struct WindowInfo {
  unsigned long id = 0;
  std::string title;      // _NET_WM_NAME (UTF-8), else WM_NAME
  std::string wm_class;   // the instance part of WM_CLASS
  int x = 0;              // position on the screen, and size
  int y = 0;
  int width = 0;
  int height = 0;
  int min_width = 0;      // WM_NORMAL_HINTS' smallest size; 0 when not given
  int min_height = 0;
  bool mapped = false;    // shown on the screen
  std::optional<pid_t> pid;  // _NET_WM_PID
};

// Every top-level window of the display (children of the root), in stacking order.
std::vector<WindowInfo> list_windows(const std::string& display);

// The mapped windows whose title is exactly `title`.
std::vector<WindowInfo> find_windows(const std::string& display, const std::string& title);

// Polls until a mapped window with the title exists; nothing when the time-out passed first.
std::optional<WindowInfo> wait_for_window(const std::string& display, const std::string& title,
                                          std::chrono::milliseconds timeout);

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void request_close(const std::string& display, unsigned long window);

// Moves the pointer to the point (x, y) of the screen and clicks the left button (XTest).
void click_at(const std::string& display, int x, int y);

// Saves a PNG of the screen area of the window (ffmpeg's x11grab).
void save_screenshot(const std::string& display, const WindowInfo& window,
                     const std::filesystem::path& png);

// The number of distinct colours in the window's area: a page that was drawn has many, an empty
// window one or two.
std::size_t distinct_colours(const std::string& display, const WindowInfo& window);

// The command line of a process, its arguments in order (from /proc/PID/cmdline).
std::vector<std::string> process_arguments(pid_t pid);

}  // namespace kavrel::testing
