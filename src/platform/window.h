// The desktop window: a GTK window with a WebKit web view that shows the page of the local server.
// A build without WebKitGTK has no window; the program then runs in browser mode.
//
// Threads: open_window_display and run_window belong to the main thread, whose event loop the
// window owns while it is open; close_window may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kavrel::platform {

struct WindowOptions {
  std::string title;
  std::string start_url;
  // Pages are shown only from this origin ("http://127.0.0.1:PORT"); a link to anywhere else opens
  // in the default browser and the window stays where it is.
  std::string home_origin;
  int width = 1440;
  int height = 920;
  int min_width = 1000;
  int min_height = 700;
  std::string background = "#08111f";
  // The window's icon as PNG bytes; empty for none.
  std::string_view icon_png;
  // Downloads go to this folder with the server's file name; empty: the user's download folder.
  std::filesystem::path download_folder;
  // How an outside http(s) or mailto link is opened; open_url when empty.
  std::function<void(const std::string& url)> open_outside;
  // Called on the window's thread when the first page has finished loading.
  std::function<void()> on_first_load;
  // Called on the window's thread for each download: the file it was saved as, or why it failed.
  std::function<void(const std::filesystem::path& file)> on_download_saved;
  std::function<void(const std::string& url, const std::string& error)> on_download_failed;
};

// True when this build has the web view.
bool window_supported();

// Connects to the display for the window. False when the build has no web view, no display is
// configured, or it cannot be opened. Call once on the main thread before any other thread exists.
bool open_window_display();

// Shows the window and runs its event loop on the calling thread until the window is closed.
// Needs open_window_display() to have returned true.
void run_window(const WindowOptions& options);

// Destroys the open window from any thread, on the window's own thread, and returns once it is
// gone (at most a few seconds). With no window open it returns at once, and the next run_window
// then returns without opening one: a shutdown asked for during start-up still ends the program.
void close_window();

// The user's download folder: the XDG download directory, else ~/Downloads.
std::filesystem::path user_download_folder();

// Where a download named `suggested_name` by the server is saved in `folder`: the plain file name
// (folders, control characters and "."/".." removed; "download" when nothing is left), made
// unique with " (1)", " (2)", … before the extension when a file of that name exists.
std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested_name);

// True when `url` is on `origin` ("http://127.0.0.1:PORT"): the origin itself or a path below it.
bool same_origin(std::string_view url, std::string_view origin);

}  // namespace kavrel::platform
