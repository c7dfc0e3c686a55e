/*
 * Runs a real Xorg server on the dummy driver and arranges a given set of screens on it. The
 * constructor makes a temporary folder, starts the server with the configuration written there,
 * waits until xrandr gets an answer, then defines and places the screens; each step needs the one
 * before. The steps share the folder, the server's process id and its display name, and xrandr is
 * run through one helper that turns a failure into an exception. stop_server undoes whatever has
 * been set up, both in the destructor and when a step of the constructor throws.
 */
#include "xorg_display.h"

#include "../support/x11_test_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace kavrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dummy driver draws into video memory of this size (kB): room for the largest framebuffer
// the Screen section allows.
constexpr std::string_view kXorgConf = R"(Section "Device"
  Identifier "kavrel-dummy"
  Driver "dummy"
  VideoRam 256000
EndSection

Section "Monitor"
  Identifier "kavrel-monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection

Section "Screen"
  Identifier "kavrel-screen"
  Device "kavrel-dummy"
  Monitor "kavrel-monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 5120 2160
  EndSubSection
EndSection
)";


// A missing or unreadable file gives an empty text and no exception, which lets log_tail run
// before the server has written anything.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A 60 Hz mode for a width and height, in xrandr --newmode's order: the pixel clock in MHz, then
// the horizontal and the vertical timings. The dummy driver only checks them against the
// Monitor section's wide ranges.
std::vector<std::string> mode_timings(int width, int height) {
  // Example for 1920x1080: the totals are 2080 and 1096, and 2080 * 1096 * 60 / 1e6 gives a clock
  // of 136.78 MHz.
  const int h_total = width + 160;
  const int v_total = height + 16;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%.2f", h_total * v_total * 60.0 / 1e6);
  return {clock,
          std::to_string(width),
          std::to_string(width + 16),
          std::to_string(width + 80),
          std::to_string(h_total),
          std::to_string(height),
          std::to_string(height + 3),
          std::to_string(height + 8),
          std::to_string(v_total),
          "-hsync",
          "+vsync"};
}

// Built from the size alone, so screens of equal size share one mode.
std::string mode_name(const ScreenPlacement& screen) {
  return "kavrel" + std::to_string(screen.width) + "x" + std::to_string(screen.height);
}

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

}  // namespace

XorgDisplay::XorgDisplay(const std::vector<ScreenPlacement>& screens,
                         std::chrono::milliseconds timeout) {
  if (screens.empty() || screens.size() > 16) {
    throw std::invalid_argument("the dummy driver offers 1 to 16 outputs");
  }
  // mkdtemp replaces the six X characters in the string itself, so the string has to be writable.
  // folder_ is set after it succeeds; until then there is nothing to remove.
  std::string pattern = (fs::temp_directory_path() / "kavrel-xorg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  folder_ = pattern;
  // C++ does not run the destructor of an object whose constructor throws, so the server and the
  // folder have to be cleared away here.
  try {
    start_server(timeout);
    wait_until_answering(timeout);
    place_screens(screens);
  } catch (...) {
    stop_server();
    throw;
  }
}

XorgDisplay::~XorgDisplay() { stop_server(); }

void XorgDisplay::start_server(std::chrono::milliseconds timeout) {
  const auto xorg = kavrel::testing::find_on_path("Xorg");
  if (!xorg) {
    throw std::runtime_error(
        "Xorg is not on PATH; the recording tests need xserver-xorg-core and "
        "xserver-xorg-video-dummy (scripts/install-deps.sh installs them)");
  }
  {
    // The block closes the file before the server is started, so that Xorg reads the complete
    // text.
    std::ofstream conf(folder_ / "xorg.conf", std::ios::binary);
    conf << kXorgConf;
    if (!conf) throw std::runtime_error("cannot write " + (folder_ / "xorg.conf").string());
  }
  // Left empty and passed as -configdir, so that this folder adds nothing to the configuration
  // above.
  fs::create_directory(folder_ / "xorg.conf.d");

  const std::string xorg_path = xorg->string();
  const std::string conf = (folder_ / "xorg.conf").string();
  const std::string conf_dir = (folder_ / "xorg.conf.d").string();
  const std::string log = (folder_ / "xorg.log").string();
  const std::string output = (folder_ / "xorg.out").string();
  // With -displayfd the server picks a free display and writes its number to descriptor 3, so
  // tests can run side by side. -noreset keeps it from resetting when its last client leaves; each
  // xrandr call is such a client, and a reset between them could undo the modes.
  const std::vector<std::string> arguments = {xorg_path,    "-displayfd", "3",        "-noreset",
                                              "-nolisten",  "tcp",        "-config",  conf,
                                              "-configdir", conf_dir,     "-logfile", log};
  // The child writes to its own copy of this descriptor. O_CLOEXEC keeps ours out of other
  // programs, and it is closed below on both the normal and the failing path.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::system_error(errno, std::generic_category(), "open " + output);
  kavrel::testing::StartedXServer started;
  try {
    started = kavrel::testing::start_x_server(arguments, out, timeout);
  } catch (...) {
    ::close(out);
    throw;
  }
  ::close(out);
  // Stored before the display name is checked, so that the constructor's handler can stop a server
  // that started but did not report a display in time.
  pid_ = started.pid;
  if (started.display.empty()) {
    throw std::runtime_error(std::string("Xorg with the dummy driver did not start") +
                             (started.ended ? "" : " within the time-out") + ":\n" + log_tail());
  }
  name_ = started.display;
}

// Runs one client to its end and returns what it wrote to stdout and stderr together. DISPLAY is
// replaced in the child's environment and not in ours, so the test process is left as it was. A
// client that cannot start, is killed by a signal or ends with a code other than 0 raises an
// exception.
std::string XorgDisplay::run_client(const std::vector<std::string>& arguments) const {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "DISPLAY=", 8) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("DISPLAY=" + name_);
  std::vector<char*> envp;
  // The pointers are taken after the last string has been added, because a growing vector moves
  // its strings and would leave them dangling.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // Overwritten by each call, so two clients of one display must not run at the same time.
  const fs::path output = folder_ / "client.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to follow the line that opens descriptor 1: the actions run in order, and earlier on
  // stderr would still go to the old stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int result = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report it through errno.
  if (result != 0) {
    throw std::system_error(result, std::generic_category(), "cannot start " + arguments.front());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string text = read_file(output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(joined(arguments) + " failed on " + name_ + ":\n" + text);
  }
  return text;
}

// Tries before it looks at the clock, so there is at least one attempt however short the time-out
// is.
void XorgDisplay::wait_until_answering(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    try {
      run_client({"xrandr", "--query"});
      return;
    } catch (const std::exception& error) {
      int status = 0;
      // Checks without blocking whether the server has ended. If so it has now been reaped, and
      // pid_ is cleared so that stop_server does not signal a number the system may have given to
      // another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("Xorg ended before xrandr could reach it:\n" + log_tail());
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error(std::string("xrandr does not reach Xorg: ") + error.what() + "\n" +
                                 log_tail());
      }
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Two screens of 1920x1080 lead to one entry, kavrel1920x1080, in the map: xrandr refuses a second
// mode with the same name. The mode is then added to each output that uses it, with outputs
// numbered from DUMMY0 in the order of the screens.
void XorgDisplay::place_screens(const std::vector<ScreenPlacement>& screens) {
  std::map<std::string, std::vector<std::string>> modes;
  for (const auto& screen : screens)
    modes.emplace(mode_name(screen), mode_timings(screen.width, screen.height));
  for (const auto& [name, timings] : modes) {
    std::vector<std::string> arguments = {"xrandr", "--newmode", name};
    arguments.insert(arguments.end(), timings.begin(), timings.end());
    run_client(arguments);
  }
  std::vector<std::string> placement = {"xrandr"};
  for (std::size_t index = 0; index < screens.size(); ++index) {
    const std::string output = "DUMMY" + std::to_string(index);
    const ScreenPlacement& screen = screens[index];
    run_client({"xrandr", "--addmode", output, mode_name(screen)});
    placement.insert(placement.end(), {"--output", output, "--mode", mode_name(screen), "--pos",
                                       std::to_string(screen.x) + "x" + std::to_string(screen.y)});
  }
  // The outputs are placed by a single call, so the layout is applied as a whole and not screen by
  // screen.
  run_client(placement);

  const std::string listed = run_client({"xrandr", "--listmonitors"});
  const std::string expected = "Monitors: " + std::to_string(screens.size());
  if (listed.rfind(expected, 0) != 0) {
    throw std::runtime_error("the outputs were not placed; xrandr --listmonitors says:\n" + listed);
  }
}

// Asks with SIGTERM, waits up to 10 seconds and then uses SIGKILL. The checks on pid_ and folder_
// let it run after a constructor that stopped halfway. An error in removing the folder is ignored.
void XorgDisplay::stop_server() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

// Has to be called before stop_server, which deletes both files. The exceptions above build their
// text when they are thrown, so they still find them.
std::string XorgDisplay::log_tail() const {
  std::string text = read_file(folder_ / "xorg.out");
  const std::string log = read_file(folder_ / "xorg.log");
  // The errors stand at the end of the log; its start is the same on every machine.
  text += log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  return text.empty() ? "(Xorg wrote nothing)" : text;
}

}  // namespace kavrel::e2e
