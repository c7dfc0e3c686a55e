#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

#include "platform/displays.h"

namespace kavrel::platform {
namespace {

// Xlib is not made thread-safe here (no XInitThreads), so every use of it in this file runs under
// this lock; each call opens and closes its own connection.
std::mutex display_mutex;

// Closes the connection when the enumeration is done, whichever way it ends.
struct DisplayConnection {
  Display* display = XOpenDisplay(nullptr);
  ~DisplayConnection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

bool has_monitor_list(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

std::vector<DisplayMonitor> display_monitors() {
  std::vector<DisplayMonitor> monitors;
  try {
    const std::lock_guard lock(display_mutex);
    const DisplayConnection connection;
    Display* display = connection.display;
    if (display == nullptr) return monitors;  // DISPLAY unset or the server cannot be reached
    const Window root = DefaultRootWindow(display);

    if (has_monitor_list(display)) {
      int count = 0;
      // Active monitors only, in the server's order.
      XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
      if (infos != nullptr) {
        for (int index = 0; index < count; ++index) {
          const XRRMonitorInfo& info = infos[index];
          monitors.push_back({info.x, info.y, info.width, info.height, info.primary != 0});
        }
        XRRFreeMonitors(infos);
      }
    }
    // A server without the monitor list (or one reporting none) still has its screen: one
    // monitor covering all of it.
    if (monitors.empty()) {
      const int screen = DefaultScreen(display);
      monitors.push_back(
          {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen), true});
    }
  } catch (...) {
    // Only the vector can throw (out of memory); no monitors is the answer then.
    monitors.clear();
  }
  return monitors;
}

}  // namespace kavrel::platform
