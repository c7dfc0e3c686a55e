// Exports through the program: the clip export and the single-monitor export answered as
// downloads (status, header order, names, the body being the file kept in the clips folder), and
// their 400 answers (malformed dates, refusals, a monitor number that is no integer), none of them
// written to the error log.

#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "journal/database.h"
#include "platform/process.h"
#include "program_fixture.h"

extern char** environ;

namespace kavrel::e2e {
namespace {

using boost::json::object;

constexpr std::string_view kVideoId = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTradeId = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kLayout =
    R"([{"id":0,"name":"Монитор 1","x":0,"y":0,"width":80,"height":48,"source_width":80,)"
    R"("source_height":48},{"id":1,"name":"Монитор 2","x":80,"y":0,"width":48,"height":32,)"
    R"("source_width":48,"source_height":32}])";

// Runs a program to its end; true when it exited with status 0.
bool run(const std::vector<std::string>& arguments) {
  return platform::run_process(arguments).exit_code == 0;
}

class ProgramExport : public ProgramTest {
 protected:
  fs::path data() { return workspace().default_data_dir(); }
  fs::path clips() { return data() / "clips"; }

  // A two-second recording of two monitors (80×48 and 48×32 side by side) with one trade on it,
  // entered on 2024-03-05.
  bool seed() {
    const fs::path video = data() / "media" / (std::string(kVideoId) + ".mp4");
    fs::create_directories(video.parent_path());
    if (!run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "testsrc=size=128x48:rate=20", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264",
              "-preset", "ultrafast", "-y", video.string()})) {
      return false;
    }
    auto db = journal::connect(data() / "kavrel.sqlite3");
    db.execute(
        "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
        "VALUES ('" +
        std::string(kVideoId) + "', 'rec.mp4', '" + std::string(kVideoId) +
        ".mp4', '2024-03-05T10:00:00', 2, 0, '2024-03-05T10:00:02');"
        "INSERT INTO video_settings (video_id, context_after_sec, monitor_layout_json) VALUES ('" +
        std::string(kVideoId) + "', 60, '" + std::string(kLayout) +
        "');"
        "INSERT INTO trades (id, symbol, direction, qty, entry_price, exit_price, entry_at, "
        "exit_at, gross_pnl, fee, net_pnl, source, video_id, video_entry_sec, video_exit_sec, "
        "created_at) VALUES ('" +
        std::string(kTradeId) +
        "', 'SBER', 'LONG', 1, 100, 101, "
        "'2024-03-05T10:00:00', '2024-03-05T10:00:01', 1, 0, 1, 'csv', '" +
        std::string(kVideoId) + "', 0.5, 1, '2024-03-05T10:00:02')");
    return true;
  }

  std::set<std::string> clip_names() {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(clips(), ignored)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  HttpResponse get(Program& program, const std::string& target) {
    return request(port(), "GET", target, {session_cookie(program.token())}, {}, 60s);
  }

  // A download answer: the frame's headers, then Cache-Control, Content-Disposition with the
  // file's name in quotes and Content-Length; the body is that file in the clips folder.
  void expect_download(const HttpResponse& answer, std::string_view cache_control,
                       std::string_view name_shape) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header_names(),
              frame_header_order({"Cache-Control", "Content-Disposition", "Content-Length"}));
    EXPECT_EQ(answer.header("Content-Type"), "video/mp4");
    expect_security_headers(answer);
    EXPECT_EQ(answer.header("Cache-Control"), cache_control);
    const std::string disposition = answer.header("Content-Disposition").value_or("");
    const std::string prefix = "attachment; filename=\"";
    ASSERT_TRUE(disposition.starts_with(prefix) && disposition.ends_with("\"")) << disposition;
    const std::string name =
        disposition.substr(prefix.size(), disposition.size() - prefix.size() - 1);
    EXPECT_TRUE(has_shape(name, name_shape)) << name;
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_TRUE(answer.body == read_text(clips() / name)) << "the body is not the kept file";
    EXPECT_TRUE(answer.body.substr(4, 4) == "ftyp") << "an MP4 file";
  }

  // A 400 JSON answer carrying exactly `error`.
  void expect_refused(const HttpResponse& answer, std::string_view error) {
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.header_names(),
              frame_header_order({"Cache-Control", "Pragma", "Content-Length"}));
    EXPECT_EQ(boost::json::parse(answer.body), (object{{"error", error}}));
  }
};

TEST_F(ProgramExport, ClipExportAnswersTheClipFileAsADownload) {
  Program& program = start_healthy();
  if (!seed()) GTEST_SKIP() << "ffmpeg could not make a test video";

  expect_download(get(program, "/api/clips/export?trade_id=" + std::string(kTradeId) + "&pre=0"),
                  "no-store", "trade-fedcba98-########-######.mp4");
  // Both ends of a period are dates of entry, the period's one day included.
  expect_download(get(program, "/api/clips/export?from=2024-03-05&to=2024-03-05&pre="), "no-store",
                  "trades-2024-03-05-2024-03-05-########-######.mp4");
  for (const auto& name : clip_names()) EXPECT_FALSE(name.starts_with("kvr-clips-")) << name;
  EXPECT_FALSE(fs::exists(workspace().error_log()));
}

TEST_F(ProgramExport, ClipExportAnswers400ForMalformedDatesAndForEveryErrorOfTheExport) {
  Program& program = start_healthy();
  if (!seed()) GTEST_SKIP() << "ffmpeg could not make a test video";

  const std::string_view kDateForm = "Дата должна быть в формате ГГГГ-ММ-ДД";
  const std::string_view kNoTrades = "В выбранном периоде нет сделок с видео";
  struct Case {
    std::string_view query;
    std::string_view error;
  };
  const Case cases[] = {
      {"?from=2024-1-5", kDateForm},
      {"?to=2024-03-5", kDateForm},
      {"?from=20240305", kDateForm},
      {"?from=2024/03/05", kDateForm},
      {"?to=2024-03-05T10", kDateForm},
      {"?from=%D0%B2%D1%87%D0%B5%D1%80%D0%B0", kDateForm},
      {"?from=bad&from=2024-03-05", kDateForm},  // the first value counts
      {"?from=2023-01-01&to=2023-01-31", kNoTrades},
      {"?from=&to=2023-01-01", kNoTrades},  // an empty value is no value
      {"?trade_id=nobody", kNoTrades},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    expect_refused(get(program, "/api/clips/export" + std::string(c.query)), c.error);
  }

  // A failure reaches the page with its own message as well.
  const HttpResponse bad_pre = get(program, "/api/clips/export?pre=abc");
  EXPECT_EQ(bad_pre.status, 400);
  const auto body = boost::json::parse(bad_pre.body).as_object();
  ASSERT_TRUE(body.contains("error"));
  EXPECT_NE(body.at("error").as_string(), "Операция не выполнена. Подробности сохранены локально.");

  EXPECT_TRUE(clip_names().empty()) << "nothing was exported";
  EXPECT_FALSE(fs::exists(workspace().error_log())) << "these answers are not logged";
}

TEST_F(ProgramExport, MonitorExportAnswersTheMonitorAsADownloadOr400) {
  Program& program = start_healthy();
  if (!seed()) GTEST_SKIP() << "ffmpeg could not make a test video";
  const std::string base = "/api/videos/" + std::string(kVideoId) + "/monitor/";

  expect_download(get(program, base + "1"), "private, no-store", "session-01234567-monitor-2.mp4");
  // A trailing slash does not move the segments.
  expect_download(get(program, base + "0/"), "private, no-store", "session-01234567-monitor-1.mp4");

  const std::string_view kNotInteger = "Номер монитора должен быть целым числом";
  struct Case {
    std::string target;
    std::string_view error;
  };
  const Case cases[] = {
      {base + "x", kNotInteger},
      {base + "1.5", kNotInteger},
      {base, kNotInteger},
      {base + "99999999999999999999", kNotInteger},
      {base + "2", "Для этой старой записи нет схемы отдельных мониторов"},
      {"/api/videos/unknown/monitor/0", "Запись не найдена"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    expect_refused(get(program, c.target), c.error);
  }
  fs::remove(data() / "media" / (std::string(kVideoId) + ".mp4"));
  fs::remove(clips() / "session-01234567-monitor-2.mp4");
  expect_refused(get(program, base + "1"), "Файл записи не найден");
  EXPECT_FALSE(fs::exists(workspace().error_log()));
}

}  // namespace
}  // namespace kavrel::e2e
