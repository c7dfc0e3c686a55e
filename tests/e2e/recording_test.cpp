// Screen recording through the program, with real FFmpeg on a real X server of two monitors
// (Xorg with the dummy driver: 640×360 at 0,0 and 640×360 at 640,300, the root painted red):
//   - a session of both monitors: status record, videos and video_settings rows, marker, the
//     recomposed frame (black where no monitor lies), a CSV trade linked while live and after the
//     stop, its five snapshots, its clip, a monitor export and its cache;
//   - refusals (second start, no monitor, stop while idle, storage folder while recording) and
//     the horizon read back from video_settings;
//   - the encoder fallback and the failure when both variants are rejected;
//   - every way of ending the program finalises a running session;
//   - recovery after a kill, and from markers to an empty, a missing or a malformed file (these
//     need no display).
// One X server serves the whole test run.
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/local_servers.h"
#include "journal/database.h"
#include "recording_fixture.h"
#include "xorg_display.h"

namespace kavrel::e2e {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr std::string_view kGenericFailure =
    "Операция не выполнена. Подробности сохранены локально.";

// The test desktop, made by the first test that records and kept for the rest of the run.
const XorgDisplay& test_display() {
  static std::unique_ptr<XorgDisplay> display;
  static std::string failure;
  if (!display && failure.empty()) {
    try {
      display = std::make_unique<XorgDisplay>(
          std::vector<ScreenPlacement>{{640, 360, 0, 0}, {640, 360, 640, 300}});
      // Whatever the recording shows of the desktop is red; what it makes up itself is black.
      display->run_client({"xsetroot", "-solid", "red"});
    } catch (const std::exception& error) {
      display.reset();
      failure = error.what();
    }
  }
  if (!display) throw std::runtime_error(failure);
  return *display;
}

// The layout of both monitors as the recorder stores it.
const value kBothLayout = boost::json::parse(R"([
  {"id": 0, "name": "Монитор 1", "x": 0, "y": 0, "width": 640, "height": 360,
   "source_width": 640, "source_height": 360},
  {"id": 1, "name": "Монитор 2", "x": 640, "y": 300, "width": 640, "height": 360,
   "source_width": 640, "source_height": 360}])");

// The colour of one pixel of a video's first frame, as 0-255 red, green, blue.
std::vector<int> first_frame_pixel(const fs::path& file, int x, int y) {
  const auto out = capture({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                            "format=rgb24,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y),
                            "-f", "rawvideo", "-"});
  if (!out || out->size() != 3) return {};
  return {static_cast<unsigned char>((*out)[0]), static_cast<unsigned char>((*out)[1]),
          static_cast<unsigned char>((*out)[2])};
}

bool is_red(const std::vector<int>& rgb) {
  return rgb.size() == 3 && rgb[0] > 200 && rgb[1] < 60 && rgb[2] < 60;
}
bool is_black(const std::vector<int>& rgb) {
  return rgb.size() == 3 && rgb[0] < 30 && rgb[1] < 30 && rgb[2] < 30;
}

class ProgramRecording : public RecordingProgramTest {
 protected:
  // Starts the program on the test display; a missing X server fails the test with its reason.
  Program& start_on_display(Workspace* in = nullptr) {
    const XorgDisplay* display = nullptr;
    try {
      display = &test_display();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the recording tests need Xorg with the dummy driver: " << error.what();
      throw;
    }
    return start_on(*display, in);
  }

  // ROOT/tools/ffmpeg as a script that logs its arguments to TMP/ffmpeg-calls.log, fails with a
  // message of its own when one argument is `reject`, and else runs the real FFmpeg.
  void install_ffmpeg_wrapper(Workspace& space, const std::string& reject) {
    std::string script = R"(#!/bin/sh
printf '%s\n' "$*" >> '@LOG@'
for argument in "$@"; do
  if [ "$argument" = '@REJECT@' ]; then
    echo 'test build of ffmpeg: option @REJECT@ is not supported' >&2
    exit 1
  fi
done
exec '@FFMPEG@' "$@"
)";
    for (const auto& [placeholder, text] :
         {std::pair<std::string, std::string>{"@LOG@", (space / "ffmpeg-calls.log").string()},
          {"@REJECT@", reject}}) {
      for (std::size_t at; (at = script.find(placeholder)) != std::string::npos;) {
        script.replace(at, placeholder.size(), text);
      }
    }
    install_ffmpeg_script(space, script);
  }
  std::vector<std::string> ffmpeg_calls(Workspace& space) {
    std::vector<std::string> calls;
    std::istringstream lines(read_text(space / "ffmpeg-calls.log"));
    std::string line;
    while (std::getline(lines, line)) calls.push_back(line);
    return calls;
  }
};

TEST_F(ProgramRecording, SessionOfTwoMonitorsRecordsLinksAndMakesItsMedia) {
  Program& program = start_on_display();
  const object state = boost::json::parse(get(program, "/api/state").body).as_object();
  EXPECT_EQ(state.at("monitors"), boost::json::parse(R"([
      {"id": 0, "name": "Монитор 1", "x": 0, "y": 0, "width": 640, "height": 360, "primary": true},
      {"id": 1, "name": "Монитор 2", "x": 640, "y": 300, "width": 640, "height": 360, "primary": false}])"));

  const object started = start_session(program, R"({"monitors": [1, 0], "context_after_sec": 7})");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(keys_of(started),
            (std::vector<std::string>{"active", "video_id", "started_at", "monitors",
                                      "monitor_layout", "elapsed", "disk", "market",
                                      "fell_behind"}));
  EXPECT_EQ(started.at("active"), true);
  EXPECT_EQ(started.at("fell_behind"), false);
  EXPECT_EQ(started.at("monitors"), boost::json::parse("[0, 1]"));
  EXPECT_EQ(started.at("monitor_layout"), kBothLayout);
  EXPECT_EQ(started.at("market"), boost::json::parse(R"({"active": false, "symbols": [],
      "moex_symbols": [], "connected": false, "moex_connected": false, "events": 0,
      "moex_events": 0, "error": null, "moex_error": null})"));
  const std::string id(started.at("video_id").as_string());
  const std::string started_at(started.at("started_at").as_string());
  ASSERT_TRUE(id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos)
      << id;
  ASSERT_TRUE(has_shape(started_at.substr(0, 19), "####-##-##T##:##:##")) << started_at;

  // The session's rows and marker while it runs.
  const auto videos = rows("SELECT * FROM videos");
  ASSERT_EQ(videos.size(), 1u);
  const std::string file_name(videos[0].at("filename").as_string());
  const std::string stamp = started_at.substr(0, 4) + started_at.substr(5, 2) +
                            started_at.substr(8, 2) + "-" + started_at.substr(11, 2) +
                            started_at.substr(14, 2) + started_at.substr(17, 2);
  EXPECT_EQ(file_name, "session-" + stamp + "-" + id.substr(0, 8) + ".mp4");
  EXPECT_EQ(videos[0].at("id").as_string(), id);
  EXPECT_EQ(videos[0].at("stored_name").as_string(), file_name);
  EXPECT_EQ(videos[0].at("started_at").as_string(), started_at);
  EXPECT_EQ(videos[0].at("created_at").as_string(), started_at);
  EXPECT_TRUE(videos[0].at("duration").is_null());
  EXPECT_EQ(videos[0].at("size"), 0);
  const auto settings = rows("SELECT * FROM video_settings");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].at("video_id").as_string(), id);
  EXPECT_EQ(settings[0].at("context_after_sec"), 7);
  const std::string layout_json(settings[0].at("monitor_layout_json").as_string());
  EXPECT_NE(layout_json.find("Монитор 1"), std::string::npos) << "names are stored as they are";
  EXPECT_EQ(boost::json::parse(layout_json), kBothLayout);
  const fs::path file = data() / "media" / file_name;
  const value marker_json = boost::json::parse(read_text(marker(workspace())));
  EXPECT_EQ(keys_of(marker_json.as_object()),
            (std::vector<std::string>{"video_id", "started_at", "path"}));
  EXPECT_EQ(marker_json,
            (object{{"video_id", id}, {"started_at", started_at}, {"path", file.string()}}));

  // A trade two seconds into the session links to the live video at once.
  const double start = iso_seconds(started_at);
  const std::time_t entry = static_cast<std::time_t>(std::floor(start)) + 2;
  const std::string csv =
      "Тикер;Операция;Объём;Цена;Дата\n"
      "sber;Покупка;10;250,5;" +
      csv_time(entry) +
      "\n"
      "sber;Продажа;10;251;" +
      csv_time(entry + 2) + "\n";
  const HttpResponse imported =
      post(program, "/api/import", boost::json::serialize(object{{"text", csv}}));
  ASSERT_EQ(imported.status, 200) << imported.body;
  const double entry_sec = round3(static_cast<double>(entry) - start);
  const double exit_sec = round3(static_cast<double>(entry + 2) - start);
  auto trades = rows("SELECT id, video_id, video_entry_sec, video_exit_sec FROM trades");
  ASSERT_EQ(trades.size(), 1u);
  const std::string trade_id(trades[0].at("id").as_string());
  EXPECT_EQ(trades[0].at("video_id"), value(id)) << "linked while recording";

  record_for(program, 5.5);
  // The page shows these two figures as they come: one decimal, never a binary fraction's tail.
  const std::string polled = get(program, "/api/recording/status").body;
  for (const std::string key : {"elapsed", "estimated_hours"}) {
    SCOPED_TRACE(key);
    const std::size_t at = polled.find("\"" + key + "\": ");
    ASSERT_NE(at, std::string::npos) << polled;
    const std::string number =
        polled.substr(at + key.size() + 4, polled.find_first_of(",}", at) - at - key.size() - 4);
    const std::size_t point = number.find('.');
    EXPECT_TRUE(point == std::string::npos || number.size() - point == 2) << number;
  }
  const object stopped = stop_session(program);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(keys_of(stopped), (std::vector<std::string>{"video_id", "duration", "size"}));
  EXPECT_EQ(stopped.at("video_id"), value(id));
  EXPECT_FALSE(fs::exists(marker(workspace())));

  const auto facts = probe_video(file);
  ASSERT_TRUE(facts) << "ffprobe cannot read " << file;
  EXPECT_EQ(facts->width, 1280);
  EXPECT_EQ(facts->height, 660);
  EXPECT_GT(facts->duration, 5.0);
  const double duration = stopped.at("duration").to_number<double>();
  EXPECT_NEAR(duration, facts->duration, 0.001);
  EXPECT_EQ(stopped.at("size"), static_cast<std::int64_t>(fs::file_size(file)));
  const auto finished = rows("SELECT duration, size FROM videos");
  EXPECT_EQ(finished[0].at("duration").to_number<double>(), duration);
  EXPECT_EQ(finished[0].at("size"), stopped.at("size"));
  const object idle = status(program);
  EXPECT_EQ(idle.at("active"), false);
  EXPECT_EQ(idle.at("video_id"), value(id)) << "the last session stays in the record";
  EXPECT_EQ(idle.at("elapsed"), 0);

  // Each monitor keeps its place in one frame; what lies outside both is black, not the desktop.
  struct Pixel {
    std::string_view where;
    int x, y;
    bool desktop;
  };
  const Pixel pixels[] = {{"monitor 1", 100, 100, true},
                          {"monitor 2", 700, 400, true},
                          {"below monitor 1", 100, 500, false},
                          {"above monitor 2", 700, 100, false}};
  for (const Pixel& pixel : pixels) {
    SCOPED_TRACE(pixel.where);
    const auto rgb = first_frame_pixel(file, pixel.x, pixel.y);
    EXPECT_TRUE(pixel.desktop ? is_red(rgb) : is_black(rgb)) << ::testing::PrintToString(rgb);
  }

  trades = rows("SELECT video_id, video_entry_sec, video_exit_sec FROM trades");
  EXPECT_EQ(trades[0].at("video_id"), value(id));
  EXPECT_NEAR(trades[0].at("video_entry_sec").to_number<double>(), entry_sec, 0.0015);
  EXPECT_NEAR(trades[0].at("video_exit_sec").to_number<double>(), exit_sec, 0.0015);

  // Five snapshots, the follow-up held to the end of the video, each served as a JPEG.
  const struct {
    std::string_view kind;
    double offset;
  } kinds[] = {{"before_entry", 0},
               {"entry", entry_sec},
               {"exit", exit_sec},
               {"after_exit", round3(duration - 0.05)},
               {"follow_up", round3(duration - 0.05)}};
  const auto artifacts =
      rows("SELECT id, kind, offset_sec FROM trade_artifacts WHERE trade_id = '" + trade_id +
           "' ORDER BY rowid");
  ASSERT_EQ(artifacts.size(), 5u);
  for (std::size_t index = 0; index < 5; ++index) {
    SCOPED_TRACE(kinds[index].kind);
    EXPECT_EQ(artifacts[index].at("kind").as_string(), kinds[index].kind);
    EXPECT_NEAR(artifacts[index].at("offset_sec").to_number<double>(), kinds[index].offset, 0.0015);
    const HttpResponse image =
        get(program, "/snapshot/" + std::string(artifacts[index].at("id").as_string()));
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(image.body.substr(0, 3), "\xFF\xD8\xFF");
  }
  const object with_snapshots = boost::json::parse(get(program, "/api/state").body).as_object();
  EXPECT_EQ(with_snapshots.at("trades").at(0).at("snapshots").as_array().size(), 5u);

  // The trade's clip, letter-boxed to 1280×720.
  const HttpResponse clip = get(program, "/api/clips/export?trade_id=" + trade_id);
  ASSERT_EQ(clip.status, 200) << clip.body.substr(0, 300);
  write_text(workspace() / "clip.mp4", clip.body);
  const auto clip_facts = probe_video(workspace() / "clip.mp4");
  ASSERT_TRUE(clip_facts) << "the clip is no video";
  EXPECT_EQ(clip_facts->width, 1280);
  EXPECT_EQ(clip_facts->height, 720);

  // Monitor 2 (id 1) alone at its own size; the second request is served from the cached file.
  const HttpResponse monitor = get(program, "/api/videos/" + id + "/monitor/1");
  ASSERT_EQ(monitor.status, 200) << monitor.body.substr(0, 300);
  write_text(workspace() / "monitor.mp4", monitor.body);
  const auto monitor_facts = probe_video(workspace() / "monitor.mp4");
  ASSERT_TRUE(monitor_facts) << "the monitor export is no video";
  EXPECT_EQ(monitor_facts->width, 640);
  EXPECT_EQ(monitor_facts->height, 360);
  EXPECT_TRUE(is_red(first_frame_pixel(workspace() / "monitor.mp4", 320, 20)))
      << "not monitor 2's own picture";
  const fs::path cached = data() / "clips" / ("session-" + id.substr(0, 8) + "-monitor-2.mp4");
  ASSERT_TRUE(fs::exists(cached));
  const auto made = fs::last_write_time(cached);
  const HttpResponse again = get(program, "/api/videos/" + id + "/monitor/1");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == monitor.body);
  EXPECT_EQ(fs::last_write_time(cached), made) << "exported again instead of served from the cache";
}

TEST_F(ProgramRecording, RefusalsLeaveTheRecordAndTheRunningSessionAsTheyWere) {
  Program& program = start_on_display();
  struct Case {
    std::string_view name;
    std::string target;
    std::string body;
    std::string error;
  };
  const Case idle_cases[] = {
      {"stop while idle", "/api/recording/stop", "", "Запись не запущена"},
      {"empty body object", "/api/recording/start", "{}", "Не выбран ни один монитор"},
      {"empty monitor list", "/api/recording/start", R"({"monitors": []})",
       "Не выбран ни один монитор"},
      {"no such monitor", "/api/recording/start", R"({"monitors": [7]})",
       "Не выбран ни один монитор"},
  };
  for (const Case& c : idle_cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = post(program, c.target, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(boost::json::parse(answer.body), (object{{"error", c.error}}));
  }
  EXPECT_TRUE(rows("SELECT id FROM videos").empty());
  EXPECT_FALSE(fs::exists(marker(workspace())));

  // While idle the storage folder can be chosen: a folder dialog that is cancelled changes nothing.
  const fs::path dialog = workspace().bin() / "zenity";
  write_text(dialog, "#!/bin/sh\nexit 1\n");
  fs::permissions(dialog, fs::perms::owner_all);
  const HttpResponse cancelled = post(program, "/api/storage/select", R"({"provider": "local"})");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(boost::json::parse(cancelled.body), (object{{"cancelled", true}}));

  // A monitor id given as text.
  const object started = start_session(program, R"({"monitors": ["1"]})");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.at("monitors"), boost::json::parse("[1]"));
  EXPECT_EQ(started.at("monitor_layout"), boost::json::parse(R"([{"id": 1, "name": "Монитор 2",
      "x": 0, "y": 0, "width": 640, "height": 360, "source_width": 640, "source_height": 360}])"));
  const Case busy_cases[] = {
      {"second start", "/api/recording/start", R"({"monitors": [0]})", "Запись уже идёт"},
      {"storage folder while recording", "/api/storage/select", R"({"provider": "local"})",
       "Сначала завершите запись"},
      {"storage folder while recording, no JSON body", "/api/storage/select", "",
       "Сначала завершите запись"},
  };
  for (const Case& c : busy_cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = post(program, c.target, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(boost::json::parse(answer.body), (object{{"error", c.error}}));
    const object now = status(program);
    EXPECT_EQ(now.at("active"), true);
    EXPECT_EQ(now.at("video_id"), started.at("video_id"));
  }
  EXPECT_EQ(rows("SELECT id FROM videos").size(), 1u);

  const object stopped = stop_session(program);
  ASSERT_FALSE(stopped.empty());
  const auto facts = probe_video(
      data() / "media" /
      std::string(rows("SELECT stored_name FROM videos")[0].at("stored_name").as_string()));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 640);
  EXPECT_EQ(facts->height, 360);

  // Every refusal is in the error log under its route, as a refusal.
  std::vector<std::pair<std::string, std::string>> logged;
  for (const object& entry : log_entries(workspace())) {
    EXPECT_EQ(entry.at("error_type"), "Refusal");
    logged.emplace_back(entry.at("operation").as_string(), entry.at("message").as_string());
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Case& c : idle_cases) expected.emplace_back(c.target, c.error);
  for (const Case& c : busy_cases) expected.emplace_back(c.target, c.error);
  EXPECT_EQ(logged, expected);
}

TEST_F(ProgramRecording, HorizonIsReadAsAWholeNumberHeldBetween5And3600) {
  Program& program = start_on_display();
  struct Case {
    std::string_view sent;
    int stored;
  };
  const Case cases[] = {{"1", 5},     {"99999", 3600}, {"0", 60},
                        {"90.7", 90}, {"null", 60},    {"\"120\"", 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const object started = start_session(
        program, R"({"monitors": [0], "context_after_sec": )" + std::string(c.sent) + "}");
    ASSERT_FALSE(started.empty());
    const auto settings = rows("SELECT context_after_sec FROM video_settings WHERE video_id = '" +
                               std::string(started.at("video_id").as_string()) + "'");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].at("context_after_sec"), c.stored);
    ASSERT_FALSE(stop_session(program).empty());
  }

  const HttpResponse text =
      post(program, "/api/recording/start", R"({"monitors": [0], "context_after_sec": "soon"})");
  EXPECT_EQ(text.status, 400);
  EXPECT_NE(boost::json::parse(text.body).at("error").as_string(), kGenericFailure)
      << "a refusal, with its own text";
  EXPECT_EQ(log_entries(workspace()).back().at("error_type"), "Refusal");
  EXPECT_EQ(rows("SELECT id FROM videos").size(), std::size(cases));
  EXPECT_EQ(status(program).at("active"), false);
}

TEST_F(ProgramRecording, EncoderRejectingTheFirstVariantRecordsWithTheSecond) {
  install_ffmpeg_wrapper(workspace(), "-tune");
  Program& program = start_on_display();
  const object started = start_session(program, R"({"monitors": [0, 1]})");
  ASSERT_FALSE(started.empty());
  record_for(program, 2);
  const object stopped = stop_session(program);
  ASSERT_FALSE(stopped.empty());
  ASSERT_TRUE(stopped.at("duration").is_number()) << boost::json::serialize(stopped);
  EXPECT_GT(stopped.at("duration").to_number<double>(), 1.5);

  const auto calls = ffmpeg_calls(workspace());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(
      calls[0].find("-c:v libx264 -preset veryfast -crf 19 -tune zerolatency -pix_fmt yuv420p"),
      std::string::npos)
      << calls[0];
  EXPECT_NE(calls[1].find("-c:v libx264 -preset ultrafast -crf 21 -pix_fmt yuv420p"),
            std::string::npos)
      << calls[1];
  EXPECT_EQ(calls[1].find("-tune"), std::string::npos);
}

TEST_F(ProgramRecording, EncoderRejectingBothVariantsFailsTheStartWithItsOwnWords) {
  install_ffmpeg_wrapper(workspace(), "libx264");
  Program& program = start_on_display();
  const HttpResponse answer = post(program, "/api/recording/start", R"({"monitors": [0]})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(boost::json::parse(answer.body), (object{{"error", kGenericFailure}}));
  const auto entries = log_entries(workspace());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("operation"), "/api/recording/start");
  EXPECT_NE(entries[0].at("error_type"), "Refusal");
  const std::string message(entries[0].at("message").as_string());
  EXPECT_EQ(message.rfind("Не удалось запустить запись: ", 0), 0u) << message;
  EXPECT_NE(message.find("test build of ffmpeg: option libx264 is not supported"),
            std::string::npos)
      << message;
  EXPECT_EQ(ffmpeg_calls(workspace()).size(), 2u) << "one launch per encoder variant";

  EXPECT_TRUE(rows("SELECT id FROM videos").empty());
  EXPECT_FALSE(fs::exists(marker(workspace())));
  EXPECT_EQ(status(program).at("active"), false);
}

TEST_F(ProgramRecording, EveryWayOfEndingTheProgramFinalisesARunningSession) {
  for (const std::string_view way : {"POST /api/shutdown", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(way);
    Workspace& space = new_workspace();
    Program& program = start_on_display(&space);
    const object started = start_session(program, R"({"monitors": [0]})");
    ASSERT_FALSE(started.empty());
    record_for(program, 2);
    if (way == "POST /api/shutdown") {
      const HttpResponse answer = post(program, "/api/shutdown");
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(boost::json::parse(answer.body), (object{{"ok", true}}));
      EXPECT_FALSE(fs::exists(marker(space))) << "the answer comes after the stop";
    } else {
      program.signal(way == "SIGTERM" ? SIGTERM : SIGINT);
    }
    const auto ended = program.wait_exit(60s);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_TRUE(ended->exited && ended->code == 0) << describe(*ended);

    EXPECT_FALSE(fs::exists(marker(space)));
    const auto videos = rows(space, "SELECT stored_name, duration, size FROM videos");
    ASSERT_EQ(videos.size(), 1u);
    const fs::path file =
        space.default_data_dir() / "media" / std::string(videos[0].at("stored_name").as_string());
    const auto facts = probe_video(file);
    ASSERT_TRUE(facts) << "unreadable " << file;
    ASSERT_TRUE(videos[0].at("duration").is_number()) << "not finalised";
    EXPECT_NEAR(videos[0].at("duration").to_number<double>(), facts->duration, 0.001);
    EXPECT_GT(facts->duration, 1.5);
    EXPECT_EQ(videos[0].at("size"), static_cast<std::int64_t>(fs::file_size(file)));
  }
}

TEST_F(ProgramRecording, SessionCollectsTheMarketOfBothVenuesAndDescribesItsTradesWithIt) {
  using kavrel::testing::HttpAnswer;
  using kavrel::testing::HttpRequestSeen;
  using kavrel::testing::LocalHttpServer;
  using kavrel::testing::LocalWebSocketServer;
  using kavrel::testing::Transport;
  using kavrel::testing::WebSocketPeer;
  // The futures stream: a book, a quote and a trade of BTCUSDT every 50 ms, stamped with the
  // exchange's clock (UTC), until the program closes the connection.
  LocalWebSocketServer stream(Transport::tls, [](WebSocketPeer& peer) {
    for (int n = 0;; ++n) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
      const std::string time = std::to_string(ms);
      const std::string price = std::to_string(37000 + n % 7);
      const bool sent =
          peer.send(R"({"stream":"btcusdt@depth10@500ms","data":{"e":"depthUpdate","E":)" + time +
                    R"(,"s":"BTCUSDT","b":[[")" + price + R"(","2"]],"a":[[")" + price + R"(.5","1"]]}})") &&
          peer.send(R"({"stream":"btcusdt@bookTicker","data":{"e":"bookTicker","E":)" + time +
                    R"(,"s":"BTCUSDT","b":")" + price + R"(","a":")" + price + R"(.5"}})") &&
          peer.send(R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","E":)" + time + R"(,"s":"BTCUSDT","p":")" +
                    price + R"(","q":"0.01","T":)" + time + R"(,"m":false}})");
      if (!sent) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  LocalHttpServer rest(Transport::tls, [](const HttpRequestSeen&) {
    return HttpAnswer{200, R"({"symbols": [{"symbol": "BTCUSDT", "quoteAsset": "USDT", "filters": [
        {"filterType": "PRICE_FILTER", "tickSize": "0.1"}, {"filterType": "LOT_SIZE", "stepSize": "0.001"}]}]})"};
  });
  LocalHttpServer iss(Transport::tls, [](const HttpRequestSeen&) {
    return HttpAnswer{200, R"({"securities": {"columns": ["SECID", "LOTSIZE", "MINSTEP"], "data": [["SBER", 10, 0.01]]},
        "marketdata": {"columns": ["SECID", "BID", "OFFER", "LAST", "UPDATETIME", "SYSTIME"],
                       "data": [["SBER", 285.1, 285.2, 285.1, "10:00:00", "2024-03-05 10:00:00"]]}})"};
  });
  Workspace& space = workspace();
  space.set_environment("SSL_CERT_FILE", kavrel::testing::TestCertificates::get().ca_file.string());
  space.set_environment("KVR_BINANCE_WS_URL", stream.url());
  space.set_environment("KVR_BINANCE_REST_URL", rest.url());
  space.set_environment("KVR_MOEX_ISS_URL", iss.url());
  Program& program = start_on_display();

  const object started =
      start_session(program, R"({"monitors": [0], "symbols": ["btcusdt"], "moex_symbols": ["sber"]})");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.at("market").at("active"), true);
  EXPECT_EQ(started.at("market").at("symbols"), boost::json::parse(R"(["BTCUSDT"])"));
  EXPECT_EQ(started.at("market").at("moex_symbols"), boost::json::parse(R"(["SBER"])"));
  const std::string id(started.at("video_id").as_string());

  // The status shows both collectors live.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  object market;
  do {
    std::this_thread::sleep_for(200ms);
    market = status(program).at("market").as_object();
  } while ((market.at("connected") != true || market.at("moex_connected") != true ||
            market.at("events").to_number<double>() < 100) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(market.at("connected"), true) << boost::json::serialize(market);
  EXPECT_EQ(market.at("moex_connected"), true) << boost::json::serialize(market);
  EXPECT_GE(market.at("events").to_number<double>(), 100);
  EXPECT_GE(market.at("moex_events").to_number<double>(), 1);
  EXPECT_TRUE(market.at("error").is_null());
  EXPECT_TRUE(market.at("moex_error").is_null());

  // A trade of the last two seconds, inside the session.
  const std::time_t now = static_cast<std::time_t>(iso_seconds(started.at("started_at").as_string())) +
                          static_cast<std::time_t>(status(program).at("elapsed").to_number<double>());
  const std::string csv = "Тикер;Операция;Объём;Цена;Дата\nBTCUSDT;Покупка;0,01;37003;" + csv_time(now - 2) +
                          "\nBTCUSDT;Продажа;0,01;37004;" + csv_time(now) + "\n";
  ASSERT_EQ(post(program, "/api/import", boost::json::serialize(object{{"text", csv}})).status, 200);
  record_for(program, status(program).at("elapsed").to_number<double>() + 1);
  const object stopped = stop_session(program);
  ASSERT_FALSE(stopped.empty());
  const object after = status(program).at("market").as_object();
  EXPECT_EQ(after.at("active"), false);
  EXPECT_EQ(after.at("connected"), false);
  EXPECT_EQ(after.at("moex_connected"), false);

  // Every event is stored under the video's id, and the counters match the rows.
  const auto counts = rows("SELECT session_id, event_type, COUNT(*) AS n FROM market_events "
                           "GROUP BY session_id, event_type ORDER BY event_type");
  std::map<std::string, std::int64_t> by_type;
  for (const object& row : counts) {
    EXPECT_EQ(row.at("session_id"), value(id));
    by_type[std::string(row.at("event_type").as_string())] = row.at("n").as_int64();
  }
  EXPECT_GT(by_type["depth"], 0);
  EXPECT_GT(by_type["trade"], 0);
  EXPECT_EQ(by_type["depth"] + by_type["trade"] + by_type["quote"],
            after.at("events").as_int64() + after.at("moex_events").as_int64());
  const auto profiles = rows("SELECT symbol, venue, board, lot_size, tick_size FROM instrument_profiles ORDER BY symbol");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].at("lot_size"), 0.001);
  EXPECT_EQ(profiles[1].at("board"), "tqbr");

  // The state describes the trade with the market of its seconds.
  const object state = boost::json::parse(get(program, "/api/state").body).as_object();
  ASSERT_EQ(state.at("trades").as_array().size(), 1u);
  const object& layers = state.at("trades").at(0).at("layers").as_object();
  EXPECT_EQ(layers.at("market_data_available"), true) << boost::json::serialize(layers);
  EXPECT_TRUE(layers.at("entry_mid_bps").is_number()) << boost::json::serialize(layers);
  EXPECT_EQ(state.at("recording").at("market").at("events"), after.at("events"));
}

TEST_F(ProgramRecording, KilledProgramsSessionIsRepairedAtTheNextStart) {
  Program& crashed = start_on_display();
  const object started = start_session(crashed, R"({"monitors": [0, 1]})");
  ASSERT_FALSE(started.empty());
  record_for(crashed, 3);
  const value marker_json = boost::json::parse(read_text(marker(workspace())));
  const fs::path file(std::string(marker_json.at("path").as_string()));
  crashed.signal(SIGKILL);
  ASSERT_TRUE(crashed.wait_exit(10s));

  // The recorder finishes its file when the program dies rather than capturing on.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!processes_naming(file).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the recorder outlived the killed program";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(marker(workspace())));
  EXPECT_TRUE(rows("SELECT duration FROM videos")[0].at("duration").is_null());

  start_healthy();
  EXPECT_FALSE(fs::exists(marker(workspace())));
  const auto videos = rows("SELECT id, duration, size FROM videos");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0].at("id"), started.at("video_id"));
  const auto facts = probe_video(file);
  ASSERT_TRUE(facts) << "the cut-off file is unreadable";
  EXPECT_EQ(facts->width, 1280);
  ASSERT_TRUE(videos[0].at("duration").is_number());
  EXPECT_NEAR(videos[0].at("duration").to_number<double>(), facts->duration, 0.001);
  EXPECT_GT(facts->duration, 2.0);
  EXPECT_EQ(videos[0].at("size"), static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_TRUE(log_entries(workspace()).empty());
}

using ProgramRecovery = ProgramRecording;

TEST_F(ProgramRecovery, MarkerWithoutAUsableFileIsClearedAndAMalformedOneIsKeptAndLogged) {
  struct Case {
    std::string_view name;
    std::optional<std::string> file;  // the recording's content; nothing: no file
    bool malformed;
  };
  const Case cases[] = {
      {"empty file", "", false},
      {"missing file", std::nullopt, false},
      {"malformed marker", "fragment", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace& space = new_workspace();
    const fs::path file =
        space.default_data_dir() / "media" / "session-20240305-100000-abcdef12.mp4";
    if (c.file) write_text(file, *c.file);
    {
      fs::create_directories(space.default_data_dir());
      auto db = journal::connect(space.default_data_dir() / "kavrel.sqlite3");
      db.execute(
          "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
          "VALUES ('abcdef1200', 'session-20240305-100000-abcdef12.mp4', "
          "'session-20240305-100000-abcdef12.mp4', '2024-03-05T10:00:00', NULL, 0, "
          "'2024-03-05T10:00:00')");
    }
    const std::string marker_text =
        c.malformed ? "{\"video_id\": \"abcdef1200\", "
                    : boost::json::serialize(object{{"video_id", "abcdef1200"},
                                                    {"started_at", "2024-03-05T10:00:00"},
                                                    {"path", file.string()}});
    write_text(marker(space), marker_text);

    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      Program& program = start_healthy(&space);
      EXPECT_EQ(fs::exists(marker(space)), c.malformed);
      const auto videos = rows(space, "SELECT duration, size FROM videos");
      EXPECT_TRUE(videos[0].at("duration").is_null());
      EXPECT_EQ(videos[0].at("size"), 0);
      const auto entries = log_entries(space);
      if (c.malformed) {
        // Tried again at every start, each time logged.
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(start));
        EXPECT_EQ(entries.back().at("operation"), "recording_recovery");
        EXPECT_EQ(read_text(marker(space)), marker_text);
      } else {
        EXPECT_TRUE(entries.empty());
      }
      EXPECT_EQ(program.stop().code, 0);
    }
  }
}

}  // namespace
}  // namespace kavrel::e2e
