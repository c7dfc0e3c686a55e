// The monitors of the desktop, in virtual-desktop pixels.
#pragma once

#include <vector>

namespace kavrel::platform {

struct DisplayMonitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// The monitors of the display named by $DISPLAY, in the server's order. Empty when no display can
// be opened. Never throws.
std::vector<DisplayMonitor> display_monitors();

}  // namespace kavrel::platform
