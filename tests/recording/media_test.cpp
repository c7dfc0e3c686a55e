// Covered, with the real FFmpeg on tiny videos made here:
// - snapshot positions (entry near the start, exit near the end, no duration, clamps);
// - snapshots of a trade: images and rows, the 1600-pixel limit, reuse without FFmpeg while the
//   offsets follow a relink, a failing kind left out, trades without a usable video, no FFmpeg;
// - snapshots of many trades over a pool of threads: the same rows and images as one by one;
// - the single-monitor export: crop size, its cache by modification time, refusals, FFmpeg errors;
// - clip exports: start, length and part numbering, the concat list in a folder with an
//   apostrophe, the working folder removed on success and failure, names, periods and refusals.
#include "recording/media.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/path_override.h"
#include "../support/temp_folder.h"
#include "common/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recording/probe.h"

namespace kavrel::recording {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using namespace std::chrono_literals;
using kavrel::testing::read_text;
using kavrel::testing::TempFolder;
using kavrel::testing::write_text;

// Being a string_view, it makes EXPECT_EQ against the character pointer from what() compare the
// text and not the addresses.
constexpr std::string_view kFfmpegMissingText =
    "FFmpeg не найден. Установите Gyan.FFmpeg.Essentials через winget";

// Both programs are needed: ffmpeg makes the test videos, ffprobe measures the results. The
// fixture asks this twice, before making the shared videos and before each test.
bool has_tools() {
  return platform::find_on_path("ffmpeg").has_value() &&
         platform::find_on_path("ffprobe").has_value();
}

// True when `text` has the form of `shape`: "#" stands for a digit, anything else for itself.
bool has_shape(std::string_view text, std::string_view shape) {
  // Equal lengths are checked first, so the loop can index both texts with the same position.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A "#" in the shape accepts only the ASCII digits, so "2024-03" fits "####-##" while "2024-3"
    // already fails on its length.
    if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// The form expected of snapshot ids: exactly 32 characters, lower-case hexadecimal, no dashes.
bool is_hex_id(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Makes a silent test picture video at 20 frames a second, so frames are 0.05 seconds apart and
// the last frame of the 8-second video begins at 7.95. Both dimensions must be even, because
// yuv420p stores colour at half the width and height.
void make_video(const fs::path& file, std::string_view size, int seconds) {
  const auto made = platform::run_process(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc=size=" + std::string(size) + ":rate=20", "-t", std::to_string(seconds), "-pix_fmt",
       "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-y", file.string()},
      60s);
  // A fatal assertion leaves only this helper; the caller goes on, with the failure recorded.
  ASSERT_EQ(made.exit_code, 0) << "could not make " << file;
}

// "WIDTHxHEIGHT" of the first video stream (a JPEG image counts as one).
std::string pixel_size(const fs::path& file) {
  // The csv options drop the section name and use "x" as the separator, which yields text such as
  // "64x48". The line end is cut off below so that it can be compared directly.
  const auto run =
      platform::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0:s=x", file.string()},
                            30s);
  std::string size = run.output;
  while (!size.empty() && (size.back() == '\n' || size.back() == '\r')) size.pop_back();
  return size;
}

using kavrel::testing::PathOverride;

// PATH naming only an empty folder, so that no FFmpeg is found.
PathOverride without_ffmpeg(const fs::path& folder) {
  // The caller must keep the returned object in a named variable: the override lasts as long as
  // that object, and tests use a block to get the real PATH back afterwards.
  fs::create_directories(folder);
  return PathOverride(folder.string());
}

// A data folder with its journal: the media folders, the database and rows to seed it with.
class Store {
 public:
  // The comma expression creates the data folder before the database inside it is opened. The
  // snapshot and clip folders are not made here, so the tests also cover a data folder that does
  // not have them yet.
  Store(const fs::path& root, const fs::path& data)
      : folders_{root, data / "media", data / "snapshots", data / "clips", data / "kavrel.sqlite3"},
        db_((fs::create_directories(data), journal::connect(folders_.db))) {
    fs::create_directories(folders_.media);
  }

  const MediaFolders& folders() const { return folders_; }
  journal::Connection& db() { return db_; }

  // A videos row; the file is the shared test video copied in, unless `file` is false.
  void add_video(const std::string& id, const fs::path& source, std::optional<double> duration,
                 bool file = true, std::optional<std::string> layout = std::nullopt,
                 std::optional<int> context_after = std::nullopt) {
    // The stored name follows from the id, which lets tests reach the file as id + ".mp4" in the
    // media folder. An id can be used once per store, since copying onto an existing file throws.
    const std::string stored_name = id + ".mp4";
    if (file) fs::copy_file(source, folders_.media / stored_name);
    // The same text is bound as filename and stored_name, and each video gets the same start time.
    // That does not matter here, as positions come from the seconds stored with the trade.
    auto insert = db_.prepare(
        "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
        "VALUES (?1, ?2, ?2, '2024-03-05T10:00:00', ?3, 0, '2024-03-05T11:00:00')");
    insert.bind(1, id);
    insert.bind(2, stored_name);
    insert.bind(3, duration);
    insert.run();
    // A settings row is written only when a layout or a follow-up time is given, so other videos
    // exercise the case without settings. A layout given alone comes with 60 seconds of follow-up;
    // a follow-up time given alone leaves the layout NULL.
    if (layout || context_after) {
      auto settings = db_.prepare(
          "INSERT INTO video_settings (video_id, context_after_sec, monitor_layout_json) "
          "VALUES (?1, ?2, ?3)");
      settings.bind(1, id);
      settings.bind(2, context_after.value_or(60));
      settings.bind(3, layout);
      settings.run();
    }
  }

  // The entry time is stored as the exit time as well. What the snapshots and clips use are the
  // two positions in seconds, either of which may be NULL; entry_at matters for the order and the
  // period of clip exports.
  void add_trade(const std::string& id, std::optional<std::string> video_id,
                 const std::string& entry_at, std::optional<double> entry_sec,
                 std::optional<double> exit_sec) {
    auto insert = db_.prepare(
        "INSERT INTO trades (id, symbol, direction, qty, entry_price, exit_price, entry_at, "
        "exit_at, gross_pnl, fee, net_pnl, source, video_id, video_entry_sec, video_exit_sec, "
        "created_at) VALUES (?1, 'SBER', 'LONG', 1, 100, 101, ?2, ?2, 1, 0, 1, 'csv', ?3, ?4, ?5, "
        "'2024-03-05T12:00:00')");
    insert.bind(1, id);
    insert.bind(2, entry_at);
    insert.bind(3, video_id);
    insert.bind(4, entry_sec);
    insert.bind(5, exit_sec);
    insert.run();
  }

  // Returns the row as it is at this moment. After an UPDATE it has to be read again, since an
  // object fetched earlier still holds the old positions.
  object trade(const std::string& id) {
    auto select = db_.prepare("SELECT * FROM trades WHERE id = ?1");
    select.bind(1, id);
    EXPECT_TRUE(select.step()) << id;
    return select.row_object();
  }

  // Rows come in the order of the statement, so a comparison of two results needs an ORDER BY in
  // the SQL.
  std::vector<object> rows(std::string_view sql) {
    auto select = db_.prepare(sql);
    std::vector<object> found;
    while (select.step()) found.push_back(select.row_object());
    return found;
  }

  // Names in the snapshot folder with their bytes.
  std::map<std::string, std::string> snapshot_files() const {
    // Keyed by name, so the folders of two stores can be compared whatever order the directory
    // listing has. The error_code form turns a missing folder into an empty result where the other
    // form would throw.
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folders_.snapshots, ignored)) {
      files[entry.path().filename().string()] = read_text(entry.path());
    }
    return files;
  }

  // Lists folders as well as files, so a working folder left behind by an export shows up here. A
  // missing clip folder gives an empty set.
  std::set<std::string> clip_names() const {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folders_.clips, ignored)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  // Must stay declared ahead of db_: members are initialised in this order, and db_ is opened from
  // folders_.db.
  MediaFolders folders_;
  journal::Connection db_;
};

// The videos every test shares, made once.
class MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the tools sources_ stays null. SetUp then skips each test, so source() never
    // dereferences it.
    if (!has_tools()) return;
    sources_ = new TempFolder;
    // The sizes carry the cases: 1700 pixels is wider than the 1600 limit for snapshots, and 128
    // is the width of two monitors of 80 and 48 side by side.
    make_video(*sources_ / "eight-seconds.mp4", "64x48", 8);
    make_video(*sources_ / "wide.mp4", "1700x64", 1);
    make_video(*sources_ / "two-monitors.mp4", "128x48", 2);
  }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running.
    if (!has_tools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed on PATH";
  }

  static fs::path source(std::string_view name) { return *sources_ / name; }

  fs::path root() const { return temp_ / "app"; }
  // Created on first use. Tests that need two data folders, or one with a special name, build
  // their own Store and leave this one alone.
  Store& store() {
    if (!store_) store_ = std::make_unique<Store>(root(), temp_ / "data");
    return *store_;
  }

  // Puts a tools/ffmpeg into the application folder that writes every argument of every run to
  // a log (runs separated by "----"), copies each concat list it is given, and runs the real one.
  void log_ffmpeg_runs() {
    // The real program is located first and written into the script by its full path. The script
    // is picked up because tools/ffmpeg in the application folder comes before PATH, so a Store
    // must use the same root() for its runs to be logged.
    const std::string real = platform::find_on_path("ffmpeg")->string();
    const fs::path wrapper = root() / "tools" / "ffmpeg";
    // The concat list is copied during the run because the export removes its working folder
    // afterwards. exec hands over to the real program, so its exit code reaches the caller
    // unchanged. The log paths stand in single quotes, so root() must not contain an apostrophe;
    // the test with such a name puts it in the data folder only, which reaches the script as an
    // argument.
    write_text(wrapper,
               "#!/bin/sh\n"
               "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done >> '" +
                   (root() / "ffmpeg.log").string() +
                   "'\n"
                   "printf '%s\\n' '----' >> '" +
                   (root() / "ffmpeg.log").string() +
                   "'\n"
                   "for argument in \"$@\"; do case \"$argument\" in *concat.txt) cp "
                   "\"$argument\" '" +
                   (root() / "concat-copy.txt").string() +
                   "';; esac; done\n"
                   "exec '" +
                   real + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  // The argument lists of the runs logged so far.
  std::vector<std::vector<std::string>> ffmpeg_runs() const {
    // Starts with one open list. Each "----" closes the current run and opens the next, so one
    // empty list is left at the end and is dropped below. Two logged runs give three lists and
    // then two; an empty log gives none.
    std::vector<std::vector<std::string>> runs(1);
    const std::string log = read_text(root() / "ffmpeg.log");
    std::size_t at = 0;
    while (at < log.size()) {
      const std::size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      // A last line without a line end finishes the loop by moving to the end of the text.
      at = end == std::string::npos ? log.size() : end + 1;
      if (line == "----") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }

  // Declared before store_, so it is destroyed after it: the database connection is closed before
  // its folder goes away.
  TempFolder temp_;
  std::unique_ptr<Store> store_;
  static inline TempFolder* sources_ = nullptr;
};

// The value after `flag` in an argument list.
std::string argument_after(const std::vector<std::string>& arguments, std::string_view flag) {
  // Stops one short of the end, so a flag in last place has no value and gives "". The first
  // occurrence wins.
  for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
    if (arguments[index] == flag) return arguments[index + 1];
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Positions

TEST(SnapshotPositions, KeepEveryImageInsideTheVideo) {
  // The inputs of one call and the five positions expected from it, in the order of the kinds
  // listed below.
  struct Case {
    std::string_view name;
    std::optional<double> entry, exit, duration;
    int horizon;
    double expected[5];
  };
  // The rule behind the numbers: 15 seconds before the entry, the entry, the exit, 15 seconds
  // after the exit, and the exit plus the horizon. Entry 10, exit 20 and horizon 60 give -5,
  // raised to 0, then 10, 20, 35 and 80. The last two are held 0.05 seconds before the end, so in
  // a 600-second video an exit at 595 gives 599.95 twice. Without a duration the end is 20 + 15 =
  // 35, hence 34.95. The horizon is held between 5 and 3600.
  const Case cases[] = {
      {"entered 10 s in: before_entry at 0", 10, 20, 600, 60, {0, 10, 20, 35, 80}},
      {"closed 5 s before the end", 500, 595, 600, 60, {485, 500, 595, 599.95, 599.95}},
      {"no duration: exit + 15 counts as the end",
       10,
       20,
       std::nullopt,
       60,
       {0, 10, 20, 34.95, 34.95}},
      {"zero duration is no duration", 10, 20, 0, 60, {0, 10, 20, 34.95, 34.95}},
      {"nothing linked", std::nullopt, std::nullopt, std::nullopt, 60, {0, 0, 0, 14.95, 14.95}},
      {"a zero exit is the entry", 30, 0, 600, 60, {15, 30, 30, 45, 90}},
      {"an exit before the entry is the entry", 30, 20, 600, 60, {15, 30, 30, 45, 90}},
      {"a negative entry is 0", -3, 4, 600, 60, {0, 0, 4, 19, 64}},
      {"the exit itself is not clamped", 590, 700, 600, 60, {575, 590, 700, 599.95, 599.95}},
      {"horizon at least 5", 30, 40, 600, 1, {15, 30, 40, 55, 45}},
      {"horizon at most 3600", 30, 40, 99999, 99999, {15, 30, 40, 55, 3640}},
      {"a video shorter than 0.05 s", 0, 0, 0.01, 60, {0, 0, 0, 0, 0}},
  };
  const char* kinds[] = {"before_entry", "entry", "exit", "after_exit", "follow_up"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto positions = snapshot_positions(c.entry, c.exit, c.duration, c.horizon);
    ASSERT_EQ(positions.size(), 5u);
    for (int index = 0; index < 5; ++index) {
      EXPECT_EQ(positions[index].kind, kinds[index]);
      // A tolerance is needed because values such as 600 - 0.05 have no exact binary form.
      EXPECT_NEAR(positions[index].position, c.expected[index], 1e-9) << kinds[index];
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Snapshots of one trade

TEST_F(MediaTest, SnapshotsMakeFiveImagesAndTheirRows) {
  Store& s = store();
  // The video is 8 seconds long and has a follow-up of 30. The entry at 3 puts before_entry at 0,
  // while 5 + 15 and 5 + 30 both pass the end and are held at 7.95. Two kinds at the same position
  // still get an image and a row each.
  s.add_video("v1", source("eight-seconds.mp4"), 8, true, std::nullopt, 30);
  s.add_trade("t1", "v1", "2024-03-05T10:00:03", 3, 5);

  const auto descriptors = ensure_trade_snapshots(s.folders(), s.db(), s.trade("t1"));
  const auto rows = s.rows("SELECT * FROM trade_artifacts");
  ASSERT_EQ(descriptors.size(), 5u);
  ASSERT_EQ(rows.size(), 5u);
  struct Expected {
    std::string kind;
    double offset;
  };
  const Expected expected[] = {
      {"before_entry", 0}, {"entry", 3}, {"exit", 5}, {"after_exit", 7.95}, {"follow_up", 7.95}};
  for (std::size_t index = 0; index < 5; ++index) {
    const Expected& want = expected[index];
    SCOPED_TRACE(want.kind);
    const object& descriptor = descriptors[index].as_object();
    const std::string id(descriptor.at("id").as_string());
    EXPECT_TRUE(is_hex_id(id)) << id;
    // The whole object is compared, so an additional or missing field fails too. The id is taken
    // from the result, since it is new on each run; only its form and its use in the url can be
    // checked.
    EXPECT_EQ(descriptor, (object{{"id", id},
                                  {"kind", want.kind},
                                  {"offset_sec", want.offset},
                                  {"url", "/snapshot/" + id}}));
    // The rows were read without an order, so each is looked up by kind; the descriptors, in
    // contrast, must come in the fixed order.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const object& r) {
      return r.at("kind").as_string() == want.kind;
    });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->at("id").as_string(), id);
    EXPECT_EQ(row->at("trade_id").as_string(), "t1");
    EXPECT_EQ(row->at("offset_sec").to_number<double>(), want.offset);
    EXPECT_EQ(row->at("stored_name").as_string(), "t1-" + want.kind + ".jpg");
    // The first 19 characters are the date and time to the second; whatever follows them is not
    // checked.
    EXPECT_TRUE(has_shape(std::string(row->at("created_at").as_string()).substr(0, 19),
                          "####-##-##T##:##:##"));
    const std::string image = read_text(s.folders().snapshots / ("t1-" + want.kind + ".jpg"));
    // FF D8 are the two bytes every JPEG begins with.
    EXPECT_TRUE(image.starts_with("\xFF\xD8")) << "a JPEG";
    EXPECT_EQ(pixel_size(s.folders().snapshots / ("t1-" + want.kind + ".jpg")), "64x48");
  }

  // Wider than 1600 pixels: scaled down to 1600, the height kept in proportion and even.
  s.add_video("wide", source("wide.mp4"), 1);
  s.add_trade("t2", "wide", "2024-03-05T10:00:00", 0.2, 0.4);
  EXPECT_EQ(ensure_trade_snapshots(s.folders(), s.db(), s.trade("t2")).size(), 5u);
  // 64 x 1600 / 1700 is about 60.2, which becomes the even height 60.
  EXPECT_EQ(pixel_size(s.folders().snapshots / "t2-entry.jpg"), "1600x60");
}

TEST_F(MediaTest, SnapshotsThatExistAreNeverMadeAgainButTheirOffsetsFollowARelink) {
  Store& s = store();
  s.add_video("v1", source("eight-seconds.mp4"), 8);
  s.add_trade("t1", "v1", "2024-03-05T10:00:03", 3, 5);
  const auto first = ensure_trade_snapshots(s.folders(), s.db(), s.trade("t1"));
  ASSERT_EQ(first.size(), 5u);
  // offset_sec is left out of this query on purpose of the comparison below: ids and creation
  // times must survive the relink, the offsets must not.
  const auto rows_before = s.rows("SELECT id, kind, created_at FROM trade_artifacts ORDER BY kind");
  std::map<std::string, fs::file_time_type> times;
  for (const auto& entry : fs::directory_iterator(s.folders().snapshots)) {
    times[entry.path().filename().string()] = fs::last_write_time(entry.path());
  }

  // Relinked by a second; no FFmpeg anywhere, and none is needed.
  s.db().execute("UPDATE trades SET video_entry_sec = 4, video_exit_sec = 6 WHERE id = 't1'");
  {
    // The override ends with this block, so later calls can find FFmpeg again. That the call
    // succeeds here shows that FFmpeg is not even looked for when all five images exist.
    const PathOverride no_ffmpeg = without_ffmpeg(temp_ / "empty-bin");
    const auto again = ensure_trade_snapshots(s.folders(), s.db(), s.trade("t1"));
    ASSERT_EQ(again.size(), 5u);
    for (std::size_t index = 0; index < 5; ++index) {
      EXPECT_EQ(again[index].at("id"), first[index].at("id"));
    }
    // Index 1 is the entry and index 2 the exit. The new offsets are reported although the images
    // still show the old moments.
    EXPECT_EQ(again[1].at("offset_sec").to_number<double>(), 4);
    EXPECT_EQ(again[2].at("offset_sec").to_number<double>(), 6);
  }
  EXPECT_EQ(s.rows("SELECT id, kind, created_at FROM trade_artifacts ORDER BY kind"), rows_before);
  EXPECT_EQ(s.rows("SELECT offset_sec FROM trade_artifacts WHERE kind = 'entry'")
                .front()
                .at("offset_sec")
                .to_number<double>(),
            4);
  for (const auto& [name, time] : times) {
    EXPECT_EQ(fs::last_write_time(s.folders().snapshots / name), time) << name << " was made again";
  }

  // A lost image is made again, under its row's id; without FFmpeg the whole run fails first.
  fs::remove(s.folders().snapshots / "t1-entry.jpg");
  {
    const PathOverride no_ffmpeg = without_ffmpeg(temp_ / "empty-bin");
    try {
      ensure_trade_snapshots(s.folders(), s.db(), s.trade("t1"));
      ADD_FAILURE() << "no failure without FFmpeg";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.what(), kFfmpegMissingText);
    }
  }
  const auto remade = ensure_trade_snapshots(s.folders(), s.db(), s.trade("t1"));
  EXPECT_EQ(remade[1].at("id"), first[1].at("id"));
  EXPECT_TRUE(fs::is_regular_file(s.folders().snapshots / "t1-entry.jpg"));
}

TEST_F(MediaTest, AFailingKindIsLeftOutAndTriedAgainOnTheNextRun) {
  Store& s = store();
  s.add_video("v1", source("eight-seconds.mp4"), 8);
  s.add_trade("t1", "v1", "2024-03-05T10:00:03", 3, 5);
  // FFmpeg cannot write an image where a folder stands.
  fs::create_directories(s.folders().snapshots / "t1-exit.jpg");
  const auto some = ensure_trade_snapshots(s.folders(), s.db(), s.trade("t1"));
  std::vector<std::string> kinds;
  // The remaining kinds keep their order, with a gap where the failing one would stand.
  for (const auto& descriptor : some) kinds.emplace_back(descriptor.at("kind").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"before_entry", "entry", "after_exit", "follow_up"}));
  // No row is written for an image that could not be made, so the database does not point to a
  // missing file.
  EXPECT_TRUE(s.rows("SELECT id FROM trade_artifacts WHERE kind = 'exit'").empty());

  // fs::remove deletes a folder only when it is empty, which it is, as nothing could be written in
  // its place.
  fs::remove(s.folders().snapshots / "t1-exit.jpg");
  EXPECT_EQ(ensure_trade_snapshots(s.folders(), s.db(), s.trade("t1")).size(), 5u);
}

TEST_F(MediaTest, TradesWithoutAUsableVideoGetNoSnapshots) {
  Store& s = store();
  // Three ways to have no usable video: no id on the trade, an id without a videos row, and a row
  // whose file is missing. Each gives an empty result and not an exception.
  s.add_video("gone", source("eight-seconds.mp4"), 8, /*file=*/false);
  s.add_trade("no-video", std::nullopt, "2024-03-05T10:00:00", 1, 2);
  s.add_trade("unknown-video", "nowhere", "2024-03-05T10:00:00", 1, 2);
  s.add_trade("file-gone", "gone", "2024-03-05T10:00:00", 1, 2);
  for (const std::string id : {"no-video", "unknown-video", "file-gone"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(ensure_trade_snapshots(s.folders(), s.db(), s.trade(id)).empty());
  }
  EXPECT_TRUE(s.rows("SELECT id FROM trade_artifacts").empty());
}

// ---------------------------------------------------------------------------------------------
// Snapshots of many trades

TEST_F(MediaTest, ManyTradesOverAPoolOfThreadsGiveTheSameRowsAndImagesAsOneByOne) {
  // Two separate data folders under the same application folder are seeded alike, so any
  // difference afterwards comes from the way the snapshots were made.
  Store one_by_one(root(), temp_ / "sequential");
  Store pooled(root(), temp_ / "pooled");
  std::vector<std::string> ids;
  for (Store* s : {&one_by_one, &pooled}) {
    s->add_video("v1", source("eight-seconds.mp4"), 8);
    s->add_video("v2", source("wide.mp4"), 1, true, std::nullopt, 5);
    for (int index = 0; index < 7; ++index) {
      const std::string id = "t" + std::to_string(index);
      // Trades 2 and 5 use the one-second wide video, with entries at 0.2 and 0.5; the others use
      // the long one, up to an entry at 1.8 and an exit at 2.9. Scaled and unscaled images are
      // thus mixed in the same pool.
      const bool wide = index % 3 == 2;
      const double entry = wide ? 0.1 * index : 0.3 * index;
      s->add_trade(id, wide ? "v2" : "v1", "2024-03-05T10:00:0" + std::to_string(index), entry,
                   entry + (wide ? 0.3 : 1.1));
    }
    s->add_trade("no-video", std::nullopt, "2024-03-05T11:00:00", 1, 2);
    // One image exists already: both ways keep it as it is.
    write_text(s->folders().snapshots / "t0-entry.jpg", "made before");
  }

  std::vector<object> trades;
  for (const std::string id : {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "no-video"}) {
    // The objects read from the first store are also given to the second one. This works because
    // both stores hold the same trades with the same video ids.
    trades.push_back(one_by_one.trade(id));
    EXPECT_NO_THROW(ensure_trade_snapshots(one_by_one.folders(), one_by_one.db(), trades.back()));
  }
  trades.push_back(trades[3]);  // a trade given twice is done once
  ensure_snapshots_of_trades(pooled.folders(), pooled.db(), trades, 4);

  // id and created_at are left out, since they differ between the two stores by nature. The order
  // makes the results comparable even though the threads may finish in any order.
  constexpr std::string_view kRows =
      "SELECT trade_id, kind, offset_sec, stored_name FROM trade_artifacts ORDER BY trade_id, kind";
  EXPECT_EQ(pooled.rows(kRows), one_by_one.rows(kRows));
  // Seven trades with five kinds each make 35; the trade without a video adds nothing, and neither
  // does the repeated one.
  EXPECT_EQ(pooled.rows(kRows).size(), 35u);
  const auto files = pooled.snapshot_files();
  EXPECT_EQ(files.size(), 35u);
  // Compares the images byte for byte. EXPECT_TRUE is used with a comparison, so a mismatch does
  // not print the binary content.
  EXPECT_TRUE(files == one_by_one.snapshot_files()) << "the images differ";
  EXPECT_EQ(files.at("t0-entry.jpg"), "made before");

  // A set drops duplicates, so 35 entries prove that no id was given out twice among the threads.
  std::set<std::string> row_ids;
  for (const auto& row : pooled.rows("SELECT id FROM trade_artifacts")) {
    row_ids.insert(std::string(row.at("id").as_string()));
  }
  EXPECT_EQ(row_ids.size(), 35u);

  // Run again with nothing left to make: no FFmpeg needed, nothing changes.
  const PathOverride no_ffmpeg = without_ffmpeg(temp_ / "empty-bin");
  // All columns are compared this time: within one store the ids and creation times must not
  // change either.
  const auto before = pooled.rows("SELECT * FROM trade_artifacts ORDER BY id");
  ensure_snapshots_of_trades(pooled.folders(), pooled.db(), trades, 4);
  EXPECT_EQ(pooled.rows("SELECT * FROM trade_artifacts ORDER BY id"), before);
}

TEST_F(MediaTest, ManyTradesWithoutFfmpegFailBeforeWritingAnything) {
  Store& s = store();
  s.add_video("v1", source("eight-seconds.mp4"), 8);
  s.add_trade("t1", "v1", "2024-03-05T10:00:03", 3, 5);
  // Stays in force to the end of the test, because the only call that matters is the failing one.
  const PathOverride no_ffmpeg = without_ffmpeg(temp_ / "empty-bin");
  try {
    ensure_snapshots_of_trades(s.folders(), s.db(), {s.trade("t1")}, 4);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.what(), kFfmpegMissingText);
  }
  EXPECT_TRUE(s.rows("SELECT id FROM trade_artifacts").empty());
}

// ---------------------------------------------------------------------------------------------
// One monitor

constexpr std::string_view kTwoMonitorLayout =
    R"([{"id":0,"name":"Монитор 1","x":0,"y":0,"width":80,"height":48,"source_width":80,)"
    R"("source_height":48},{"id":1,"name":"Монитор 2","x":80,"y":0,"width":48,"height":32,)"
    R"("source_width":48,"source_height":32}])";

// Monitor ids start at 0, but the file name counts from 1, so monitor 1 gives "monitor-2". The
// name also takes the first eight characters of the video id.
TEST_F(MediaTest, MonitorExportCutsTheMonitorOutOnceUntilTheRecordingChanges) {
  // The wrapper must be in place before the first export, or that run would be missing from the
  // counts below.
  log_ffmpeg_runs();
  Store& s = store();
  const std::string id = "0123456789abcdef0123456789abcdef";
  s.add_video(id, source("two-monitors.mp4"), 2, true, std::string(kTwoMonitorLayout));

  const fs::path exported = export_monitor_video(s.folders(), id, 1);
  EXPECT_EQ(exported, s.folders().clips / "session-01234567-monitor-2.mp4");
  EXPECT_EQ(pixel_size(exported), "48x32");
  ASSERT_EQ(ffmpeg_runs().size(), 1u);
  // The crop is width, height, x and y, taken from the layout entry with id 1.
  EXPECT_EQ(argument_after(ffmpeg_runs()[0], "-vf"), "crop=48:32:80:0");
  // Kept to show that the second call leaves the file as it is, and as the reference for the newer
  // recording below.
  const auto made_at = fs::last_write_time(exported);

  EXPECT_EQ(export_monitor_video(s.folders(), id, 1), exported);
  EXPECT_EQ(ffmpeg_runs().size(), 1u) << "the cached export is handed out";
  EXPECT_EQ(fs::last_write_time(exported), made_at);

  // A recording written after the export (one still being recorded, say) is exported anew.
  fs::last_write_time(s.folders().media / (id + ".mp4"), made_at + 10s);
  EXPECT_EQ(export_monitor_video(s.folders(), id, 1), exported);
  // The path is the same as before, so only the number of runs shows that the export was made
  // again.
  EXPECT_EQ(ffmpeg_runs().size(), 2u);

  // The other monitor has a file of its own, so the existing export of monitor 1 is not handed out
  // for it.
  EXPECT_EQ(pixel_size(export_monitor_video(s.folders(), id, 0)), "80x48");
}

TEST_F(MediaTest, MonitorExportRefusals) {
  Store& s = store();
  // The layout is valid but holds only id 0, so asking for monitor 1 finds no entry. The malformed
  // and no-ids videos end in the same refusal: stored text that cannot be used must not surface as
  // a parsing error.
  s.add_video("only-0", source("two-monitors.mp4"), 2, true,
              R"([{"id":0,"x":0,"y":0,"width":80,"height":48}])");
  s.add_video("no-settings", source("two-monitors.mp4"), 2);
  s.add_video("malformed", source("two-monitors.mp4"), 2, true, "[{\"id\":1,");
  s.add_video("empty", source("two-monitors.mp4"), 2, true, "");
  s.add_video("no-ids", source("two-monitors.mp4"), 2, true, R"([{"x":0}])");
  // This one has a complete layout, so the missing file is the only thing left to refuse.
  s.add_video("file-gone", source("two-monitors.mp4"), 2, false, std::string(kTwoMonitorLayout));
  struct Case {
    std::string video_id;
    std::int64_t monitor;
    std::string_view refusal;
  };
  const std::string_view kNoLayout = "Для этой старой записи нет схемы отдельных мониторов";
  const Case cases[] = {
      {"unknown", 0, "Запись не найдена"},
      {"only-0", 1, kNoLayout},
      {"no-settings", 0, kNoLayout},
      {"malformed", 1, kNoLayout},
      {"empty", 0, kNoLayout},
      {"no-ids", 0, kNoLayout},
      {"file-gone", 0, "Файл записи не найден"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video_id);
    try {
      export_monitor_video(s.folders(), c.video_id, c.monitor);
      ADD_FAILURE() << "no refusal";
    } catch (const Refusal& refusal) {
      EXPECT_EQ(refusal.what(), c.refusal);
    }
  }
  EXPECT_FALSE(fs::exists(s.folders().clips / "session-file-go-monitor-1.mp4"));

  // A recording FFmpeg cannot read fails the export (a failure, not a refusal).
  s.add_video("broken", source("two-monitors.mp4"), 2, true, std::string(kTwoMonitorLayout));
  // Overwrites the copied video after its row was added, so the row, the layout and the file are
  // all present and only FFmpeg can fail.
  write_text(s.folders().media / "broken.mp4", "not a video");
  EXPECT_THROW(export_monitor_video(s.folders(), "broken", 0), ProcessError);
}

// ---------------------------------------------------------------------------------------------
// Clips

TEST(ConcatLine, QuotesThePathAndEscapesApostrophes) {
  // Inside single quotes an apostrophe cannot be written directly, so each one becomes '\'': close
  // the quote, add an escaped apostrophe, open it again.
  EXPECT_EQ(concat_line("clips/kvr-clips-a1/00000.mp4"), "file 'clips/kvr-clips-a1/00000.mp4'");
  EXPECT_EQ(concat_line("o'neil/Trader's data/clips/00002.mp4"),
            R"(file 'o'\''neil/Trader'\''s data/clips/00002.mp4')");
}

// The clip starts at the entry minus the pre-roll, not below 0, and ends 15 seconds after the
// exit, not beyond the duration. Entry 1.5 with pre-roll 1 starts at 0.5; the end 2 + 15 = 17 is
// cut to 8, which leaves 7.5 seconds. Without a duration the end is 1, which lies before the start
// at 5, so the shortest length of 0.2 applies.
TEST_F(MediaTest, ClipStartAndLengthFollowThePreRollTheExitAndTheDuration) {
  log_ffmpeg_runs();
  Store& s = store();
  s.add_video("v8", source("eight-seconds.mp4"), 8);
  s.add_video("no-duration", source("eight-seconds.mp4"), std::nullopt);
  struct Case {
    std::string_view name;
    std::string video;
    std::optional<double> entry, exit;
    std::optional<std::string> pre;
    std::string start, length;
  };
  const Case cases[] = {
      {"pre-roll 15 on an entry at 7.5 starts at 0", "v8", 7.5, 7.9, "15", "0.000", "8.000"},
      {"the end is exit + 15 within the duration", "v8", 1.5, 2, "1", "0.500", "7.500"},
      {"no exit: start + 15", "v8", 3, std::nullopt, "2", "1.000", "7.000"},
      {"no duration: the end is 1 s, at least 0.2 s long", "no-duration", 5, 6, "0", "5.000",
       "0.200"},
      {"a negative pre-roll counts as 0", "v8", 3, 4, "-5", "3.000", "5.000"},
      {"a pre-roll with spaces and a sign", "v8", 3, 4, " +1.5 ", "1.500", "6.500"},
      {"no pre-roll at all", "v8", 3, 4, std::nullopt, "3.000", "5.000"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number falls within the first eight characters, the part that goes into the file name,
    // so the clips of different cases have different names even when the digits after it are
    // equal.
    const std::string trade_id = "trade" + std::to_string(number++) + "-abcdef";
    s.add_trade(trade_id, c.video, "2024-03-05T10:00:00", c.entry, c.exit);
    // The log grows over all cases, so the runs of this case are those after the count taken here.
    const std::size_t runs_before = ffmpeg_runs().size();
    const fs::path output =
        export_trade_clips(s.folders(), std::nullopt, std::nullopt, trade_id, c.pre);
    EXPECT_EQ(output.parent_path(), s.folders().clips);
    EXPECT_TRUE(has_shape(output.filename().string(),
                          "trade-" + trade_id.substr(0, 8) + "-########-######.mp4"))
        << output;
    const auto runs = ffmpeg_runs();
    ASSERT_EQ(runs.size(), runs_before + 2) << "one part and the join";
    const auto& part = runs[runs_before];
    // The values are compared as text, which fixes three decimals as well as the number.
    EXPECT_EQ(argument_after(part, "-ss"), c.start);
    EXPECT_EQ(argument_after(part, "-t"), c.length);
    const auto duration = probe(output);
    ASSERT_TRUE(duration.has_value());
    EXPECT_NEAR(*duration, std::stod(c.length), 0.25);
    // Clips have this size whatever the size of the recording, here 64x48, so that parts from
    // different recordings can be joined.
    EXPECT_EQ(pixel_size(output), "1280x720");
  }
}

TEST_F(MediaTest, ClipPartsFollowTheSelectionNumbersAndTheListSurvivesAnApostrophe) {
  log_ffmpeg_runs();
  // The apostrophe is only in the data folder. The application folder stays the one that holds the
  // logging wrapper.
  Store s(root(), temp_ / "Trader's data");
  s.add_video("v1", source("eight-seconds.mp4"), 8);
  s.add_video("lost", source("eight-seconds.mp4"), 8, /*file=*/false);
  s.add_video("v3", source("eight-seconds.mp4"), 8);
  // The trades are numbered by entry time: 0, 1 for the one whose file is lost, and 2. The
  // unlinked trade is entered between the second and the third, so if it were counted, the last
  // part would be 00003.
  s.add_trade("first", "v1", "2024-03-05T10:00:00", 5, 6);
  s.add_trade("second", "lost", "2024-03-05T11:00:00", 5, 6);
  s.add_trade("third", "v3", "2024-03-06T09:00:00", 6, 7);
  s.add_trade("unlinked", std::nullopt, "2024-03-05T12:00:00", std::nullopt, std::nullopt);

  const fs::path output =
      export_trade_clips(s.folders(), std::nullopt, std::nullopt, std::nullopt, "0");
  EXPECT_TRUE(has_shape(output.filename().string(), "trades-start-end-########-######.mp4"))
      << output;

  const auto runs = ffmpeg_runs();
  ASSERT_EQ(runs.size(), 3u);
  // The last argument of a run is its output file, which gives the path of each part after the
  // folder itself is gone.
  const fs::path part_a = runs[0].back();
  const fs::path part_b = runs[1].back();
  EXPECT_EQ(part_a.filename(), "00000.mp4");
  EXPECT_EQ(part_b.filename(), "00002.mp4") << "the lost recording keeps its number";
  EXPECT_EQ(part_a.parent_path(), part_b.parent_path());
  // The working folder lies directly inside the clip folder, which is why clip_names() can detect
  // one that was left behind.
  EXPECT_EQ(part_a.parent_path().parent_path(), s.folders().clips);
  EXPECT_TRUE(part_a.parent_path().filename().string().starts_with("kvr-clips-"));
  EXPECT_TRUE(part_a.is_absolute());
  EXPECT_EQ(argument_after(runs[2], "-i"), (part_a.parent_path() / "concat.txt").string());
  // Read from the copy the wrapper made during the join. The lines are separated by a line end,
  // with none after the last.
  EXPECT_EQ(read_text(root() / "concat-copy.txt"),
            concat_line(part_a) + "\n" + concat_line(part_b));

  // Both parts (3 s and 2 s) are in the joined file, so FFmpeg read both names.
  const auto duration = probe(output);
  ASSERT_TRUE(duration.has_value());
  // The parts start at 5 and 6 in an 8-second video, so they last 3 and 2 seconds. A list read
  // wrongly would lose at least one of them.
  EXPECT_NEAR(*duration, 5.0, 0.4);
  EXPECT_EQ(s.clip_names(), std::set<std::string>{output.filename().string()})
      << "the working folder is gone";
}

TEST_F(MediaTest, ClipWorkingFolderIsRemovedWhenAPartFails) {
  Store& s = store();
  s.add_video("v1", source("eight-seconds.mp4"), 8);
  s.add_video("broken", source("eight-seconds.mp4"), 8);
  write_text(s.folders().media / "broken.mp4", "not a video");
  // The good trade is entered first, so its part is already in the working folder when the second
  // one fails; the cleanup has to remove a folder that is not empty.
  s.add_trade("good", "v1", "2024-03-05T10:00:00", 1, 2);
  s.add_trade("bad", "broken", "2024-03-05T11:00:00", 1, 2);

  EXPECT_THROW(export_trade_clips(s.folders(), std::nullopt, std::nullopt, std::nullopt, "15"),
               ProcessError);
  EXPECT_TRUE(s.clip_names().empty());

  // A pre-roll that is no number fails too, before any folder is made.
  try {
    // Reaching the Failure handler is the success here, so it is empty. An exception of another
    // type would leave the test and fail it.
    export_trade_clips(s.folders(), std::nullopt, std::nullopt, std::nullopt, "abc");
    ADD_FAILURE() << "no failure";
  } catch (const Refusal&) {
    ADD_FAILURE() << "a refusal rather than a failure";
  } catch (const Failure&) {
  }
  EXPECT_TRUE(s.clip_names().empty());
}

TEST_F(MediaTest, ClipPeriodsNamesAndRefusals) {
  log_ffmpeg_runs();
  Store& s = store();
  s.add_video("v1", source("eight-seconds.mp4"), 8);
  s.add_video("lost", source("eight-seconds.mp4"), 8, /*file=*/false);
  // The trades lie on both sides of midnight, and one is half a second before the end of the day.
  // It belongs to the period only if the last second counts up to the next midnight. The lost
  // trade is days later, so a period can select it alone.
  s.add_trade("early", "v1", "2024-03-04T23:59:59", 6, 7);
  s.add_trade("day-start", "v1", "2024-03-05T00:00:00", 6, 7);
  s.add_trade("day-end", "v1", "2024-03-05T23:59:59.500000", 6, 7);
  s.add_trade("late", "v1", "2024-03-06T00:00:00", 6, 7);
  s.add_trade("lost-trade", "lost", "2024-03-10T10:00:00", 6, 7);

  const auto parts_of_last_export = [&] {
    // Counts the whole log, so the log has to be deleted before each further export; otherwise the
    // runs of the previous one would be added.
    const auto runs = ffmpeg_runs();
    return runs.size() - 1;  // the last run is the join; every earlier one since is a part
  };

  // Only date_to: the name begins with trades-start- and that date.
  const fs::path until =
      export_trade_clips(s.folders(), std::nullopt, "2024-03-05", std::nullopt, "0");
  EXPECT_TRUE(has_shape(until.filename().string(), "trades-start-2024-03-05-########-######.mp4"))
      << until;
  EXPECT_EQ(parts_of_last_export(), 3u) << "early, day-start and day-end";

  fs::remove(root() / "ffmpeg.log");
  const fs::path day =
      export_trade_clips(s.folders(), "2024-03-05", "2024-03-05", std::nullopt, "0");
  EXPECT_TRUE(
      has_shape(day.filename().string(), "trades-2024-03-05-2024-03-05-########-######.mp4"));
  // The same date as both limits covers the full day: day-start and day-end are in, early and late
  // are out.
  EXPECT_EQ(parts_of_last_export(), 2u) << "both ends of the day are inside it";

  fs::remove(root() / "ffmpeg.log");
  const fs::path from =
      export_trade_clips(s.folders(), "2024-03-06", std::nullopt, std::nullopt, "0");
  EXPECT_TRUE(has_shape(from.filename().string(), "trades-2024-03-06-end-########-######.mp4"));
  EXPECT_EQ(parts_of_last_export(), 1u) << "late; the lost one has no file";

  struct Refused {
    std::string_view name;
    std::optional<std::string> from, to, trade_id;
    std::string_view refusal;
  };
  // An empty selection and a selection whose files are all missing give different messages. A
  // trade id that is not known counts as an empty selection, not as an error of its own.
  const Refused refusals[] = {
      {"a period without trades", "2024-04-01", std::nullopt, std::nullopt,
       "В выбранном периоде нет сделок с видео"},
      {"an unknown trade", std::nullopt, std::nullopt, "nobody",
       "В выбранном периоде нет сделок с видео"},
      {"only trades whose files are lost", "2024-03-10", std::nullopt, std::nullopt,
       "Файлы записей для выбранных сделок не найдены"},
  };
  // Taken after the successful exports, so the comparison shows that refused ones neither add
  // anything nor remove the clips already there.
  const auto clips_before = s.clip_names();
  for (const Refused& c : refusals) {
    SCOPED_TRACE(c.name);
    try {
      export_trade_clips(s.folders(), c.from, c.to, c.trade_id, "15");
      ADD_FAILURE() << "no refusal";
    } catch (const Refusal& refusal) {
      EXPECT_EQ(refusal.what(), c.refusal);
    }
  }
  EXPECT_EQ(s.clip_names(), clips_before) << "no file and no working folder left";
}

}  // namespace
}  // namespace kavrel::recording
