// Covered: the monitor list without a display, and against a real X server (Xvfb) started here.
#include "recording/monitors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/files.h"

extern char** environ;

namespace kavrel::recording {
namespace {

// Sets DISPLAY (or removes it) for one test and puts the old value back afterwards.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (value) {
      ::setenv("DISPLAY", value->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ~DisplayVariable() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  DisplayVariable(const DisplayVariable&) = delete;
  DisplayVariable& operator=(const DisplayVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

// An Xvfb server with one 1280x720 screen on a display number it picks itself; stopped by its pid.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    // The server writes its display number to descriptor 3 once it accepts connections.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    const char* argv[] = {"Xvfb",        "-displayfd", "3",   "-screen", "0",
                          "1280x720x24", "-nolisten",  "tcp", nullptr};
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string number;
    pollfd ready{ends[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && ::poll(&ready, 1, 20'000) == 1 && ::read(ends[0], &c, 1) == 1 && c != '\n') {
      number.push_back(c);
    }
    ::close(ends[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N" once the server is ready; nothing when it did not start.
  const std::optional<std::string>& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> name_;
};

TEST(Monitors, NoDisplayGivesNoMonitors) {
  const DisplayVariable unset(std::nullopt);
  EXPECT_TRUE(monitors().empty());
  const DisplayVariable nowhere(":987654");
  EXPECT_TRUE(monitors().empty());
}

TEST(Monitors, ListsTheScreenOfARealXServer) {
  if (!platform::find_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not on PATH";
  const VirtualDisplay display;
  ASSERT_TRUE(display.name().has_value()) << "Xvfb did not report its display";
  const DisplayVariable variable(display.name());
  // Xvfb names no primary output, and the flag is the server's.
  EXPECT_EQ(
      boost::json::serialize(monitors()),
      R"([{"id":0,"name":"Монитор 1","x":0,"y":0,"width":1280,"height":720,"primary":false}])");
}

}  // namespace
}  // namespace kavrel::recording
