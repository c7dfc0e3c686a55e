// Recordings under faults, through the whole program with real FFmpeg on an Xorg desktop of two
// 1920×1080 monitors (the second at +1920+300):
//   - a recording cut off three seconds in, by a SIGKILL of the program or of FFmpeg itself, is a
//     playable file whose duration the next start stores, its trade linked; a session whose
//     FFmpeg was killed and that is then stopped logs the video it lost;
//   - with a slow encoder every frame of the video sits at the moment it was captured, so the
//     frames at a trade's linked seconds show the wall clock of those seconds; a recorder that
//     cannot keep up is reported on the recording record;
//   - files in media/ that no videos row names are moved aside at the next start and logged; a
//     recent one, one of a name the program never gives and the one the crash recovery repairs
//     are left alone (no display needed).
// The desktop shows a clock that a reader can tell from the video (ScreenClock).
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording_fixture.h"

// Last: Xlib's macros (Bool, Status, True, …) would break the headers above.
#include <X11/Xlib.h>

namespace kavrel::e2e {
namespace {

using boost::json::object;
using boost::json::value;

// The desktop of two full-HD monitors, made by the first test that records and kept for the run.
const XorgDisplay& desktop() {
  static std::unique_ptr<XorgDisplay> display;
  static std::string failure;
  if (!display && failure.empty()) {
    try {
      display = std::make_unique<XorgDisplay>(
          std::vector<ScreenPlacement>{{1920, 1080, 0, 0}, {1920, 1080, 1920, 300}});
      display->run_client({"xsetroot", "-solid", "gray30"});
    } catch (const std::exception& error) {
      display.reset();
      failure = error.what();
    }
  }
  if (!display) throw std::runtime_error("the recording tests need Xorg with the dummy driver: " +
                                         failure);
  return *display;
}

// ---------------------------------------------------------------------------------------------
// The clock on the desktop

// The wall clock in hundredths of a second since the epoch, drawn as kClockBits squares (white
// for a one, most significant first) with their opposites in a second row below, so that a frame
// whose reading is damaged shows as such. The clock is drawn off screen and copied in one request,
// which the X server carries out whole, so a capture never sees half a reading.
constexpr int kClockBits = 24;
constexpr int kSquare = 40;
constexpr int kClockWidth = kClockBits * kSquare;
constexpr int kClockHeight = 2 * kSquare;
constexpr std::uint32_t kClockMask = (1u << kClockBits) - 1;

std::int64_t centiseconds_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         10;
}

// A clock window at each corner (desktop pixels) of the display, redrawn on its own thread at
// every hundredth of a second until destroyed.
class ScreenClock {
 public:
  ScreenClock(const std::string& display, std::vector<std::pair<int, int>> corners) {
    thread_ = std::jthread([this, display, corners](std::stop_token stop) {
      run(stop, display, corners);
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::Starting; });
    if (state_ == State::Failed) throw std::runtime_error("the clock cannot open " + display);
  }

 private:
  enum class State { Starting, Drawing, Failed };

  void run(std::stop_token stop, const std::string& name,
           const std::vector<std::pair<int, int>>& corners) {
    Display* x = XOpenDisplay(name.c_str());
    if (x == nullptr) return announce(State::Failed);
    const int screen = DefaultScreen(x);
    const Window root = RootWindow(x, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(x, screen);
    std::vector<Window> windows;
    for (const auto& [left, top] : corners) {
      const Window window = XCreateWindow(x, root, left, top, kClockWidth, kClockHeight, 0,
                                          CopyFromParent, InputOutput, CopyFromParent,
                                          CWOverrideRedirect | CWBackPixel, &attributes);
      XMapRaised(x, window);
      windows.push_back(window);
    }
    const Pixmap picture =
        XCreatePixmap(x, root, kClockWidth, kClockHeight, DefaultDepth(x, screen));
    GC white = XCreateGC(x, picture, 0, nullptr);
    XSetForeground(x, white, WhitePixel(x, screen));
    GC black = XCreateGC(x, picture, 0, nullptr);
    XSetForeground(x, black, BlackPixel(x, screen));
    std::int64_t shown = -1;
    while (!stop.stop_requested()) {
      const std::int64_t now = centiseconds_now();
      if (now != shown) {
        const auto reading = static_cast<std::uint32_t>(now) & kClockMask;
        for (int bit = 0; bit < kClockBits; ++bit) {
          const bool one = (reading >> (kClockBits - 1 - bit)) & 1u;
          XFillRectangle(x, picture, one ? white : black, bit * kSquare, 0, kSquare, kSquare);
          XFillRectangle(x, picture, one ? black : white, bit * kSquare, kSquare, kSquare,
                         kSquare);
        }
        for (const Window window : windows) {
          XCopyArea(x, picture, window, white, 0, 0, kClockWidth, kClockHeight, 0, 0);
        }
        XSync(x, False);
        if (shown < 0) announce(State::Drawing);
        shown = now;
      }
      std::this_thread::sleep_for(2ms);
    }
    XFreeGC(x, white);
    XFreeGC(x, black);
    XFreePixmap(x, picture);
    for (const Window window : windows) XDestroyWindow(x, window);
    XCloseDisplay(x);
  }

  void announce(State state) {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;  // guarded by mutex_
  std::jthread thread_;
};

// Where the clock stands on each monitor, in desktop pixels (which are the video's pixels too:
// the canvas starts at 0,0).
const std::vector<std::pair<int, int>> kClockCorners = {{100, 100}, {2020, 400}};

// One frame of the video: its time in the video and the clock readings it shows, one per corner
// (nothing where the reading is damaged), each as seconds since the epoch.
struct ClockFrame {
  double at = 0;
  std::vector<std::optional<double>> clocks;
};

// The clock reading in a gray crop of kClockWidth × kClockHeight: the full time nearest to
// `around` (seconds since the epoch) whose low bits the squares show.
std::optional<double> read_clock(std::string_view gray, double around) {
  std::uint32_t reading = 0;
  for (int bit = 0; bit < kClockBits; ++bit) {
    const int x = bit * kSquare + kSquare / 2;
    const bool top = static_cast<unsigned char>(gray[(kSquare / 2) * kClockWidth + x]) > 128;
    const bool bottom =
        static_cast<unsigned char>(gray[(kSquare + kSquare / 2) * kClockWidth + x]) > 128;
    if (top == bottom) return std::nullopt;
    reading = (reading << 1) | (top ? 1u : 0u);
  }
  const auto expected = static_cast<std::int64_t>(std::llround(around * 100));
  const std::int64_t span = std::int64_t{1} << kClockBits;
  std::int64_t full = (expected & ~(span - 1)) | reading;
  if (full - expected > span / 2) full -= span;
  if (expected - full > span / 2) full += span;
  return static_cast<double>(full) / 100.0;
}

// Every frame of the recording with its clock readings, in order; `around` places the readings.
std::vector<ClockFrame> clock_frames(const fs::path& file, double around) {
  const auto times = capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "frame=pts_time", "-of", "csv=p=0", file.string()});
  if (!times) return {};
  std::vector<ClockFrame> frames;
  std::istringstream lines(*times);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) frames.push_back({std::stod(line.substr(0, line.find(','))), {}});
  }
  for (const auto& [left, top] : kClockCorners) {
    const auto pictures =
        capture({"ffmpeg", "-v", "error", "-i", file.string(), "-vf",
                 "crop=" + std::to_string(kClockWidth) + ":" + std::to_string(kClockHeight) + ":" +
                     std::to_string(left) + ":" + std::to_string(top) + ",format=gray",
                 "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
    const std::size_t bytes = kClockWidth * kClockHeight;
    if (!pictures || pictures->size() != frames.size() * bytes) return {};
    for (std::size_t index = 0; index < frames.size(); ++index) {
      frames[index].clocks.push_back(
          read_clock(std::string_view(*pictures).substr(index * bytes, bytes), around));
    }
  }
  return frames;
}

// A local ISO time of the journal as seconds since the epoch, in the zone of this process.
double local_epoch_seconds(std::string_view text) {
  std::tm fields{};
  std::istringstream in{std::string(text.substr(0, 19))};
  in >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%S");
  fields.tm_isdst = -1;
  double seconds = static_cast<double>(std::mktime(&fields));
  if (text.size() > 19) seconds += std::stod("0" + std::string(text.substr(19)));
  return seconds;
}

// ---------------------------------------------------------------------------------------------
// A slow machine

// The last processor this test may run on.
int last_allowed_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  return last;
}

// The kernel shares a processor fairly between sessions first (autogroups) and by niceness only
// inside a session; the recorder runs in a session of its own. So a niceness is given to the
// session (where the kernel has autogroups) and to the process (where it has none).
std::string at_niceness(int niceness) {
  const std::string n = std::to_string(niceness);
  return "{ echo " + n + " > /proc/self/autogroup; } 2>/dev/null; exec nice -n " + n + " ";
}

// A busy loop on one processor in a session of its own at a niceness, ended by its pid when
// destroyed.
class CpuHog {
 public:
  CpuHog(int cpu, int niceness) {
    const std::vector<std::string> arguments = {
        "sh", "-c",
        at_niceness(niceness) + "taskset -c " + std::to_string(cpu) +
            " sh -c 'while :; do :; done'"};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const int started = ::posix_spawnp(&pid_, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) throw std::runtime_error("cannot start the busy loop");
  }
  ~CpuHog() { end(); }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Gives the recorder that writes `file` back what slowed_ffmpeg took: every processor this test
// may use, and niceness 0 for its session and its threads.
void release_recorder(const fs::path& file) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  for (const pid_t pid : processes_naming(file)) {
    std::ofstream(fs::path("/proc") / std::to_string(pid) / "autogroup") << "0\n";
    std::error_code ignored;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ignored)) {
      const pid_t thread = std::stoi(task.path().filename().string());
      ::sched_setaffinity(thread, sizeof allowed, &allowed);
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 0);
    }
  }
}

// ROOT/tools/ffmpeg that runs the screen capture on one processor at a niceness, and every other
// FFmpeg run (snapshots) as it is.
std::string slowed_ffmpeg(int cpu, int niceness) {
  return "#!/bin/sh\ncase \" $* \" in *\" x11grab \"*)\n  " + at_niceness(niceness) +
         "taskset -c " + std::to_string(cpu) + " '@FFMPEG@' \"$@\";;\nesac\nexec '@FFMPEG@' \"$@\"\n";
}

class ProgramRecordingFaults : public RecordingProgramTest {
 protected:
  Program& start_on_desktop(Workspace* in = nullptr) {
    const XorgDisplay* display = nullptr;
    try {
      display = &desktop();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
      throw;
    }
    return start_on(*display, in);
  }

  // Imports one round trip of SBER entered `entry` and left `exit` seconds after the epoch (whole
  // seconds of the journal's clock, read as UTC like the CSV's times).
  void import_trade(Program& program, std::time_t entry, std::time_t exit) {
    const std::string csv = "Тикер;Операция;Объём;Цена;Дата\nsber;Покупка;10;250,5;" +
                            csv_time(entry) + "\nsber;Продажа;10;251;" + csv_time(exit) + "\n";
    const HttpResponse imported =
        post(program, "/api/import", boost::json::serialize(object{{"text", csv}}));
    ASSERT_EQ(imported.status, 200) << imported.body;
  }

  fs::path file_of(Workspace& space, const object& started) {
    const auto videos = rows(space, "SELECT stored_name FROM videos WHERE id = '" +
                                        std::string(started.at("video_id").as_string()) + "'");
    return videos.empty() ? fs::path()
                          : space.default_data_dir() / "media" /
                                std::string(videos[0].at("stored_name").as_string());
  }
};

// ---------------------------------------------------------------------------------------------
// Crashes

TEST_F(ProgramRecordingFaults, RecordingCutOffThreeSecondsInIsPlayableAndItsDurationStored) {
  enum class Cut { Program, Ffmpeg, FfmpegThenStop };
  const struct {
    std::string_view name;
    Cut cut;
  } cases[] = {
      {"the program killed", Cut::Program},
      {"FFmpeg killed, then the program", Cut::Ffmpeg},
      {"FFmpeg killed, then the session stopped", Cut::FfmpegThenStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace& space = new_workspace();
    Program& program = start_on_desktop(&space);
    const object started = start_session(program, R"({"monitors": [0, 1]})");
    ASSERT_FALSE(started.empty());
    const std::string id(started.at("video_id").as_string());
    const double start = iso_seconds(started.at("started_at").as_string());
    // A trade in the first second and a half, which a cut file still holds.
    const auto entry = static_cast<std::time_t>(std::floor(start + 1.5));
    import_trade(program, entry, entry);
    record_for(program, 3);
    const fs::path file = file_of(space, started);
    const std::vector<pid_t> recorder = processes_naming(file);
    ASSERT_EQ(recorder.size(), 1u) << "one FFmpeg records " << file;

    Program* restarted = nullptr;
    if (c.cut != Cut::Program) {
      ::kill(recorder[0], SIGKILL);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!processes_naming(file).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (c.cut == Cut::FfmpegThenStop) {
      record_for(program, 5);
      const object stopped = stop_session(program);
      ASSERT_TRUE(stopped.contains("duration") && stopped.at("duration").is_number())
          << boost::json::serialize(stopped);
      const double duration = stopped.at("duration").to_number<double>();
      EXPECT_GE(duration, 1.0);
      EXPECT_LE(duration, 3.5);
      // The video lost its tail: said in the error log, with both lengths.
      const auto entries = log_entries(space);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].at("operation"), "recording_duration");
      const std::string message(entries[0].at("message").as_string());
      EXPECT_NE(message.find(id), std::string::npos) << message;
      EXPECT_NE(message.find("shorter than its session"), std::string::npos) << message;
    } else {
      program.signal(SIGKILL);
      ASSERT_TRUE(program.wait_exit(10s));
      // FFmpeg finishes its file when the program dies rather than capturing on.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!processes_naming(file).empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the recorder outlived the killed program";
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(rows(space, "SELECT duration FROM videos")[0].at("duration").is_null());
      restarted = &start_healthy(&space);
      EXPECT_FALSE(fs::exists(marker(space)));
      EXPECT_TRUE(log_entries(space).empty());
    }

    const auto facts = probe_video(file);
    ASSERT_TRUE(facts) << "unplayable: " << file << ", " << fs::file_size(file) << " bytes";
    EXPECT_EQ(facts->width, 3840);
    EXPECT_EQ(facts->height, 1380);
    // The program's own end lets FFmpeg finish; a killed FFmpeg keeps its fragments of two seconds.
    EXPECT_GE(facts->duration, c.cut == Cut::Program ? 2.5 : 1.0);
    const auto videos = rows(space, "SELECT id, duration, size FROM videos");
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos[0].at("id"), value(id));
    ASSERT_TRUE(videos[0].at("duration").is_number());
    EXPECT_NEAR(videos[0].at("duration").to_number<double>(), facts->duration, 0.001);
    EXPECT_EQ(videos[0].at("size"), static_cast<std::int64_t>(fs::file_size(file)));
    const auto trades = rows(space, "SELECT video_id, video_entry_sec FROM trades");
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].at("video_id"), value(id));
    EXPECT_NEAR(trades[0].at("video_entry_sec").to_number<double>(),
                static_cast<double>(entry) - start, 0.0015);
    // The next case's program takes the same port.
    for (Program* running : {&program, restarted}) {
      if (running != nullptr && running->running()) running->stop();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The video's clock

// The checks of a recording of the clock: every frame that brings a new picture sits at the
// moment the picture was captured, and the frame shown at each of `seconds` (video time) shows the
// wall clock of that second, both within `tolerance`.
void expect_frames_on_the_wall_clock(const fs::path& file, double started,
                                     const std::vector<double>& seconds, double tolerance) {
  const std::vector<ClockFrame> frames = clock_frames(file, started);
  ASSERT_GT(frames.size(), 5u) << "no readable frames in " << file;
  int fresh = 0;
  for (std::size_t index = 1; index < frames.size(); ++index) {
    const ClockFrame& frame = frames[index];
    SCOPED_TRACE("frame at " + std::to_string(frame.at) + " s");
    ASSERT_TRUE(frame.clocks[0] && frame.clocks[1]) << "a damaged clock reading";
    // Both monitors are captured together.
    EXPECT_NEAR(*frame.clocks[0], *frame.clocks[1], 0.05);
    if (*frame.clocks[0] == *frames[index - 1].clocks[0]) continue;
    ++fresh;
    EXPECT_NEAR(started + frame.at, *frame.clocks[0], tolerance) << "a frame out of its place";
  }
  EXPECT_GT(fresh, 5);
  for (const double second : seconds) {
    SCOPED_TRACE("linked second " + std::to_string(second));
    const ClockFrame* shown = nullptr;
    for (const ClockFrame& frame : frames) {
      if (frame.at <= second + 1e-6) shown = &frame;
    }
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(shown->clocks[0]);
    EXPECT_NEAR(*shown->clocks[0], started + second, tolerance);
  }
}

TEST_F(ProgramRecordingFaults, FramesAtLinkedSecondsShowTheirWallClockWhenTheEncoderIsSlow) {
  const int cpu = last_allowed_cpu();
  // The capture gets three quarters of one processor, which it shares with a busy loop of lower
  // priority: some ten frames a second where it makes twenty on the whole machine.
  CpuHog hog(cpu, 5);
  install_ffmpeg_script(workspace(), slowed_ffmpeg(cpu, 0));
  Program& program = start_on_desktop();
  ScreenClock clock(desktop().name(), kClockCorners);
  const object started = start_session(program, R"({"monitors": [0, 1]})");
  ASSERT_FALSE(started.empty());
  const double start = local_epoch_seconds(started.at("started_at").as_string());
  const double start_as_utc = iso_seconds(started.at("started_at").as_string());
  const auto entry = static_cast<std::time_t>(std::floor(start_as_utc)) + 2;
  import_trade(program, entry, entry + 2);
  record_for(program, 5.5);
  ASSERT_FALSE(stop_session(program).empty());
  hog.end();

  const auto trades = rows("SELECT video_entry_sec, video_exit_sec FROM trades");
  ASSERT_EQ(trades.size(), 1u);
  ASSERT_TRUE(trades[0].at("video_entry_sec").is_number());
  expect_frames_on_the_wall_clock(file_of(workspace(), started), start,
                                  {trades[0].at("video_entry_sec").to_number<double>(),
                                   trades[0].at("video_exit_sec").to_number<double>()},
                                  0.2);
}

TEST_F(ProgramRecordingFaults, ARecorderThatCannotKeepUpIsReportedAndItsFramesStayInPlace) {
  const int cpu = last_allowed_cpu();
  // The capture gets a sliver of one processor: a frame now and then.
  CpuHog hog(cpu, 0);
  install_ffmpeg_script(workspace(), slowed_ffmpeg(cpu, 19));
  Program& program = start_on_desktop();
  ScreenClock clock(desktop().name(), kClockCorners);
  const object started = start_session(program, R"({"monitors": [0, 1]})");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.at("fell_behind"), false);
  const double start = local_epoch_seconds(started.at("started_at").as_string());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  object now;
  do {
    std::this_thread::sleep_for(250ms);
    now = status(program);
  } while (now.at("fell_behind") != true && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(now.at("fell_behind"), true) << boost::json::serialize(now);
  EXPECT_EQ(now.at("active"), true);
  // The processor is given back before the stop, so that FFmpeg finishes in good time.
  hog.end();
  release_recorder(file_of(workspace(), started));
  record_for(program, now.at("elapsed").to_number<double>() + 3);
  ASSERT_FALSE(stop_session(program).empty());
  // Stays said for the session that fell behind, until the next start.
  EXPECT_EQ(status(program).at("fell_behind"), true);
  expect_frames_on_the_wall_clock(file_of(workspace(), started), start, {}, 0.2);
}

// ---------------------------------------------------------------------------------------------
// Files without a row

TEST_F(ProgramRecordingFaults, MediaFilesWithoutARowAreMovedAsideAtTheNextStart) {
  Workspace& space = workspace();
  const fs::path media = space.default_data_dir() / "media";
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto in_an_hour = fs::file_time_type::clock::now() + std::chrono::hours(1);
  struct File {
    std::string_view name;
    bool row;
    fs::file_time_type modified;
    bool moved;
  };
  const File files[] = {
      {"3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d.mp4", false, an_hour_ago, true},  // an upload cut off
      {"session-20240305-100000-abcdef12.mp4", true, an_hour_ago, false},
      {"session-20240305-110000-0badcafe.mp4", false, an_hour_ago, false},  // the marker's
      {"7e1f2a9c0de1b24f6a8c1d2e3f4a5b6c.mov", false, in_an_hour, false},  // newer than the start
      {"shot-1.png", false, an_hour_ago, false},  // no name the program gives: an older release's
  };
  {
    fs::create_directories(space.default_data_dir());
    auto db = journal::connect(space.default_data_dir() / "kavrel.sqlite3");
    db.execute(
        "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
        "VALUES ('abcdef1200', 'a.mp4', 'session-20240305-100000-abcdef12.mp4', "
        "'2024-03-05T10:00:00', 5.0, 8, '2024-03-05T10:00:00')");
  }
  for (const File& file : files) {
    write_text(media / file.name, "fragment");
    fs::last_write_time(media / file.name, file.modified);
  }
  // A file already set aside at an earlier start keeps its name; the new one is numbered.
  write_text(media / "unlinked" / files[0].name, "older");
  // The crash recovery repairs the recording its marker names, whether it has a row or not.
  write_text(marker(space), boost::json::serialize(object{
                                {"video_id", "0badcafe00"},
                                {"started_at", "2024-03-05T11:00:00"},
                                {"path", (media / files[2].name).string()}}));

  Program& program = start_healthy(&space);
  const std::string moved_name = "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d-2.mp4";
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(fs::exists(media / file.name), !file.moved);
  }
  EXPECT_EQ(read_text(media / "unlinked" / moved_name), "fragment");
  EXPECT_EQ(read_text(media / "unlinked" / files[0].name), "older");
  EXPECT_EQ(read_text(media / "session-20240305-100000-abcdef12.mp4"), "fragment");

  const auto entries = log_entries(space);
  std::vector<object> notes;
  for (const object& entry : entries) {
    if (entry.at("operation") == "media_unlinked") notes.push_back(entry);
  }
  ASSERT_EQ(notes.size(), 1u) << entries.size() << " entries";
  const std::string message(notes[0].at("message").as_string());
  EXPECT_NE(message.find((media / files[0].name).string()), std::string::npos) << message;
  EXPECT_NE(message.find((media / "unlinked" / moved_name).string()), std::string::npos)
      << message;

  // At the next start the repaired recording, still without a row, is moved aside too; what was
  // set aside stays aside.
  EXPECT_FALSE(fs::exists(marker(space)));
  EXPECT_EQ(program.stop().code, 0);
  start_healthy(&space);
  std::vector<std::string> messages;
  for (const object& entry : log_entries(space)) {
    if (entry.at("operation") == "media_unlinked") messages.emplace_back(entry.at("message").as_string());
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[1].find((media / "unlinked" / files[2].name).string()), std::string::npos)
      << messages[1];
  EXPECT_TRUE(fs::exists(media / "unlinked" / moved_name));
  EXPECT_TRUE(fs::exists(media / "7e1f2a9c0de1b24f6a8c1d2e3f4a5b6c.mov"));
  EXPECT_TRUE(fs::exists(media / "shot-1.png"));
}

}  // namespace
}  // namespace kavrel::e2e
