// What the whole-program recording tests share: running FFmpeg's tools on what the program
// recorded, the journal's clock texts, the recorder's process, and a fixture that starts the
// program on a test display and drives its recording routes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "journal/database.h"
#include "program_fixture.h"
#include "xorg_display.h"

extern char** environ;

namespace kavrel::e2e {

// Runs a program to its end; its standard output when it exited with status 0.
inline std::optional<std::string> capture(const std::vector<std::string>& arguments) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string out;
  char buffer[65536];
  ssize_t got = 0;
  while (started == 0 && (got = ::read(ends[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, got);
  ::close(ends[0]);
  if (started != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

struct VideoFacts {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double duration = 0;
};

// The first video stream's size and the container's duration, as ffprobe reads them.
inline std::optional<VideoFacts> probe_video(const fs::path& file) {
  const auto out = capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height:format=duration", "-of", "json", file.string()});
  if (!out) return std::nullopt;
  const boost::json::value facts = boost::json::parse(*out);
  const auto& streams = facts.at("streams").as_array();
  if (streams.empty() || !facts.at("format").as_object().contains("duration")) return std::nullopt;
  return VideoFacts{streams.front().at("width").as_int64(), streams.front().at("height").as_int64(),
                    std::stod(std::string(facts.at("format").at("duration").as_string()))};
}

// A local ISO time as seconds, read as if it were UTC: differences come out right in any zone.
inline double iso_seconds(std::string_view text) {
  std::tm fields{};
  std::istringstream in{std::string(text.substr(0, 19))};
  in >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%S");
  double seconds = static_cast<double>(::timegm(&fields));
  if (text.size() > 19) seconds += std::stod("0" + std::string(text.substr(19)));
  return seconds;
}

// The same clock's whole second as the CSV import reads it, DD.MM.YYYY HH:MM:SS.
inline std::string csv_time(std::time_t seconds) {
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  std::ostringstream out;
  out << std::put_time(&fields, "%d.%m.%Y %H:%M:%S");
  return out.str();
}

inline double round3(double seconds) { return std::round(seconds * 1000) / 1000; }

inline std::vector<std::string> keys_of(const boost::json::object& record) {
  std::vector<std::string> keys;
  for (const auto& field : record) keys.emplace_back(field.key());
  return keys;
}

// Processes whose command line names `file`: the recorder of that recording while it runs.
inline std::vector<pid_t> processes_naming(const fs::path& file) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command = read_text(entry.path() / "cmdline");
    if (command.find(file.string()) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The program's recording routes, its journal rows and its error log, for tests that record on
// an X display of their own.
class RecordingProgramTest : public ProgramTest {
 protected:
  fs::path data() { return workspace().default_data_dir(); }
  fs::path marker(Workspace& space) { return space.config_dir() / "recording-in-progress.json"; }

  // Starts the program on the display.
  Program& start_on(const XorgDisplay& display, Workspace* in = nullptr) {
    Workspace& space = in ? *in : workspace();
    space.set_environment("DISPLAY", display.name());
    return start_healthy(&space);
  }

  HttpResponse post(Program& program, std::string_view target, std::string_view body = "{}",
                    Milliseconds timeout = 60s) {
    return request(port(), "POST", target, {session_cookie(program.token())}, body, timeout);
  }
  HttpResponse get(Program& program, const std::string& target) {
    return request(port(), "GET", target, {session_cookie(program.token())}, {}, 60s);
  }
  boost::json::object status(Program& program) {
    return boost::json::parse(get(program, "/api/recording/status").body).as_object();
  }

  // Waits until the running session's `elapsed` reaches `seconds`.
  void record_for(Program& program, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status(program).at("elapsed").to_number<double>() < seconds) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recording does not advance";
      std::this_thread::sleep_for(100ms);
    }
  }

  // Starts a session; its status record, or a failed assertion.
  boost::json::object start_session(Program& program, const std::string& body) {
    const HttpResponse answer = post(program, "/api/recording/start", body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.status == 201 ? boost::json::parse(answer.body).as_object()
                                : boost::json::object{};
  }
  boost::json::object stop_session(Program& program) {
    const HttpResponse answer = post(program, "/api/recording/stop");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? boost::json::parse(answer.body).as_object()
                                : boost::json::object{};
  }

  std::vector<boost::json::object> rows(Workspace& space, const std::string& sql) {
    auto db = journal::connect(space.default_data_dir() / "kavrel.sqlite3");
    auto select = db.prepare(sql);
    std::vector<boost::json::object> found;
    while (select.step()) found.push_back(select.row_object());
    return found;
  }
  std::vector<boost::json::object> rows(const std::string& sql) { return rows(workspace(), sql); }

  // The error log's entries, oldest first.
  std::vector<boost::json::object> log_entries(Workspace& space) {
    std::vector<boost::json::object> entries;
    std::istringstream lines(read_text(space.error_log()));
    std::string line;
    while (std::getline(lines, line)) entries.push_back(boost::json::parse(line).as_object());
    return entries;
  }

  // Installs ROOT/tools/ffmpeg as a shell script; `@FFMPEG@` in it stands for the real FFmpeg.
  void install_ffmpeg_script(Workspace& space, std::string script) {
    const auto real = capture({"sh", "-c", "command -v ffmpeg"});
    ASSERT_TRUE(real && !real->empty()) << "ffmpeg is not on PATH";
    const std::string real_path = real->substr(0, real->find('\n'));
    const std::string placeholder = "@FFMPEG@";
    for (std::size_t at; (at = script.find(placeholder)) != std::string::npos;) {
      script.replace(at, placeholder.size(), real_path);
    }
    const fs::path wrapper = space.app_dir() / "tools" / "ffmpeg";
    write_text(wrapper, script);
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
};

}  // namespace kavrel::e2e
