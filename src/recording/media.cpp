/*
 * Turns stored recordings into still images of a trade and into MP4 exports by running FFmpeg.
 * Snapshot work has three stages: plan_snapshots reads the journal, make_snapshot runs FFmpeg
 * without touching it, and write_snapshot_rows records the images that exist; a SnapshotPlan
 * carries the state from one stage to the next. The exports read what they need through a
 * connection of their own and close it before FFmpeg starts. One crops a single monitor out of a
 * recording, the other cuts a clip per trade in a temporary folder and joins them.
 */
#include "recording/media.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <boost/json/parse.hpp>

#include "common/errors.h"
#include "common/hex_id.h"
#include "common/json_fields.h"
#include "common/local_time.h"
#include "common/text.h"
#include "platform/process.h"
#include "recording/ffmpeg.h"

namespace kavrel::recording {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using namespace std::chrono_literals;

// The order matters: snapshot_positions pairs these with its formulas by index. The text also goes
// into file names and the kind column, so a renamed kind no longer matches its existing rows.
constexpr std::string_view kKinds[] = {"before_entry", "entry", "exit", "after_exit", "follow_up"};

// Stands when the video has no settings row or its context_after_sec is null.
constexpr int kDefaultHorizonSec = 60;
// Running out of this time only drops the one image; running out of kJoinTimeout fails the export.
constexpr auto kSnapshotTimeout = 30s;
constexpr auto kJoinTimeout = 120s;

// The LEFT JOIN keeps a video without settings; an inner join would make it look missing.
constexpr std::string_view kVideoOfTrade =
    "SELECT v.stored_name, v.duration, s.context_after_sec FROM videos v "
    "LEFT JOIN video_settings s ON s.video_id = v.id WHERE v.id = ?1";
constexpr std::string_view kArtifactsOfTrade =
    "SELECT id, kind, stored_name FROM trade_artifacts WHERE trade_id = ?1";
// A new row takes the given id and creation time; an existing one keeps both.
constexpr std::string_view kUpsertArtifact =
    "INSERT INTO trade_artifacts (id, trade_id, kind, offset_sec, stored_name, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(trade_id, kind) DO UPDATE SET "
    "offset_sec = excluded.offset_sec, stored_name = excluded.stored_name";
// With the LEFT JOIN, a video without a layout still yields a row, so the export can tell it from
// an unknown video.
constexpr std::string_view kVideoWithLayout =
    "SELECT v.stored_name, s.monitor_layout_json FROM videos v "
    "LEFT JOIN video_settings s ON s.video_id = v.id WHERE v.id = ?1";
// A null parameter switches its filter off. The first ten characters of an ISO time are its date,
// so comparing text compares days, and both bounds are inclusive: a trade entered late on the day
// ?3 still counts. The order here becomes the order of the clips in the joined file.
constexpr std::string_view kTradesWithVideo =
    "SELECT t.id, t.video_entry_sec, t.video_exit_sec, v.stored_name, v.duration "
    "FROM trades t JOIN videos v ON v.id = t.video_id "
    "WHERE t.video_id IS NOT NULL AND (?1 IS NULL OR t.id = ?1) "
    "AND (?2 IS NULL OR substr(t.entry_at, 1, 10) >= ?2) "
    "AND (?3 IS NULL OR substr(t.entry_at, 1, 10) <= ?3) "
    "ORDER BY t.entry_at, t.id";

// The number with exactly three decimals, as FFmpeg's time arguments take it ("7.500").
std::string three_decimals(double value) {
  // The largest double has 309 digits before the point; with a sign, the point and three decimals
  // that is 314 characters, so the conversion always fits.
  char buffer[400];
  // to_chars ignores the locale, so the separator is a point even where the system writes a comma.
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  return std::string(buffer, written.ptr);
}

// Rounded to 3 decimals as decimal rounding of the exact binary value does it.
double round3(double value) {
  // 12.34567 becomes "12.346" and then 12.346. If the text cannot be read back, the value stays as
  // it was.
  const std::string text = three_decimals(value);
  double rounded = value;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

// A name read from the journal must be a bare file name, so that a damaged or hostile row cannot
// point outside its data folder.
bool is_plain_file_name(std::string_view name) {
  // Both separators are refused on every platform. A zero byte would end the name early once it
  // reaches the system as a C string.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The start of an identifier or date as a piece of a file name: separators, quotes and control
// characters become "_", so that the name stays in its folder and fits a download header.
std::string name_piece(std::string_view text, std::size_t length = std::string_view::npos) {
  std::string piece(text.substr(0, length));
  for (char& c : piece) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, hence below
    // 0x20, and turn them into "_".
    if (c == '/' || c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  // ".." becomes "__". Cut to 8 characters, "ab/cdefghij" becomes "ab_cdefg".
  return piece == "." || piece == ".." ? std::string(piece.size(), '_') : piece;
}

// The error_code overload turns a path that cannot be examined into false instead of an exception.
bool is_existing_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The recording a journal name stands for, when it is a plain name of an existing file.
std::optional<fs::path> recording_file(const MediaFolders& folders,
                                       const std::optional<std::string>& stored_name) {
  // The name is checked before it is joined, because an absolute right-hand side of the path
  // operator would replace the media folder.
  if (!stored_name || !is_plain_file_name(*stored_name)) return std::nullopt;
  fs::path file = folders.media / *stored_name;
  if (!is_existing_file(file)) return std::nullopt;
  return file;
}

// The exit code counts only for a process that started and ended by itself, so all three
// conditions are needed.
bool run_succeeded(const platform::ProcessResult& run) {
  return run.started && !run.timed_out && run.exit_code == 0;
}

// For runs that run_succeeded turned down; the tests go in the same order, so the exit status is
// quoted only where it means something.
std::string describe_run(const platform::ProcessResult& run) {
  if (!run.started) return "could not be started";
  if (run.timed_out) return "timed out";
  return "exited with status " + std::to_string(run.exit_code);
}

// ---------------------------------------------------------------------------------------------
// Snapshots. A trade's work is planned from the journal, the images are made (on any thread),
// and the rows are written back on the journal's thread.

struct SnapshotJob {
  std::string kind;
  // Seconds from the start of the video, not rounded yet.
  double position = 0;
  std::optional<std::string> row_id;  // the existing row's id
  std::string stored_name;
  fs::path target;
  bool must_make = false;  // the image does not exist yet
  bool made = false;       // FFmpeg made it (set by the run)
};

// Holds all that the FFmpeg runs need, so that they can go on without the journal. A batch keeps
// pointers to the video and the jobs, so neither may move once its runs are collected.
struct SnapshotPlan {
  std::string trade_id;
  fs::path video;
  std::vector<SnapshotJob> jobs;
};

// Nothing when the trade has no video, the journal no row for it, or the file is gone.
std::optional<SnapshotPlan> plan_snapshots(const MediaFolders& folders, journal::Connection& db,
                                           const object& trade) {
  const std::string_view video_id = json::text_at(trade, "video_id");
  if (video_id.empty()) return std::nullopt;

  std::optional<std::string> stored_name;
  std::optional<double> duration;
  int horizon = kDefaultHorizonSec;
  {
    journal::Statement video = db.prepare(kVideoOfTrade);
    video.bind(1, video_id);
    if (!video.step()) return std::nullopt;
    stored_name = video.text(0);
    duration = video.real(1);
    if (const auto after = video.integer(2)) {
      // Clamped before the cast so that a huge stored value cannot wrap: 5,000,000,000 becomes
      // 1,000,000 here, and snapshot_positions brings that down to 3600.
      horizon = static_cast<int>(std::clamp<std::int64_t>(*after, -1'000'000, 1'000'000));
    }
  }
  // Without the recording there is no plan at all, even if images of the trade were made earlier.
  const auto file = recording_file(folders, stored_name);
  if (!file) return std::nullopt;

  SnapshotPlan plan;
  plan.trade_id = std::string(json::text_at(trade, "id"));
  plan.video = *file;
  struct ExistingRow {
    std::string id;
    std::string stored_name;
  };
  // The upsert's ON CONFLICT needs a unique key on trade and kind, so at most one row matches each
  // position below.
  std::vector<std::pair<std::string, ExistingRow>> existing;
  {
    journal::Statement rows = db.prepare(kArtifactsOfTrade);
    rows.bind(1, plan.trade_id);
    while (rows.step()) {
      existing.push_back(
          {rows.text(1).value_or(""), {rows.text(0).value_or(""), rows.text(2).value_or("")}});
    }
  }

  const auto positions = snapshot_positions(
      json::number_value(trade.if_contains("video_entry_sec")),
      json::number_value(trade.if_contains("video_exit_sec")), duration, horizon);
  for (const SnapshotPosition& position : positions) {
    SnapshotJob job;
    job.kind = position.kind;
    job.position = position.position;
    // The name depends only on trade and kind, so an image left on disk without a row is found
    // again next time.
    job.stored_name = plan.trade_id + "-" + position.kind + ".jpg";
    for (const auto& [kind, row] : existing) {
      if (kind != position.kind) continue;
      job.row_id = row.id;
      // A name that would leave the snapshot folder is replaced by the one a new row gets.
      if (is_plain_file_name(row.stored_name)) job.stored_name = row.stored_name;
    }
    job.target = folders.snapshots / job.stored_name;
    job.must_make = !is_existing_file(job.target);
    plan.jobs.push_back(std::move(job));
  }
  return plan;
}

// When this is false, FFmpeg is not even looked for, so existing images are still served on a
// machine that has none.
bool needs_ffmpeg(const SnapshotPlan& plan) {
  return std::any_of(plan.jobs.begin(), plan.jobs.end(),
                     [](const SnapshotJob& job) { return job.must_make; });
}

// One frame at the position (input seeking), at most 1600 pixels wide, JPEG quality 4.
void make_snapshot(const std::string& ffmpeg, const fs::path& video, SnapshotJob& job) {
  // The filter only ever shrinks: 3840x2160 becomes 1600x900, while a width of 1280 stays. The -2
  // derives an even height that keeps the proportions, and the inner quotes stop the comma in
  // min() from being read as the start of another filter.
  const platform::ProcessResult run = platform::run_process(
      {ffmpeg, "-hide_banner", "-loglevel", "error", "-ss", three_decimals(job.position), "-i",
       video.string(), "-frames:v", "1", "-vf", "scale='min(1600,iw)':-2", "-q:v", "4", "-y",
       job.target.string()},
      kSnapshotTimeout);
  // A failure is recorded rather than thrown, so the other kinds of the trade still get their
  // images.
  job.made = run_succeeded(run);
}

// Writes the rows of the images that exist (made now or before) and returns their descriptors.
// Runs inside the caller's transaction.
array write_snapshot_rows(journal::Connection& db, const SnapshotPlan& plan) {
  array descriptors;
  journal::Statement upsert = db.prepare(kUpsertArtifact);
  for (const SnapshotJob& job : plan.jobs) {
    // A kind whose image could not be made gets no descriptor, and a row it already has is left
    // untouched.
    if (job.must_make && !job.made) continue;
    // On a conflict the upsert keeps the old id, so the descriptor must carry that one; a fresh id
    // would give a URL that matches no row.
    const std::string id = job.row_id.value_or(uuid4_hex());
    const double offset = round3(job.position);
    upsert.reset();
    upsert.bind(1, id);
    upsert.bind(2, plan.trade_id);
    upsert.bind(3, job.kind);
    upsert.bind(4, offset);
    upsert.bind(5, job.stored_name);
    upsert.bind(6, now_local_iso());
    upsert.run();
    descriptors.push_back(
        object{{"id", id}, {"kind", job.kind}, {"offset_sec", offset}, {"url", "/snapshot/" + id}});
  }
  return descriptors;
}

// ---------------------------------------------------------------------------------------------
// Exports

// The layout entry whose id (−1 when missing) is `monitor_id`, from the stored JSON; an empty,
// missing or malformed layout has none.
std::optional<object> layout_entry(const std::optional<std::string>& layout_json,
                                   std::int64_t monitor_id) {
  if (!layout_json || layout_json->empty()) return std::nullopt;
  std::error_code error;
  // With the error_code overload, malformed text is an ordinary result here and not an exception.
  const boost::json::value layout = boost::json::parse(*layout_json, error);
  if (error || !layout.is_array()) return std::nullopt;
  for (const boost::json::value& item : layout.as_array()) {
    if (!item.is_object()) continue;
    const object& entry = item.as_object();
    const auto id = json::number_value(entry.if_contains("id"));
    if (id.value_or(-1) == static_cast<double>(monitor_id)) return entry;
  }
  return std::nullopt;
}

// A layout value as the whole number FFmpeg's crop takes.
std::string whole_number(const object& entry, std::string_view key) {
  // Cut towards zero: 1919.9 gives "1919". Converting the double directly would write decimals.
  const double value = json::number_at(entry, key);
  return std::to_string(static_cast<std::int64_t>(std::trunc(value)));
}

// The pre-roll text as seconds in 0…3600; 0 when absent or empty. Throws FormatError for text
// that is no number.
double pre_roll_seconds(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view number = kavrel::text::trim(*text);
  if (number.empty()) return 0;
  // from_chars does not accept a leading plus. A lone "+" leaves nothing and is refused below.
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, value, std::chars_format::general);
  // The whole text has to be used up, so "10s" is refused although it begins with a number. NaN
  // parses successfully and would pass through the clamp unchanged, hence its own test.
  if (number.empty() || error != std::errc() || stop != end || std::isnan(value)) {
    throw FormatError("the pre-roll is not a number: " + *text);
  }
  // A negative pre-roll becomes 0, and "inf" or 7200 becomes 3600.
  return std::clamp(value, 0.0, 3600.0);
}

// A new folder "kvr-clips-" + random hex inside `parent`, removed with everything in it when this
// goes, whatever ends the export; errors of the removal are ignored.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& parent) {
    // create_directory reports a name that exists already, so two exports never share a folder.
    for (int attempt = 0; attempt < 8; ++attempt) {
      fs::path candidate = parent / ("kvr-clips-" + uuid4_hex().substr(0, 12));
      // Makes one level only, so the parent must exist already. False means the name is taken and
      // another is tried; other errors leave as exceptions.
      if (fs::create_directory(candidate)) {
        path_ = std::move(candidate);
        return;
      }
    }
    throw FileError("cannot create a working folder in " + parent.string());
  }
  // A copy would delete the folder while the other object still uses it.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() {
    // The removal may run while an exception is unwinding, where a second one would end the
    // program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One selected trade with its video's data, copied out of the journal so that no connection stays
// open during the encoding.
struct ClipSource {
  std::string trade_id;
  std::optional<double> entry_sec;
  std::optional<double> exit_sec;
  std::optional<std::string> stored_name;
  std::optional<double> duration;
};

std::vector<ClipSource> select_clip_trades(const fs::path& db_path,
                                           const std::optional<std::string>& date_from,
                                           const std::optional<std::string>& date_to,
                                           const std::optional<std::string>& trade_id) {
  journal::Connection db = journal::connect(db_path);
  std::vector<ClipSource> sources;
  {
    journal::Statement select = db.prepare(kTradesWithVideo);
    select.bind(1, trade_id);
    select.bind(2, date_from);
    select.bind(3, date_to);
    while (select.step()) {
      sources.push_back({select.text(0).value_or(""), select.real(1), select.real(2),
                         select.text(3), select.real(4)});
    }
  }
  db.close();
  return sources;
}

// 7 gives "00007" and 123456 stays as it is; the comparison keeps the unsigned subtraction from
// wrapping.
std::string five_digits(std::size_t number) {
  std::string digits = std::to_string(number);
  return std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<SnapshotPosition> snapshot_positions(std::optional<double> video_entry_sec,
                                                 std::optional<double> video_exit_sec,
                                                 std::optional<double> duration, int horizon) {
  const double entry = std::max(0.0, video_entry_sec.value_or(0.0));
  // An exit of 0 counts as missing, and an exit before the entry is moved up to it.
  const double exit =
      !video_exit_sec || *video_exit_sec == 0 ? entry : std::max(entry, *video_exit_sec);
  // An unknown length is taken to end 15 seconds after the exit: exit 100 gives 115, and both
  // later positions are then held at 114.95.
  const double length = !duration || *duration == 0 ? std::max(exit + 15, 1.0) : *duration;
  // At 20 frames a second one frame lasts 0.05 seconds; a seek to the very end would find no frame
  // to decode.
  const double last_frame = std::max(0.0, length - 0.05);
  const int after = std::clamp(horizon, 5, 3600);
  // With entry 100, exit 160, duration 165 and horizon 60 the positions are 85, 100, 160, 164.95
  // and 164.95: the last two would be 175 and 220 but stop at the last frame.
  return {
      {std::string(kKinds[0]), std::max(0.0, entry - 15)},
      {std::string(kKinds[1]), entry},
      {std::string(kKinds[2]), exit},
      {std::string(kKinds[3]), std::min(last_frame, exit + 15)},
      {std::string(kKinds[4]), std::min(last_frame, exit + after)},
  };
}

// Returns an empty array when there is nothing to plan. It begins and commits its own transaction.
// If an image is needed and FFmpeg is not found, ffmpeg_path throws before anything is written.
array ensure_trade_snapshots(const MediaFolders& folders, journal::Connection& db,
                             const object& trade) {
  std::optional<SnapshotPlan> plan = plan_snapshots(folders, db, trade);
  if (!plan) return {};
  if (needs_ffmpeg(*plan)) {
    const std::string ffmpeg = ffmpeg_path(folders.root).string();
    fs::create_directories(folders.snapshots);
    for (SnapshotJob& job : plan->jobs) {
      if (job.must_make) make_snapshot(ffmpeg, plan->video, job);
    }
  }
  // The rows are written after the runs, so that no write lock is held while FFmpeg works.
  db.begin();
  array descriptors = write_snapshot_rows(db, *plan);
  db.commit();
  return descriptors;
}

// hardware_concurrency may return 0 when the number is unknown.
unsigned default_snapshot_workers() { return std::max(1u, std::thread::hardware_concurrency()); }

// The journal is used on the calling thread alone; the pool only runs FFmpeg.
void ensure_snapshots_of_trades(const MediaFolders& folders, journal::Connection& db,
                                const std::vector<object>& trades, unsigned workers) {
  std::vector<SnapshotPlan> plans;
  std::unordered_set<std::string> planned;
  for (const object& trade : trades) {
    // A trade given twice would have two runs write the same image at once.
    if (!planned.insert(std::string(json::text_at(trade, "id"))).second) continue;
    if (auto plan = plan_snapshots(folders, db, trade)) plans.push_back(std::move(*plan));
  }

  // Points into `plans`, which must not grow or move from here on.
  struct Run {
    const fs::path* video;
    SnapshotJob* job;
  };
  // One flat list over all trades, so that the images of a single trade can also be made side by
  // side.
  std::vector<Run> runs;
  for (SnapshotPlan& plan : plans) {
    for (SnapshotJob& job : plan.jobs) {
      if (job.must_make) runs.push_back({&plan.video, &job});
    }
  }
  if (!runs.empty()) {
    const std::string ffmpeg = ffmpeg_path(folders.root).string();
    fs::create_directories(folders.snapshots);
    // Each thread takes the next run until none is left; a run touches only its own job.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      // The atomic increment gives each index to one thread. With three runs and two threads, each
      // thread draws one index past the end and stops, which leaves `next` at 5.
      for (std::size_t index = next++; index < runs.size(); index = next++) {
        // An exception that left a pool thread's function would end the whole program.
        try {
          make_snapshot(ffmpeg, *runs[index].video, *runs[index].job);
        } catch (...) {
          runs[index].job->made = false;  // out of memory for the arguments: the kind is skipped
        }
      }
    };
    // Eight workers for three runs give three threads, and 0 workers give one. The upper bound is
    // at least 1 because `runs` is not empty here.
    const std::size_t threads = std::clamp<std::size_t>(workers, 1, runs.size());
    // Declared after `next` and `work`, so it is destroyed before them. Its jthreads join at the
    // end of this block, and only then are the `made` flags read.
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread takes a share of the work too.
    for (std::size_t index = 1; index < threads; ++index) pool.emplace_back(work);
    work();
  }

  db.begin();
  for (const SnapshotPlan& plan : plans) write_snapshot_rows(db, plan);
  db.commit();
}

fs::path export_monitor_video(const MediaFolders& folders, const std::string& video_id,
                              std::int64_t monitor_id) {
  std::optional<std::string> stored_name;
  std::optional<std::string> layout_json;
  // Kept apart from stored_name, which may be null in a row that exists; the two cases are refused
  // with different messages.
  bool found = false;
  {
    journal::Connection db = journal::connect(folders.db);
    {
      journal::Statement select = db.prepare(kVideoWithLayout);
      select.bind(1, video_id);
      if (select.step()) {
        found = true;
        stored_name = select.text(0);
        layout_json = select.text(1);
      }
    }
    db.close();
  }
  if (!found) throw Refusal("Запись не найдена");
  const std::optional<object> entry = layout_entry(layout_json, monitor_id);
  if (!entry) throw Refusal("Для этой старой записи нет схемы отдельных мониторов");
  const auto recording = recording_file(folders, stored_name);
  if (!recording) throw Refusal("Файл записи не найден");

  // Names count monitors from 1: monitor 0 of video "abcdef1234" gives
  // "session-abcdef12-monitor-1.mp4".
  const fs::path target = folders.clips / ("session-" + name_piece(video_id, 8) + "-monitor-" +
                                           std::to_string(monitor_id + 1) + ".mp4");
  std::error_code error;
  // An export at least as new as the recording is returned without running FFmpeg; equal times
  // count as new enough. If either time cannot be read, the monitor is cut again.
  if (is_existing_file(target)) {
    const auto exported = fs::last_write_time(target, error);
    if (!error) {
      const auto recorded = fs::last_write_time(*recording, error);
      if (!error && exported >= recorded) return target;
    }
  }

  const std::string ffmpeg = ffmpeg_path(folders.root).string();
  fs::create_directories(folders.clips);
  // Layout offsets count from the canvas corner, which is also the corner of the recorded picture.
  // A 1920x1080 screen to the right of one 2560 wide gives "crop=1920:1080:2560:0".
  const std::string crop = "crop=" + whole_number(*entry, "width") + ":" +
                           whole_number(*entry, "height") + ":" + whole_number(*entry, "x") + ":" +
                           whole_number(*entry, "y");
  const platform::ProcessResult run = platform::run_process(
      {ffmpeg,         "-hide_banner",      "-loglevel", "error",     "-y",
       "-i",           recording->string(), "-vf",       crop,        "-an",
       "-c:v",         "libx264",           "-preset",   "veryfast",  "-crf",
       "18",           "-pix_fmt",          "yuv420p",   "-movflags", "+faststart",
       target.string()});
  if (!run_succeeded(run)) {
    throw ProcessError("FFmpeg cutting monitor " + std::to_string(monitor_id) + " out of " +
                       recording->string() + " " + describe_run(run));
  }
  return target;
}

fs::path export_trade_clips(const MediaFolders& folders,
                            const std::optional<std::string>& date_from,
                            const std::optional<std::string>& date_to,
                            const std::optional<std::string>& trade_id,
                            const std::optional<std::string>& pre_roll) {
  const std::vector<ClipSource> sources =
      select_clip_trades(folders.db, date_from, date_to, trade_id);
  if (sources.empty()) throw Refusal("В выбранном периоде нет сделок с видео");
  // Read after the selection, so an empty period is refused before a malformed pre-roll is
  // noticed.
  const double pre = pre_roll_seconds(pre_roll);

  const std::string stamp = compact_stamp(to_local(Clock::now()));
  // A trade id decides the name even when dates narrow the selection as well. Without either date
  // the name begins "trades-start-end-".
  const std::string name = trade_id
                               ? "trade-" + name_piece(*trade_id, 8) + "-" + stamp + ".mp4"
                               : "trades-" + name_piece(date_from.value_or("start")) + "-" +
                                     name_piece(date_to.value_or("end")) + "-" + stamp + ".mp4";
  const fs::path output = folders.clips / name;

  const std::string ffmpeg = ffmpeg_path(folders.root).string();
  fs::create_directories(folders.clips);
  // The parts and their list live here and go when the function ends; the output lies beside this
  // folder, so it stays.
  const WorkingFolder work(folders.clips);

  std::vector<fs::path> parts;
  for (std::size_t number = 0; number < sources.size(); ++number) {
    const ClipSource& source = sources[number];
    const auto recording = recording_file(folders, source.stored_name);
    if (!recording) continue;  // its number stays used: part names follow the selection
    // With entry 100, exit 160, a pre-roll of 10 and a duration of 165, the clip starts at 90 and
    // ends at 165, not 175; its length of 75 allows FFmpeg 225 seconds.
    const double start = std::max(0.0, source.entry_sec.value_or(0.0) - pre);
    const double duration = !source.duration || *source.duration == 0 ? 1.0 : *source.duration;
    const double end = std::min(duration, source.exit_sec.value_or(start) + 15);
    // The floor keeps the length positive when the end comes before the start: start 90 and end 80
    // give 0.2.
    const double length = std::max(0.2, end - start);
    const auto timeout =
        std::chrono::seconds(static_cast<std::int64_t>(std::max(60.0, 3 * length)));
    // FFmpeg resolves relative names in a concat list against the list's own folder, which would
    // repeat the path, so parts are named absolutely.
    fs::path part = fs::absolute(work.path() / (five_digits(number) + ".mp4"));
    // Each part gets the same size, codec and pixel format, which the join needs to copy streams
    // unchanged. A 1920x1200 picture is scaled to 1152x720 and padded with 64 pixels on either
    // side.
    const platform::ProcessResult run = platform::run_process(
        {ffmpeg,
         "-hide_banner",
         "-loglevel",
         "error",
         "-ss",
         three_decimals(start),
         "-i",
         recording->string(),
         "-t",
         three_decimals(length),
         "-an",
         "-vf",
         "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2",
         "-c:v",
         "libx264",
         "-preset",
         "veryfast",
         "-crf",
         "25",
         "-pix_fmt",
         "yuv420p",
         "-y",
         part.string()},
        timeout);
    // A failed cut ends the whole export, whereas a missing recording only leaves its trade out.
    if (!run_succeeded(run)) {
      throw ProcessError("FFmpeg making the clip of trade " + source.trade_id + " " +
                         describe_run(run));
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty()) throw Refusal("Файлы записей для выбранных сделок не найдены");

  std::string list;
  for (const fs::path& part : parts) {
    if (!list.empty()) list += '\n';
    list += concat_line(part);
  }
  const fs::path list_file = work.path() / "concat.txt";
  {
    std::ofstream out(list_file, std::ios::binary);
    out << list;
    // Closed before the check, because a failed write may show only when the buffer is flushed,
    // and FFmpeg has to find the list complete.
    out.close();
    if (!out) throw FileError("cannot write " + list_file.string());
  }

  // "-safe 0" lets the list hold absolute paths. The streams are copied, not encoded again, so a
  // fixed time limit serves whatever the number of clips.
  const platform::ProcessResult join = platform::run_process(
      {ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
       list_file.string(), "-c", "copy", "-movflags", "+faststart", "-y", output.string()},
      kJoinTimeout);
  if (!run_succeeded(join)) {
    throw ProcessError("FFmpeg joining " + std::to_string(parts.size()) + " clips " +
                       describe_run(join));
  }
  return output;
}

// Nothing can be escaped inside FFmpeg's single quotes, so a quote in the path closes them, adds
// an escaped quote and opens them again: /a/it's.mp4 becomes file '/a/it'\''s.mp4'.
std::string concat_line(const fs::path& path) {
  std::string line = "file '";
  for (const char c : path.string()) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += '\'';
  return line;
}

}  // namespace kavrel::recording
