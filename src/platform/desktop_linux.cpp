/*
 * Starts the browser detached and reports fatal errors on standard error first, so the text is out
 * even when no dialog can be shown.
 */
#include "platform/desktop.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

extern char** environ;

namespace kavrel::platform {

void open_url(const std::string& url) { spawn_detached({"xdg-open", url}); }

void show_error_message(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (!environment("DISPLAY") || !find_on_path("zenity")) return;
  const std::string title = "--title=" + caption;
  const std::string message = "--text=" + text;
  // The array points into `title` and `message`, so both must outlive the spawn call.
  std::vector<char*> argv = {const_cast<char*>("zenity"), const_cast<char*>("--error"),
                             const_cast<char*>(title.c_str()), const_cast<char*>(message.c_str()),
                             nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "zenity", nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; collecting the child also leaves no
  // zombie behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kavrel::platform
