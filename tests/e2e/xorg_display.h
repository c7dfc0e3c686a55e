// A real X server with several monitors for the recording tests: Xorg with the dummy video driver
// on a display number it picks itself, its outputs DUMMY0, DUMMY1, … given a size and a place on
// the desktop with xrandr. (Xvfb reports one monitor only.)
//
// Nothing here depends on GoogleTest. Set-up failures throw std::runtime_error with what went
// wrong and the end of the server's log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::e2e {

// One monitor of the test desktop: its size and its top-left corner in desktop pixels.
struct ScreenPlacement {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

// Xorg running in a temporary folder (generated xorg.conf, an empty configuration folder, its own
// log), one output per placement, the first being DUMMY0. Ended by its pid when destroyed; if the
// process that made it dies first, the server gets SIGTERM as well.
class XorgDisplay {
 public:
  explicit XorgDisplay(const std::vector<ScreenPlacement>& screens,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~XorgDisplay();
  XorgDisplay(const XorgDisplay&) = delete;
  XorgDisplay& operator=(const XorgDisplay&) = delete;

  // The display name for DISPLAY, ":N".
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Runs an X client (xrandr, xsetroot, …) on this display to its end; its standard output and
  // error. Throws when it cannot be started or does not exit with status 0.
  std::string run_client(const std::vector<std::string>& arguments) const;

 private:
  void start_server(std::chrono::milliseconds timeout);
  void wait_until_answering(std::chrono::milliseconds timeout);
  void place_screens(const std::vector<ScreenPlacement>& screens);
  void stop_server() noexcept;
  std::string log_tail() const;

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace kavrel::e2e
