// Covered:
// - the pure rules of a start: the disk reserve and its text, the hours of recording left, the
//   follow-up horizon, selected monitor ids, the last characters of FFmpeg's diagnostics;
// - whole sessions with stand-in FFmpeg scripts (ROOT/tools/ffmpeg, which the search finds first):
//   rows, marker and record during and after, the second start, refusals before any launch, the
//   encoder variants, a launch that fails both, a later start step that fails, a recorder that
//   ignores the quit command or dies on its own, the stop while idle, a video that strays from its
//   session's length, a recorder behind its pace;
// - the watcher: its rounds, and the rounds it skips while the CScalp logs stay unchanged;
// - recovery at start-up from the marker;
// - one session of the real FFmpeg capturing an Xvfb display.
#include "recording/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_folder.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"
#include "journal/database.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kavrel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavrel::testing::read_text;
using kavrel::testing::TempFolder;
using kavrel::testing::write_text;

// ---------------------------------------------------------------------------------------------
// Pure rules.

TEST(DiskStatus, HoursOfRecordingAndTheWarningBelowTwo) {
  // The expected hours fit a rate of 30'198'988'800 bytes an hour, which is 8 MiB a second:
  // 60'397'977'600 bytes are exactly 2.0 hours and 69'457'674'240 exactly 2.3.
  struct Case {
    std::uint64_t free_bytes;
    double hours;
    bool warning;
  };
  // 50'000'000'000 bytes come to 1.656 hours and are shown as 1.7, with the warning. Exactly two
  // hours must not warn, so the limit itself counts as enough. No free space at all gives 0.0
  // hours and the warning, not an error.
  for (const Case& c : {Case{50'000'000'000, 1.7, true}, Case{60'397'977'600, 2.0, false},
                        Case{69'457'674'240, 2.3, false}, Case{0, 0.0, true},
                        Case{1'000'000'000'000, 33.1, false}}) {
    const auto disk = disk_status(c.free_bytes);
    EXPECT_EQ(disk.at("free_bytes").to_number<std::uint64_t>(), c.free_bytes);
    // Exactly the double nearest to the one-decimal figure, so that it is written as such.
    EXPECT_EQ(disk.at("estimated_hours").as_double(), c.hours) << c.free_bytes;
    EXPECT_EQ(disk.at("warning"), c.warning) << c.free_bytes;
  }
}

TEST(DiskReserve, GreaterOfFiveGibAndFivePercentNamedInGib) {
  struct Case {
    std::uint64_t total_bytes;
    std::uint64_t reserve;
    std::string_view text;
  };
  // The two rules meet at 100 GiB: below it the fixed 5 GiB is the greater, above it the five
  // percent. 200'000'000'000 bytes give 10'000'000'000, which is 9.31 GiB and is written as 9.3.
  // For 1'000'000'000'019 the five percent are 50'000'000'000.95, cut to whole bytes. A disk of
  // unknown or zero size still keeps the 5 GiB.
  const Case cases[] = {
      {0, 5'368'709'120, "5.0"},
      {107'374'182'400, 5'368'709'120, "5.0"},  // 5 % of 100 GiB is exactly 5 GiB
      {200'000'000'000, 10'000'000'000, "9.3"},
      {1'000'000'000'019, 50'000'000'000, "46.6"},  // the fraction of a byte dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total_bytes);
    EXPECT_EQ(disk_reserve(c.total_bytes), c.reserve);
    // The refusal is built from the reserve, not from the size of the disk, so its figure is the
    // number of bytes the start asks for, in units of 1024³ with one decimal.
    EXPECT_EQ(disk_reserve_refusal(c.reserve),
              "Недостаточно свободного места для безопасной записи. Нужно не менее " +
                  std::string(c.text) + " ГБ.");
  }
}

TEST(ContextHorizon, WholeSecondsClampedWithSixtyForNothing) {
  struct Case {
    std::string_view name;
    boost::json::value value;
    int seconds;
  };
  // Zero and null mean "nothing given" and take 60, while other values are clamped to 5..3600. So
  // 0 gives 60 but 1 gives 5, and -3 gives 5 as well. The huge cases must end at 3600 without
  // passing through an integer that cannot hold them.
  const Case cases[] = {
      {"below the range", 1, 5},
      {"above the range", 99999, 3600},
      {"zero", 0, 60},
      {"zero as a double", 0.0, 60},
      {"null", nullptr, 60},
      {"fraction dropped", 90.7, 90},
      {"in range", 300, 300},
      {"a text", "120", 120},
      {"a text with spaces", " 45 ", 45},
      {"a negative text", "-3", 5},
      {"a huge number", 1e300, 3600},
      {"a huge text", "99999999999999999999999", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(context_horizon(c.value), c.seconds);
  }
  // A text has to be a whole number: "90.5" is refused although the number 90.7 is accepted and
  // cut to 90. An empty text is refused too, unlike null, and a boolean does not pass as 0 or 1.
  for (const boost::json::value& refused :
       {boost::json::value("90.5"), boost::json::value("abc"), boost::json::value(""),
        boost::json::value(true), boost::json::value(boost::json::array{60})}) {
    SCOPED_TRACE(json::write(refused));
    EXPECT_THROW(context_horizon(refused), Refusal);
  }
}

TEST(MonitorId, NumbersAndNumericTexts) {
  EXPECT_EQ(monitor_id(1), 1);
  EXPECT_EQ(monitor_id("1"), 1);
  EXPECT_EQ(monitor_id(" 2 "), 2);
  // The fraction of a number is dropped, while the text "1.5" is refused below. Negative ids pass,
  // because this function only converts; whether such a monitor exists is decided when the
  // selection is matched with the screens.
  EXPECT_EQ(monitor_id(1.9), 1);
  EXPECT_EQ(monitor_id(-1), -1);
  // Null is refused here, although context_horizon takes it as its default: a monitor id has no
  // default to fall back on.
  for (const boost::json::value& refused :
       {boost::json::value("1.5"), boost::json::value("x"), boost::json::value(true),
        boost::json::value(nullptr), boost::json::value(boost::json::object{})}) {
    SCOPED_TRACE(json::write(refused));
    try {
      monitor_id(refused);
      ADD_FAILURE() << "accepted";
    } catch (const Refusal& refusal) {
      EXPECT_STREQ(refusal.what(), "Номер монитора должен быть целым числом");
    }
  }
}

TEST(LastCharacters, CountsCharactersAndReplacesBadBytes) {
  // The limit counts characters, not bytes: each Cyrillic letter takes two bytes in UTF-8, so
  // three of them are six bytes. A limit above the length returns the whole text.
  EXPECT_EQ(last_characters("abc", 2), "bc");
  EXPECT_EQ(last_characters("abc", 5), "abc");
  EXPECT_EQ(last_characters("жжжж", 3), "жжж");
  // The byte 0xff can't occur in UTF-8 and comes back as U+FFFD, three bytes that count as one
  // character. The literals are split before "b" because a hex escape would otherwise take the b
  // as a further digit.
  EXPECT_EQ(last_characters("a\xff"
                            "b",
                            5),
            "a\xEF\xBF\xBD"
            "b");
}

// ---------------------------------------------------------------------------------------------
// Sessions with stand-in FFmpeg scripts.

// Every stand-in notes its command line in ffmpeg.calls (one line per launch) beside itself.
constexpr std::string_view kNoteCall = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.calls\"\n";
// Records like FFmpeg: writes the output (the last argument), notes its pid, and finishes the file
// and exits on "q".
constexpr std::string_view kRecord = R"sh(
for last; do :; done
echo $$ > "$0.pid"
printf recorded > "$last"
while read -r line; do
  if [ "$line" = q ]; then printf ' and finished' >> "$last"; exit 0; fi
done
exit 0
)sh";
// An FFmpeg build whose libx264 knows no -tune.
constexpr std::string_view kRejectTune = R"sh(
case " $* " in *" -tune "*)
  echo "[libx264 @ 0x5] Error setting option tune to value zerolatency." >&2
  echo "Error initializing output stream 0:0" >&2
  exit 8;;
esac
)sh";
// Fails every launch: 900 Cyrillic letters, then lines ending in a byte that is no UTF-8, with
// progress lines among them, which the launch error leaves out.
constexpr std::string_view kAlwaysFail = R"sh(
i=0; while [ $i -lt 900 ]; do printf 'ж' >&2; i=$((i+1)); done
printf '\n[x11grab @ 0x55] Cannot open display :99, error 1.\nframe=0\nprogress=continue\n' >&2
printf '\377 bad byte\nError opening input file :99.\nspeed=N/A\nprogress=end\n' >&2
exit 1
)sh";
// Never reads its input, so the "q" has no effect, and ignores the interrupt signal as well, so
// that a stop has to kill it. The output stays at the eight bytes of "recorded".
constexpr std::string_view kIgnoreQuit = R"sh(
for last; do :; done
echo $$ > "$0.pid"
printf recorded > "$last"
trap '' INT
while :; do sleep 0.05; done
)sh";
// Lives 0.6 s, longer than the rig's launch check of 300 ms, so the start succeeds and the process
// then ends with an error of its own. It leaves the seven bytes of "partial".
constexpr std::string_view kDieAfterCheck = R"sh(
for last; do :; done
echo $$ > "$0.pid"
printf partial > "$last"
sleep 0.6
exit 3
)sh";

boost::json::array two_screens() {
  // Listed right one first, so that the sort by x shows.
  return boost::json::array{
      boost::json::object{{"id", 0},
                          {"name", "Монитор 1"},
                          {"x", 640},
                          {"y", 0},
                          {"width", 640},
                          {"height", 480},
                          {"primary", true}},
      boost::json::object{{"id", 1},
                          {"name", "Монитор 2"},
                          {"x", 0},
                          {"y", 0},
                          {"width", 640},
                          {"height", 480},
                          {"primary", false}},
  };
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. The test for a
// positive pid matters because kill with pid 0 addresses the caller's own process group and would
// succeed. A zombie still counts as alive here.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A recorder over a temporary installation with the seams counted.
class RecorderRig {
 public:
  // Builds an installation under the temporary folder and replaces the recorder's outside contacts
  // with counters and lists. The seams capture `this` and read the members when called, so a test
  // can change `disk` or `import_fails` at a later point.
  RecorderRig() {
    options.folders = {folder / "app", folder / "data" / "media", folder / "data" / "snapshots",
                       folder / "data" / "clips", folder / "data" / "journal.sqlite3"};
    fs::create_directories(folder / "data");
    // The marker is written into this folder. A test that wants the marker to fail points it at a
    // folder that was never made.
    fs::create_directories(folder / "config");
    options.data_dir = folder / "data";
    options.marker = folder / "config" / "recording-in-progress.json";
    options.journal.db = options.folders.db;
    options.monitors = [] { return two_screens(); };
    options.disk = [this](const fs::path&) { return disk; };
    // The import is counted before it may fail, so failed rounds show in imports() as well. The
    // count is guarded because the watcher runs imports while the test thread reads it; the lock
    // is released before the waiting thread is woken.
    options.import_cscalp = [this] {
      {
        std::lock_guard lock(mutex_);
        ++imports_;
      }
      import_happened_.notify_all();
      if (import_fails) throw std::runtime_error("no log folder");
    };
    options.start_market = [this](const std::string& id, const std::vector<std::string>& crypto,
                                  const std::vector<std::string>& moex) {
      market_starts.push_back({id, crypto, moex});
    };
    options.stop_market = [this] { ++market_stops; };
    options.log_error = [this](std::string_view operation, const std::exception& error) {
      logged.push_back(std::string(operation) + ": " + error.what());
    };
    // Short, to keep each start quick. kDieAfterCheck is timed against this value; tests whose
    // scripts must end within the check raise it to 2 s.
    options.launch_check = 300ms;
    // quiet() measures its window in these periods, so a change here changes how long every quiet
    // check takes.
    options.watcher_period = 20ms;
    options.snapshot_workers = 2;
    // Creates the journal up front, so that rows() can query its tables even in tests where the
    // start is refused before anything is written.
    journal::connect(options.folders.db).close();
  }

  // Joins the parts into one shell script that runs them in the given order. kNoteCall has to come
  // first because it carries the #! line, and because a later part may exit: a launch that
  // kRejectTune ends has then already been noted.
  void install_ffmpeg(std::initializer_list<std::string_view> parts) {
    std::string script;
    for (const std::string_view part : parts) script += part;
    write_text(ffmpeg(), script);
    // The script must be executable, or it could not be launched in place of FFmpeg.
    fs::permissions(ffmpeg(), fs::perms::owner_all);
  }
  fs::path ffmpeg() const { return options.folders.root / "tools" / "ffmpeg"; }
  // One entry per launch, oldest first, each holding the arguments joined by spaces. The count
  // shows how many encoder variants were tried, and a refused start is recognised by an empty
  // list.
  std::vector<std::string> launches() const {
    std::vector<std::string> lines;
    // The text outlives the views that split_lines makes of it.
    const std::string calls = read_text(fs::path(ffmpeg()) += ".calls");
    for (const auto line : text::split_lines(calls)) lines.emplace_back(line);
    return lines;
  }
  // Gives 0 when no script has noted a pid, which alive() takes as not running. A check that a
  // recorder was ended should therefore first make sure that the pid is above 0.
  int recorder_pid() const {
    const std::string text = read_text(fs::path(ffmpeg()) += ".pid");
    return text.empty() ? 0 : std::stoi(text);
  }

  // The recorder is made on first use, so a test changes `options` before its first call of
  // recorder() or start(). After that, use the members that the seams read.
  Recorder& recorder() {
    if (!recorder_) recorder_.emplace(options, market);
    return *recorder_;
  }
  // Starts without any crypto or MOEX symbols, by default on both screens and with a horizon of 60
  // seconds.
  boost::json::object start(const boost::json::value& monitors = boost::json::array{0, 1},
                            const boost::json::value& context = 60) {
    return recorder().start_recording(monitors, {}, {}, context);
  }

  int imports() {
    std::lock_guard lock(mutex_);
    return imports_;
  }
  // Waits (up to 10 s) until the import seam has run `count` times in all.
  bool wait_for_imports(int count) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so imports that have already happened count
    // and no wake-up is lost. Because the count is a total since the rig was made, callers who
    // want further imports add to an earlier imports().
    return import_happened_.wait_for(lock, 10s, [&] { return imports_ >= count; });
  }

  // True when no import happens for ten watcher periods.
  bool quiet() {
    // With a period of 20 ms the window is 200 ms. An import that was already under way when the
    // count was read also makes the answer false, which is why settles() tries again.
    const int before = imports();
    std::this_thread::sleep_for(10 * options.watcher_period);
    return imports() == before;
  }
  // True when the imports come to rest within a few seconds.
  bool settles() {
    // Up to twenty windows of 200 ms, about four seconds. Each window starts from a new count, so
    // a late import spoils just the window it falls in.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (quiet()) return true;
    }
    return false;
  }

  std::vector<boost::json::object> rows(const std::string& sql) {
    // A connection of its own for each query shows what is really stored in the journal. It uses
    // folders.db and not journal.db, so it still reads the good file when a test sends the
    // recorder's journal to a path that cannot be opened.
    journal::Connection db = journal::connect(options.folders.db);
    std::vector<boost::json::object> out;
    auto select = db.prepare(sql);
    while (select.step()) out.push_back(select.row_object());
    return out;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives everything
  // that may still have files in it.
  TempFolder folder;
  RecorderOptions options;
  market::MarketCollector market;
  // Free bytes, then the size of the disk. The reserve for this size is 50'000'000'000 bytes, so
  // the default lets every start pass the space check.
  platform::DiskSpace disk{500'000'000'000, 1'000'000'000'000};
  // Atomic because the test switches it while the watcher thread may be reading it inside the
  // import seam.
  std::atomic<bool> import_fails{false};
  struct MarketStart {
    std::string id;
    std::vector<std::string> crypto, moex;
  };
  std::vector<MarketStart> market_starts;
  std::atomic<int> market_stops{0};
  std::vector<std::string> logged;

 private:
  std::mutex mutex_;
  std::condition_variable import_happened_;
  int imports_ = 0;
  // Declared last and so destroyed first: while the recorder shuts down, the mutex, the counters
  // and the lists that its seams use still exist.
  std::optional<Recorder> recorder_;
};

TEST(RecordingStatus, IdleRecordReportsNoSessionAndTheDisk) {
  RecorderRig rig;
  EXPECT_FALSE(rig.recorder().active());
  EXPECT_FALSE(rig.recorder().live_video().active);
  const auto status = rig.recorder().recording_status(Clock::now());
  // Compares the written text, so the order of the keys and the form of the numbers are checked
  // too. 500'000'000'000 free bytes at 8 MiB a second are 16.56 hours, shown as 16.6.
  EXPECT_EQ(json::write(status),
            R"({"active": false, "video_id": null, "started_at": null, "monitors": [], )"
            R"("monitor_layout": [], "elapsed": 0, "disk": {"free_bytes": 500000000000, )"
            R"("estimated_hours": 16.6, "warning": false}, "market": {"active": false, )"
            R"("symbols": [], "moex_symbols": [], "connected": false, "moex_connected": false, )"
            R"("events": 0, "moex_events": 0, "error": null, "moex_error": null}, )"
            R"("fell_behind": false})");
}

TEST(RecordingSession, RecordsFromStartToStopWithRowsMarkerAndImports) {
  RecorderRig rig;
  rig.install_ffmpeg({kNoteCall, kRecord});
  Recorder& recorder = rig.recorder();
  // The ids come as a text and a number mixed, and the horizon as a text; both forms must reach
  // the record as plain integers.
  const auto status =
      recorder.start_recording(boost::json::array{"1", 0}, {"BTCUSDT"}, {"SBER"}, "90");

  const RecordingRecord record = recorder.record();
  ASSERT_TRUE(record.active);
  const std::string id = *record.video_id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(status.at("active"), true);
  EXPECT_EQ(status.at("video_id"), boost::json::value(id));
  // Sorted by x: monitor 2 lies left of monitor 1.
  EXPECT_EQ(json::write(status.at("monitors")), "[1, 0]");
  EXPECT_EQ(json::write(status.at("monitor_layout")),
            R"([{"id": 1, "name": "Монитор 2", "x": 0, "y": 0, "width": 640, "height": 480, )"
            R"("source_width": 640, "source_height": 480}, {"id": 0, "name": "Монитор 1", )"
            R"("x": 640, "y": 0, "width": 640, "height": 480, "source_width": 640, )"
            R"("source_height": 480}])");
  EXPECT_GE(status.at("elapsed").to_number<double>(), 0.0);
  EXPECT_EQ(record.context_after_sec, 90);
  EXPECT_TRUE(recorder.live_video().active);
  EXPECT_EQ(recorder.live_video().video_id, id);

  // The output: MEDIA/session-YYYYMMDD-HHMMSS-<first 8 of the id>.mp4, named by the start time.
  const fs::path path = *record.path;
  const std::string name = path.filename().string();
  const std::string started = *record.started_at;
  // Cuts the digits out of the ISO time by position: "2024-03-05T10:00:00" becomes
  // "20240305-100000". The expected name is built from the recorded start time, so a second that
  // passes between the start and this check does no harm.
  const std::string stamp = started.substr(0, 4) + started.substr(5, 2) + started.substr(8, 2) +
                            "-" + started.substr(11, 2) + started.substr(14, 2) +
                            started.substr(17, 2);
  EXPECT_EQ(name, "session-" + stamp + "-" + id.substr(0, 8) + ".mp4");
  EXPECT_EQ(path.parent_path(), rig.options.folders.media);
  EXPECT_EQ(read_text(path), "recorded");

  const auto launches = rig.launches();
  // A single launch: the first encoder variant survived the launch check, so the second was not
  // tried.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_NE(launches[0].find("-preset veryfast -crf 19 -tune zerolatency"), std::string::npos);
  EXPECT_TRUE(text::ends_with(launches[0], " " + path.string()));

  const auto videos = rig.rows("SELECT * FROM videos");
  ASSERT_EQ(videos.size(), 1u);
  // The row exists from the start, with no duration and size 0; the stop fills in both. Objects
  // are compared by key and value, so the order of the columns does not matter here.
  EXPECT_EQ(videos[0], (boost::json::object{{"id", id},
                                            {"filename", name},
                                            {"stored_name", name},
                                            {"started_at", started},
                                            {"duration", nullptr},
                                            {"size", 0},
                                            {"created_at", started}}));
  const auto settings = rig.rows("SELECT * FROM video_settings");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].at("video_id"), boost::json::value(id));
  EXPECT_EQ(settings[0].at("context_after_sec"), 90);
  // The stored layout must be the very text of the layout in the status, including the order from
  // left to right.
  EXPECT_EQ(settings[0].at("monitor_layout_json"),
            boost::json::value(json::write(status.at("monitor_layout"))));

  // Compared as text, which also fixes the order of the keys. The Recovery tests below write the
  // same three keys by hand, so a change to this format has to be made there too.
  EXPECT_EQ(read_text(rig.options.marker), R"({"video_id": ")" + id + R"(", "started_at": ")" +
                                               started + R"(", "path": ")" + path.string() +
                                               R"("})");
  ASSERT_EQ(rig.market_starts.size(), 1u);
  EXPECT_EQ(rig.market_starts[0].id, id);
  EXPECT_EQ(rig.market_starts[0].crypto, std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(rig.market_starts[0].moex, std::vector<std::string>{"SBER"});

  // The watcher imports round after round while the session runs.
  EXPECT_TRUE(rig.wait_for_imports(3));
  // The pid is read while the recorder runs, so that the same process can be checked again after
  // the stop.
  const int pid = rig.recorder_pid();
  EXPECT_TRUE(alive(pid));

  const auto stopped = recorder.stop_recording();
  // The script saw the "q" and finished its file; it is no video, so no duration.
  EXPECT_EQ(read_text(path), "recorded and finished");
  // "recorded" has 8 bytes and " and finished" 13, together 21. The size is therefore taken after
  // the recorder has finished its file, not when the quit command is sent.
  EXPECT_EQ(stopped, (boost::json::object{{"video_id", id}, {"duration", nullptr}, {"size", 21}}));
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(rig.options.marker));
  EXPECT_EQ(rig.rows("SELECT duration, size FROM videos")[0],
            (boost::json::object{{"duration", nullptr}, {"size", 21}}));
  EXPECT_EQ(rig.market_stops, 1);
  // A stop resets `active` only; the status goes on naming the last session.
  const RecordingRecord after = recorder.record();
  EXPECT_FALSE(after.active);
  EXPECT_EQ(after.video_id, id);
  EXPECT_EQ(after.monitors, (std::vector<std::int64_t>{1, 0}));
  const auto idle = recorder.recording_status(Clock::now());
  EXPECT_EQ(idle.at("active"), false);
  EXPECT_EQ(idle.at("video_id"), boost::json::value(id));
  EXPECT_EQ(idle.at("elapsed"), 0);
  EXPECT_FALSE(recorder.live_video().active);

  // The last import came with the stop; no watcher round follows.
  EXPECT_TRUE(rig.quiet());
  // A recording that cannot be measured lost everything its trades would show.
  ASSERT_EQ(rig.logged.size(), 1u);
  EXPECT_TRUE(text::starts_with(rig.logged[0], "recording_duration: the video of session " + id +
                                                   " cannot be measured; its session lasted "))
      << rig.logged[0];
}

TEST(RecordingSession, ASecondStartIsRefusedAndTheFirstGoesOn) {
  RecorderRig rig;
  rig.install_ffmpeg({kNoteCall, kRecord});
  rig.start();
  const RecordingRecord first = rig.recorder().record();
  // Kept to show that the refused start does not rewrite the marker: recovery would otherwise look
  // for the wrong video.
  const std::string marker = read_text(rig.options.marker);
  try {
    // The arguments differ from those of the first start, so a refused call that had already
    // overwritten part of the record would show in the comparisons below.
    rig.start(boost::json::array{1}, 120);
    ADD_FAILURE() << "second start accepted";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Запись уже идёт");
  }
  const RecordingRecord still = rig.recorder().record();
  EXPECT_TRUE(still.active);
  EXPECT_EQ(still.video_id, first.video_id);
  EXPECT_EQ(still.context_after_sec, first.context_after_sec);
  EXPECT_EQ(still.monitors, first.monitors);
  EXPECT_EQ(read_text(rig.options.marker), marker);
  EXPECT_EQ(rig.launches().size(), 1u);
  EXPECT_TRUE(alive(rig.recorder_pid()));
  EXPECT_EQ(rig.rows("SELECT id FROM videos").size(), 1u);

  rig.recorder().stop_recording();
  // The ending of the file shows that the recorder of the first session was still the one under
  // control and received its "q".
  EXPECT_EQ(read_text(*first.path), "recorded and finished");
}

TEST(RecordingSession, RefusalsComeBeforeAnyLaunchAndLeaveNoTrace) {
  struct Case {
    std::string_view name;
    boost::json::value monitors;
    boost::json::value context;
    platform::DiskSpace disk;
    std::string_view refusal;
  };
  constexpr platform::DiskSpace kRoomy{500'000'000'000, 1'000'000'000'000};
  // A refusal names the first check that fails, so the cases with two faults fix the order: space
  // and horizon are both judged before the selection. The reserve for 200'000'000'000 bytes is
  // 10'000'000'000, so 9'000'000'000 free bytes are too few.
  const Case cases[] = {
      {"empty selection", boost::json::array{}, 60, kRoomy, "Не выбран ни один монитор"},
      {"no selection at all", nullptr, 60, kRoomy, "Не выбран ни один монитор"},
      {"no such monitor", boost::json::array{5}, 60, kRoomy, "Не выбран ни один монитор"},
      {"too little space",
       boost::json::array{0},
       60,
       {9'000'000'000, 200'000'000'000},
       "Недостаточно свободного места для безопасной записи. Нужно не менее 9.3 ГБ."},
      {"space checked before the selection",
       boost::json::array{},
       60,
       {9'000'000'000, 200'000'000'000},
       "Недостаточно свободного места для безопасной записи. Нужно не менее 9.3 ГБ."},
      {"horizon not a number", boost::json::array{0}, "soon", kRoomy,
       "Время контрольного снимка после выхода должно быть целым числом секунд"},
      {"horizon checked before the selection", boost::json::array{}, "soon", kRoomy,
       "Время контрольного снимка после выхода должно быть целым числом секунд"},
      {"monitor id not a number", boost::json::array{0, "second"}, 60, kRoomy,
       "Номер монитора должен быть целым числом"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderRig rig;
    rig.install_ffmpeg({kNoteCall, kRecord});
    // Set after the rig is built but before the start; the disk seam reads the member at the time
    // of the call.
    rig.disk = c.disk;
    try {
      rig.start(c.monitors, c.context);
      ADD_FAILURE() << "started";
    } catch (const Refusal& refusal) {
      EXPECT_EQ(refusal.what(), c.refusal);
    }
    // Nothing may be left behind by a refusal: no process, no row, no marker, no session in the
    // record and no market collection.
    EXPECT_TRUE(rig.launches().empty());
    EXPECT_TRUE(rig.rows("SELECT id FROM videos").empty());
    EXPECT_FALSE(fs::exists(rig.options.marker));
    EXPECT_FALSE(rig.recorder().record().video_id.has_value());
    EXPECT_TRUE(rig.market_starts.empty());
  }
}

TEST(RecordingSession, StopWhileIdleIsRefusedAfterStoppingTheCollectors) {
  RecorderRig rig;
  try {
    rig.recorder().stop_recording();
    ADD_FAILURE() << "stopped";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Запись не запущена");
  }
  // The market collection is stopped before the idle state is noticed, so even a refused stop ends
  // a collector that was left running. The import that belongs to a real stop does not take place.
  EXPECT_EQ(rig.market_stops, 1);
  EXPECT_EQ(rig.imports(), 0);
}

TEST(RecordingSession, ABuildThatRejectsTheFirstVariantRecordsWithTheSecond) {
  RecorderRig rig;
  rig.options.launch_check = 2s;  // a rejecting launch ends well within it, even on a busy machine
  // The order of the parts matters: the call is noted, then a command line with -tune fails, and
  // any other goes on to record.
  rig.install_ffmpeg({kNoteCall, kRejectTune, kRecord});
  rig.start();
  const auto launches = rig.launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_NE(launches[0].find("-tune zerolatency"), std::string::npos);
  EXPECT_EQ(launches[1].find("-tune"), std::string::npos);
  EXPECT_NE(launches[1].find("-preset ultrafast -crf 21"), std::string::npos);
  EXPECT_TRUE(rig.recorder().active());
  const auto stopped = rig.recorder().stop_recording();
  // The 21 bytes are the complete file of the second launch, finished after its "q".
  EXPECT_EQ(stopped.at("size"), 21);
}

TEST(RecordingSession, BothVariantsFailingReportTheToolsLastCharacters) {
  RecorderRig rig;
  rig.options.launch_check = 2s;
  rig.install_ffmpeg({kNoteCall, kAlwaysFail});
  const std::string tail =
      "\n[x11grab @ 0x55] Cannot open display :99, error 1.\n\xEF\xBF\xBD bad byte\n"
      "Error opening input file :99.\n";
  // Counted this way the tail has 95 bytes but 93 characters. The limit of 800 is in characters,
  // so the two extra bytes of U+FFFD must not be charged against it.
  const std::size_t tail_chars = tail.size() - 2;  // U+FFFD takes three bytes
  std::string expected;
  // 800 - 93 leaves room for 707 of the 900 letters. The four progress lines that the script
  // prints are not in the expected text: they are removed before the last 800 characters are
  // taken, or fewer letters would fit.
  for (std::size_t letter = 0; letter < 800 - tail_chars; ++letter) expected += "ж";
  expected += tail;
  try {
    rig.start();
    ADD_FAILURE() << "started";
  } catch (const ProcessError& failure) {
    EXPECT_EQ(failure.what(), "Не удалось запустить запись: " + expected);
  }
  // Both encoder variants were tried before the start gave up.
  EXPECT_EQ(rig.launches().size(), 2u);
  EXPECT_FALSE(rig.recorder().active());
  EXPECT_FALSE(rig.recorder().record().video_id.has_value());
  EXPECT_TRUE(rig.rows("SELECT id FROM videos").empty());
  EXPECT_FALSE(fs::exists(rig.options.marker));
}

TEST(RecordingSession, ALaterStartStepThatFailsLeavesNoRecorderRunning) {
  struct Case {
    std::string_view name;
    bool unwritable_journal;
  };
  for (const Case& c :
       {Case{"rows cannot be written", true}, Case{"marker cannot be written", false}}) {
    SCOPED_TRACE(c.name);
    RecorderRig rig;
    rig.install_ffmpeg({kNoteCall, kRecord});
    if (c.unwritable_journal) {
      // The folder does not exist, so the journal cannot be opened there. rows() is not affected,
      // because it reads folders.db, where the checks below expect no rows.
      rig.options.journal.db = rig.folder / "nowhere" / "journal.sqlite3";
    } else {
      rig.options.marker = rig.folder / "no-config-folder" / "recording-in-progress.json";
    }
    EXPECT_THROW(rig.start(), Failure);
    // Without the check for a pid above 0, the test that the process is gone would also pass if it
    // had never been launched.
    const int pid = rig.recorder_pid();
    EXPECT_GT(pid, 0) << "the recorder was launched";
    EXPECT_FALSE(alive(pid));
    // The script has written its output by the time it is ended, so an empty folder means that the
    // file was removed again. is_empty throws for a folder that does not exist, so this also
    // requires that the start created it.
    EXPECT_TRUE(fs::is_empty(rig.options.folders.media));
    // When the marker is the step that fails, rows written earlier in the start must not stay, or
    // the journal would list a session that never ran.
    EXPECT_TRUE(rig.rows("SELECT id FROM videos").empty());
    EXPECT_TRUE(rig.rows("SELECT video_id FROM video_settings").empty());
    EXPECT_FALSE(fs::exists(rig.options.marker));
    EXPECT_FALSE(rig.recorder().active());
    EXPECT_FALSE(rig.recorder().record().video_id.has_value());
  }
}

TEST(RecordingSession, ARecorderThatIgnoresTheQuitCommandIsKilled) {
  RecorderRig rig;
  // Shortens the time the recorder is given to react to the quit command, which this script uses
  // up completely.
  rig.options.quit_wait = 300ms;
  rig.install_ffmpeg({kNoteCall, kIgnoreQuit});
  rig.start();
  const int pid = rig.recorder_pid();
  const auto before = std::chrono::steady_clock::now();
  const auto stopped = rig.recorder().stop_recording();
  // The kill must not come early: a recorder that is merely slow to finish its file has the whole
  // waiting time to do so. A steady clock is used so that a change of the system time cannot
  // disturb the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_FALSE(alive(pid));
  // The eight bytes of "recorded" are still measured and reported, so a killed recorder is
  // finalised like any other.
  EXPECT_EQ(stopped.at("size"), 8);
  EXPECT_FALSE(rig.recorder().active());
  EXPECT_FALSE(fs::exists(rig.options.marker));
}

TEST(RecordingSession, ARecorderThatDiedOnItsOwnIsFinalisedByTheStop) {
  RecorderRig rig;
  rig.install_ffmpeg({kNoteCall, kDieAfterCheck});
  rig.start();
  const int pid = rig.recorder_pid();
  // Nothing of ours watches the process, so the session stays active until the stop. (The recorder
  // has a keeper process as its parent, which reaps it: gone, or a zombie for a moment.)
  const auto ended = [&] {
    // In /proc/PID/stat the state letter follows the command name in parentheses, and Z marks a
    // zombie. alive() would not do here, because a zombie still answers signal 0.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  // Waits at most about ten seconds and goes on as soon as the process has ended, instead of
  // relying on a fixed sleep after the script's 0.6 s.
  for (int round = 0; round < 1000 && !ended(); ++round) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(rig.recorder().active());
  const auto stopped = rig.recorder().stop_recording();
  EXPECT_EQ(stopped.at("duration"), nullptr);
  // "partial" has seven bytes: what the recorder left is kept and measured, although it ended with
  // an error.
  EXPECT_EQ(stopped.at("size"), 7);
  EXPECT_FALSE(rig.recorder().active());
}

// ---------------------------------------------------------------------------------------------
// The watcher.

TEST(RecordingWatcher, SkipsRoundsWhileTheLogsStayUnchangedAndRetriesFailures) {
  RecorderRig rig;
  rig.install_ffmpeg({kNoteCall, kRecord});
  const fs::path logs = rig.folder / "logs";
  // One log lies in a subfolder and one directly in the log folder; changes to either must be
  // noticed. The text file is there to show that other names are left out of the comparison.
  write_text(logs / "2024" / "Dispatcher_1.html", "<p>start</p>\n");
  write_text(logs / "Trader_1.html", "<p>limits</p>\n");
  write_text(logs / "notes.txt", "not a log\n");
  rig.options.cscalp_log_dir = logs;
  rig.start();
  // The first round imports in any case, since there is no earlier state of the logs to compare
  // with. Only after it can the watcher rest.
  ASSERT_TRUE(rig.wait_for_imports(1));
  EXPECT_TRUE(rig.quiet()) << "unchanged logs are not imported again";

  write_text(logs / "notes.txt", "still not a log, changed\n");
  EXPECT_TRUE(rig.quiet()) << "other files do not count";

  // Read before the file is changed, so an import that follows at once is still counted as new.
  const int before_growth = rig.imports();
  write_text(logs / "2024" / "Dispatcher_1.html", "<p>start</p>\n<p>more</p>\n");
  EXPECT_TRUE(rig.wait_for_imports(before_growth + 1)) << "a log that grew";
  // Waits for the rounds to rest before the next change. A late import from this one could
  // otherwise be taken for a reaction to the next.
  EXPECT_TRUE(rig.settles());

  const int before_risk = rig.imports();
  write_text(logs / "Trader_1.html", "<p>new limits</p>\n");
  EXPECT_TRUE(rig.wait_for_imports(before_risk + 1)) << "the risk log changed";

  // A failing import is tried again every round, the logs unchanged.
  const int before_failures = rig.imports();
  // Switched on before the new log is written, so the first import that sees it already fails.
  rig.import_fails = true;
  write_text(logs / "Dispatcher_2.html", "<p>new file</p>\n");
  // One changed file would explain a single import. Four more, with nothing changed in between,
  // are possible only if failed rounds are repeated.
  EXPECT_TRUE(rig.wait_for_imports(before_failures + 4));
  rig.import_fails = false;
  EXPECT_TRUE(rig.settles()) << "the first import that succeeds ends the retries";
  rig.recorder().stop_recording();
}

TEST(RecordingWatcher, KeepsImportingWhileATradeIsEnteredAheadOfTheClock) {
  RecorderRig rig;
  rig.install_ffmpeg({kNoteCall, kRecord});
  const fs::path logs = rig.folder / "logs";
  write_text(logs / "Dispatcher_1.html", "<p>start</p>\n");
  rig.options.cscalp_log_dir = logs;
  {
    // A log clock far ahead of this PC's: the trade links to the live video only at some later
    // import, so the rounds go on importing.
    journal::Connection db = journal::connect(rig.options.folders.db);
    // The connection is closed at the end of this block, before the session starts.
    db.execute(
        "INSERT INTO trades (id, entry_at, exit_at) VALUES "
        "('ahead', '2099-01-01T10:00:00', '2099-01-01T10:05:00')");
  }
  rig.start();
  // The log file does not change, so an ordinary session would rest after the first import, as in
  // the test above. Reaching four shows that the trade ahead of the clock keeps the rounds going.
  EXPECT_TRUE(rig.wait_for_imports(4));
  {
    journal::Connection db = journal::connect(rig.options.folders.db);
    db.execute("DELETE FROM trades");
  }
  // The next import finds no trade ahead; after it the rounds rest.
  EXPECT_TRUE(rig.settles());
  rig.recorder().stop_recording();
}

// ---------------------------------------------------------------------------------------------
// Recovery.

bool have_ffmpeg() {
  return platform::find_on_path("ffmpeg").has_value() &&
         platform::find_on_path("ffprobe").has_value();
}

void make_video(const fs::path& path, int seconds) {
  // Makes a small test picture at ten frames a second. The -movflags write a fragmented MP4 whose
  // header comes first, so the file can be read without a closing index, which suits a recording
  // that was cut off.
  const auto made =
      platform::run_process({"ffmpeg",    "-hide_banner",
                             "-loglevel", "error",
                             "-f",        "lavfi",
                             "-i",        "testsrc=size=64x48:rate=10",
                             "-t",        std::to_string(seconds),
                             "-pix_fmt",  "yuv420p",
                             "-c:v",      "libx264",
                             "-preset",   "ultrafast",
                             "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                             "-y",        path.string()},
                            60s);
  // A fatal assertion in a helper returns from the helper only. The calling test goes on and fails
  // again at its own checks if the video is missing.
  ASSERT_EQ(made.exit_code, 0);
}

// ---------------------------------------------------------------------------------------------
// What the stop and the status say about the recorder's video.

// Records like FFmpeg by copying the prepared video beside the script into the output, and
// finishes on "q".
constexpr std::string_view kCopyVideo = R"sh(
for last; do :; done
echo $$ > "$0.pid"
cp "$0.mp4" "$last"
while read -r line; do
  if [ "$line" = q ]; then exit 0; fi
done
)sh";
// Reports one frame more every quarter of a second: four frames a second, far below the pace.
constexpr std::string_view kSlowProgress = R"sh(
for last; do :; done
echo $$ > "$0.pid"
printf recorded > "$last"
( n=0; while :; do n=$((n+1)); printf 'frame=%d\nfps=4.0\nprogress=continue\n' $n >&2; sleep 0.25; done ) &
reporter=$!
while read -r line; do
  if [ "$line" = q ]; then kill $reporter; exit 0; fi
done
)sh";

TEST(RecordingSession, AVideoThatStraysFromItsSessionsLengthIsLogged) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed on PATH";
  const struct {
    std::string_view name;
    int video_seconds;
    std::chrono::milliseconds session;
    // The second case differs by half a second and is accepted, while 2 s too short and 1.5 s too
    // long are logged. The tolerance therefore lies somewhere between 0.5 and 1.5 s, and the cases
    // keep well away from its exact value.
    std::string_view logged;  // the end of the log line; empty for none
  } cases[] = {
      {"the tail lost", 1, 3000ms, "s shorter than its session of 3.00 s"},
      {"as long as its session", 2, 2500ms, ""},
      {"longer than its session", 2, 500ms, "s longer than its session of 0.50 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderRig rig;
    rig.install_ffmpeg({kNoteCall, kCopyVideo});
    // kCopyVideo copies "$0.mp4", so the prepared video has to carry the script's full path with
    // .mp4 added, and it must exist before the start.
    make_video(fs::path(rig.ffmpeg()) += ".mp4", c.video_seconds);
    // The journal's clock, which dates the session's start and stop.
    std::atomic<std::int64_t> micros{1709622000000000};
    // The recorder dates the session with this clock instead of the real one. The value is atomic
    // because other threads of the recorder may ask for the time while the test moves it.
    rig.options.journal.now = [&micros] {
      return Clock::time_point(std::chrono::microseconds(micros.load()));
    };
    rig.start();
    const std::string id = *rig.recorder().record().video_id;
    // Moving the clock makes the session 3 s or 0.5 s long without waiting. The length of the
    // video does not depend on it, so the two can be made to differ at will.
    micros += std::chrono::duration_cast<std::chrono::microseconds>(c.session).count();
    const auto stopped = rig.recorder().stop_recording();
    ASSERT_TRUE(stopped.at("duration").is_number());
    if (c.logged.empty()) {
      // The message is evaluated only when the check fails, which is when logged[0] exists.
      EXPECT_TRUE(rig.logged.empty()) << rig.logged[0];
      continue;
    }
    ASSERT_EQ(rig.logged.size(), 1u);
    EXPECT_TRUE(text::starts_with(rig.logged[0],
                                  "recording_duration: the video of session " + id + " lasts "))
        << rig.logged[0];
    // The measured length stands between the two checked parts and may vary a little with the
    // encoder, so only the start and the end of the line are compared.
    EXPECT_TRUE(text::ends_with(rig.logged[0], c.logged)) << rig.logged[0];
  }
}

TEST(RecordingSession, ARecorderBehindItsPaceIsReportedUntilTheNextStart) {
  RecorderRig rig;
  rig.install_ffmpeg({kNoteCall, kSlowProgress});
  // No progress has been judged at the moment the start returns, so even this slow recorder is not
  // yet reported.
  EXPECT_EQ(rig.start().at("fell_behind"), false);
  const auto behind = [&] {
    return rig.recorder().recording_status(Clock::now()).at("fell_behind") == true;
  };
  // Judged over three seconds of progress.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The verdict needs about three seconds of progress blocks. Polling up to ten seconds leaves
  // room for a busy machine without making the usual run longer.
  while (!behind() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(behind());
  rig.recorder().stop_recording();
  EXPECT_TRUE(behind()) << "the last session's judgement stays";
  // The same slow script runs again, so a false answer here can come only from the judgement being
  // reset at the start.
  EXPECT_EQ(rig.start().at("fell_behind"), false) << "a new session starts afresh";
  rig.recorder().stop_recording();
}

class Recovery : public ::testing::Test {
 protected:
  // Leaves the journal as an interrupted session would: the video has its start time but no
  // duration and size 0. The trade lies 0.5 to 0.8 s after that start, inside a video of one
  // second, and is not linked to it yet.
  void SetUp() override {
    journal::Connection db = journal::connect(rig_.options.folders.db);
    db.execute(
        "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, "
        "created_at) VALUES ('cut', 'cut.mp4', 'cut.mp4', '2024-03-05T10:00:00', NULL, 0, "
        "'2024-03-05T10:00:00')");
    db.execute(
        "INSERT INTO trades (id, entry_at, exit_at) VALUES "
        "('t', '2024-03-05T10:00:00.5', '2024-03-05T10:00:00.8')");
  }
  // Writes the same keys as a real start does. The file itself is not created, so a test can name
  // one that is missing.
  void write_marker(const fs::path& file) {
    write_text(
        rig_.options.marker,
        json::write(boost::json::object{
            {"video_id", "cut"}, {"started_at", "2024-03-05T10:00:00"}, {"path", file.string()}}));
  }
  boost::json::object video_row() { return rig_.rows("SELECT duration, size FROM videos")[0]; }

  RecorderRig rig_;
};

TEST_F(Recovery, StoresTheDurationOfTheCutFileAndRelinks) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed on PATH";
  fs::create_directories(rig_.options.folders.media);
  const fs::path file = rig_.options.folders.media / "cut.mp4";
  // One second is enough to cover the trade of SetUp, which ends 0.8 s after the start of the
  // video.
  make_video(file, 1);
  write_marker(file);

  const auto result = rig_.recorder().recover_interrupted_recording();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("video_id"), "cut");
  // The length is read from a real file and depends on how the container rounds it, hence the
  // margin of 0.05 s.
  EXPECT_NEAR(result->at("duration").as_double(), 1.0, 0.05);
  const auto row = video_row();
  EXPECT_EQ(row.at("duration"), result->at("duration"));
  EXPECT_EQ(row.at("size"), static_cast<std::int64_t>(fs::file_size(file)));
  // The entry at 10:00:00.5 minus the video's start at 10:00:00 gives 0.5 s. The trade can be
  // linked only once the duration is stored, since before that the end of the video is unknown.
  EXPECT_EQ(rig_.rows("SELECT video_id, video_entry_sec FROM trades")[0],
            (boost::json::object{{"video_id", "cut"}, {"video_entry_sec", 0.5}}));
  EXPECT_FALSE(fs::exists(rig_.options.marker));
  EXPECT_TRUE(rig_.logged.empty());
  // The marker was deleted with the first recovery, so a second call has nothing to work on and
  // must not report the video again.
  EXPECT_EQ(rig_.recorder().recover_interrupted_recording(), std::nullopt) << "nothing left to do";
}

TEST_F(Recovery, AnEmptyOrMissingFileOnlyDeletesTheMarker) {
  fs::create_directories(rig_.options.folders.media);
  write_text(rig_.options.folders.media / "empty.mp4", "");
  for (const fs::path& file :
       {rig_.options.folders.media / "empty.mp4", rig_.options.folders.media / "missing.mp4"}) {
    SCOPED_TRACE(file.filename().string());
    // Written anew for each file, because the recovery before it has deleted the marker.
    write_marker(file);
    EXPECT_EQ(rig_.recorder().recover_interrupted_recording(), std::nullopt);
    EXPECT_FALSE(fs::exists(rig_.options.marker));
    // With nothing to measure, the row stays as it was, and the trade is not linked to a video
    // that has no content.
    EXPECT_EQ(video_row(), (boost::json::object{{"duration", nullptr}, {"size", 0}}));
    EXPECT_EQ(rig_.rows("SELECT video_id FROM trades")[0].at("video_id"), nullptr);
  }
  EXPECT_TRUE(rig_.logged.empty());
}

TEST_F(Recovery, AnUnreadableMarkerIsLoggedAndKept) {
  // Four ways to be unusable: text cut off in the middle, valid JSON that is no object, an object
  // without a path, and a video id that is not a text. Each must be logged and must not throw out
  // of the start-up.
  for (const std::string_view marker :
       {std::string_view("{\"video_id\": \"cut\", \"path"), std::string_view("[1, 2]"),
        std::string_view("{\"video_id\": \"cut\"}"),
        std::string_view("{\"video_id\": 7, \"path\": \"x\"}")}) {
    SCOPED_TRACE(marker);
    // Cleared for each marker, so that the count of one below belongs to this marker alone.
    rig_.logged.clear();
    write_text(rig_.options.marker, marker);
    EXPECT_EQ(rig_.recorder().recover_interrupted_recording(), std::nullopt);
    ASSERT_EQ(rig_.logged.size(), 1u);
    EXPECT_TRUE(text::starts_with(rig_.logged[0], "recording_recovery: ")) << rig_.logged[0];
    EXPECT_EQ(read_text(rig_.options.marker), marker) << "kept for the next start-up";
  }
  EXPECT_EQ(video_row(), (boost::json::object{{"duration", nullptr}, {"size", 0}}));
}

TEST_F(Recovery, NoMarkerNothingToDo) {
  EXPECT_EQ(rig_.recorder().recover_interrupted_recording(), std::nullopt);
  EXPECT_TRUE(rig_.logged.empty());
}

// ---------------------------------------------------------------------------------------------
// The real FFmpeg.

// Xvfb on a display number it picks itself, ended (by its pid) with the object.
class Xvfb {
 public:
  // Descriptor 2 is the standard error stream, so the display number arrives in the text that
  // diagnostics() returns, possibly among other messages.
  Xvfb() : server_({"Xvfb", "-displayfd", "2", "-screen", "0", "320x240x24", "-nolisten", "tcp"}) {
    // Xvfb writes the display's number on a line of its own once it accepts clients.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Also ends when the server has exited, so a failed launch does not cost the full 15 seconds.
    while (display_.empty() && std::chrono::steady_clock::now() < deadline && server_.running()) {
      const std::string written = server_.diagnostics();
      for (const auto line : text::split_lines(written)) {
        // Only a line made up entirely of digits is taken as the display number; warnings on the
        // same stream are passed over. For "99" the display becomes ":99".
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos) {
          display_ = ":" + std::string(line);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  const std::string& display() const { return display_; }  // empty when Xvfb did not come up

 private:
  platform::ChildProcess server_;
  std::string display_;
};

TEST(RecordingWithFfmpeg, CapturesAnXvfbDisplayAndStopsWithAReadableFile) {
  if (!have_ffmpeg() || !platform::find_on_path("Xvfb")) {
    GTEST_SKIP() << "ffmpeg, ffprobe and Xvfb are needed on PATH";
  }
  // Declared before the rig and so destroyed after it: the display stays up until the recorder is
  // gone.
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  RecorderRig rig;  // no tools folder: the FFmpeg on PATH records
  rig.options.launch_check = 1000ms;
  rig.options.display = xvfb.display();
  rig.options.monitors = [] {
    // One screen with the 320x240 size given to Xvfb, so the captured area lies entirely within
    // the display.
    return boost::json::array{boost::json::object{{"id", 0},
                                                  {"name", "Монитор 1"},
                                                  {"x", 0},
                                                  {"y", 0},
                                                  {"width", 320},
                                                  {"height", 240},
                                                  {"primary", true}}};
  };
  rig.start(boost::json::array{0});
  const fs::path path = *rig.recorder().record().path;
  std::this_thread::sleep_for(2s);  // the length of the recording
  const auto stopped = rig.recorder().stop_recording();
  ASSERT_TRUE(stopped.at("duration").is_double()) << json::write(stopped);
  // The sleep lasts 2 s. The lower bound allows for frames lost while the capture begins, and the
  // upper one for the launch check of up to a second and a slow stop.
  EXPECT_GT(stopped.at("duration").as_double(), 1.5);
  EXPECT_LT(stopped.at("duration").as_double(), 6.0);
  EXPECT_EQ(stopped.at("size"), static_cast<std::int64_t>(fs::file_size(path)));
  EXPECT_GT(fs::file_size(path), 0u);
  EXPECT_EQ(rig.rows("SELECT duration FROM videos")[0].at("duration"), stopped.at("duration"));
}

}  // namespace
}  // namespace kavrel::recording
