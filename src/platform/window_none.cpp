// A build without WebKitGTK: no window, so the program always runs in browser mode.
#include "platform/system.h"
#include "platform/window.h"

namespace kavrel::platform {

bool window_supported() { return false; }
bool open_window_display() { return false; }
void run_window(const WindowOptions&) {}
void close_window() {}

std::filesystem::path user_download_folder() {
  return home_directory().value_or(std::filesystem::path()) / "Downloads";
}

}  // namespace kavrel::platform
