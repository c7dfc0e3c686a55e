// Recording sessions. A start checks the disk, the horizon and the selection, launches FFmpeg with
// the first encoder variant that survives its launch check, writes the session's rows and the
// crash marker, and starts the collectors and the watcher; a stop makes FFmpeg finish the file and
// turns the session's trades into linked trades with snapshots.
//
// On Linux the recorder gets exactly one SIGINT when this process ends (platform/process.h): if the
// program crashes, FFmpeg finishes its file instead of capturing the screen forever, and the next
// start-up's recovery finds it whole. Should FFmpeg itself be killed, its file still holds every
// fragment but the last (a key frame every kKeyFrameSeconds starts one).
#include "recording/session.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <system_error>

#include "common/errors.h"
#include "common/hex_id.h"
#include "common/json_fields.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "journal/database.h"
#include "recording/linking.h"
#include "recording/probe.h"
#include "recording/unlinked_media.h"

namespace kavrel::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMinimumReserveBytes = 5'368'709'120;  // 5 GiB
constexpr double kBytesPerGib = 1'073'741'824.0;
constexpr int kDefaultHorizon = 60;
constexpr std::size_t kLaunchErrorChars = 800;
// The recorder's standard error kept in memory: far more than the launch error needs, little
// enough for a session of any length (the drain thread drops the older bytes).
constexpr std::size_t kRecorderDiagnosticsBytes = 64 * 1024;
// How far past now a trade's entry still links to the live video.
constexpr std::chrono::seconds kLiveLinkAhead{5};
// How far the video's length may stray from its session's before the stop logs it.
constexpr double kDurationSlackSeconds = 1.0;

constexpr std::string_view kInsertVideo = R"sql(
INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at)
VALUES (?1, ?2, ?2, ?3, NULL, 0, ?3))sql";
constexpr std::string_view kInsertVideoSettings = R"sql(
INSERT INTO video_settings (video_id, context_after_sec, monitor_layout_json) VALUES (?1, ?2, ?3))sql";
constexpr std::string_view kDeleteVideo = "DELETE FROM videos WHERE id = ?1";
constexpr std::string_view kDeleteVideoSettings = "DELETE FROM video_settings WHERE video_id = ?1";
constexpr std::string_view kUpdateVideo =
    "UPDATE videos SET duration = ?2, size = ?3 WHERE id = ?1";
constexpr std::string_view kTradesOfVideo =
    "SELECT * FROM trades WHERE video_id = ?1 ORDER BY entry_at, id";
constexpr std::string_view kEntryAfter = "SELECT EXISTS (SELECT 1 FROM trades WHERE entry_at > ?1)";

// Rounded to one decimal. Dividing the rounded tenths (rather than multiplying by 0.1) gives the
// double nearest to the decimal, which is written as that decimal (2.3, not 2.3000000000000003).
double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

// A JSON number without its fraction, or a text that spells a whole number, saturated to the
// int64 range; nothing for anything else.
std::optional<std::int64_t> whole_number(const boost::json::value& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    return value.get_uint64() > static_cast<std::uint64_t>(kMax)
               ? kMax
               : static_cast<std::int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    const double whole = std::trunc(value.get_double());
    if (!std::isfinite(whole)) return std::nullopt;
    if (whole >= 9.2e18) return kMax;
    if (whole <= -9.2e18) return kMin;
    return static_cast<std::int64_t>(whole);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view digits = text::trim(value.get_string());
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error == std::errc::result_out_of_range || magnitude > static_cast<std::uint64_t>(kMax)) {
    return negative ? kMin : kMax;
  }
  const auto number = static_cast<std::int64_t>(magnitude);
  return negative ? -number : number;
}

std::int64_t integer_at(const boost::json::object& record, std::string_view key) {
  const boost::json::value* value = record.if_contains(key);
  if (value == nullptr || !value->is_number()) return 0;
  return value->to_number<std::int64_t>();
}

// "Dispatcher_*.html" and "Trader_*.html" below the folder, as the import reads them: path,
// modification time and size of each, in path order. A folder that cannot be listed gives "".
std::string cscalp_log_signature(const fs::path& folder) {
  struct Entry {
    std::string path;
    std::int64_t modified_ns;
    std::uintmax_t size;
  };
  std::vector<Entry> entries;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    const std::string name = entry.path().filename().string();
    const bool log =
        name.ends_with(".html") && (name.starts_with("Dispatcher_") || name.starts_with("Trader_"));
    std::error_code entry_error;
    if (!log || !entry.is_regular_file(entry_error)) continue;
    const auto modified = entry.last_write_time(entry_error);
    const auto size = entry.file_size(entry_error);
    if (entry_error) continue;
    entries.push_back(
        {entry.path().string(),
         std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count(),
         size});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::string signature;
  for (const Entry& entry : entries) {
    signature += entry.path;
    signature += '\0';
    signature += std::to_string(entry.modified_ns);
    signature += ' ';
    signature += std::to_string(entry.size);
    signature += '\n';
  }
  return signature;
}

// True when a trade's entry lies after `moment` (local wall-clock text order is time order), or
// when that cannot be read.
bool any_entry_after(const fs::path& db_path, Clock::time_point moment) {
  try {
    journal::Connection db = journal::Connection::open(db_path, journal::OpenMode::ReadOnly);
    journal::Statement query = db.prepare(kEntryAfter);
    query.bind(1, to_iso(to_local(moment)));
    return !query.step() || query.integer(0).value_or(1) != 0;
  } catch (const std::exception&) {
    return true;
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void insert_session_rows(const fs::path& db_path, const std::string& video_id,
                         const std::string& file_name, const std::string& started_at, int horizon,
                         const boost::json::array& layout) {
  journal::Connection db = journal::connect(db_path);
  journal::Transaction transaction(db);
  journal::Statement video = db.prepare(kInsertVideo);
  video.bind(1, video_id);
  video.bind(2, file_name);
  video.bind(3, started_at);
  video.run();
  journal::Statement settings = db.prepare(kInsertVideoSettings);
  settings.bind(1, video_id);
  settings.bind(2, horizon);
  settings.bind(3, json::write(layout, json::kSpaced));
  settings.run();
  transaction.commit();
}

void delete_session_rows(const fs::path& db_path, const std::string& video_id) {
  journal::Connection db = journal::connect(db_path);
  journal::Transaction transaction(db);
  for (const std::string_view sql : {kDeleteVideo, kDeleteVideoSettings}) {
    journal::Statement statement = db.prepare(sql);
    statement.bind(1, video_id);
    statement.run();
  }
  transaction.commit();
}

boost::json::value optional_number(const std::optional<double>& number) {
  return number ? boost::json::value(*number) : boost::json::value(nullptr);
}

// The file's size in bytes; 0 when it is missing or unreadable.
std::int64_t size_of(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

// The recorder's standard error without its progress lines, for a launch error.
std::string without_progress(std::string_view text) {
  std::string kept;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(begin, end - begin);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (!is_progress_line(bare)) kept += line;
    begin = end;
  }
  return kept;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// The marker's video id and recording path. Throws FileError when it cannot be read, FormatError
// when it is no object with both as texts.
std::pair<std::string, fs::path> read_marker(const fs::path& marker) {
  const std::optional<std::string> text = platform::read_file(marker);
  if (!text) throw FileError("cannot read the recording marker " + marker.string());
  std::string why;
  const std::optional<boost::json::value> parsed = json::try_parse(*text, &why);
  if (!parsed || !parsed->is_object()) {
    throw FormatError("malformed recording marker " + marker.string() + ": " +
                      (why.empty() ? "not an object" : why));
  }
  const boost::json::value* path_value = parsed->get_object().if_contains("path");
  const boost::json::value* id_value = parsed->get_object().if_contains("video_id");
  if (path_value == nullptr || !path_value->is_string() || id_value == nullptr ||
      !id_value->is_string()) {
    throw FormatError("recording marker " + marker.string() +
                      " without text `path` and `video_id`");
  }
  return {std::string(id_value->get_string()), fs::path(std::string(path_value->get_string()))};
}

}  // namespace

boost::json::object disk_status(std::uint64_t free_bytes) {
  const double hours =
      round_tenth(static_cast<double>(free_bytes) / kRecordingBytesPerSecond / 3600.0);
  return {
      {"free_bytes", free_bytes},
      {"estimated_hours", hours},
      {"warning", hours < 2},
  };
}

std::uint64_t disk_reserve(std::uint64_t total_bytes) {
  return std::max(kMinimumReserveBytes, total_bytes / 20);
}

std::string disk_reserve_refusal(std::uint64_t reserve_bytes) {
  char gib[64];
  std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(reserve_bytes) / kBytesPerGib);
  return "Недостаточно свободного места для безопасной записи. Нужно не менее " + std::string(gib) +
         " ГБ.";
}

int context_horizon(const boost::json::value& value) {
  if (value.is_null()) return kDefaultHorizon;
  const std::optional<std::int64_t> seconds = whole_number(value);
  if (!seconds) {
    throw Refusal("Время контрольного снимка после выхода должно быть целым числом секунд");
  }
  if (*seconds == 0) return kDefaultHorizon;
  return static_cast<int>(std::clamp<std::int64_t>(*seconds, 5, 3600));
}

std::int64_t monitor_id(const boost::json::value& value) {
  const std::optional<std::int64_t> id = whole_number(value);
  if (!id) throw Refusal("Номер монитора должен быть целым числом");
  return *id;
}

std::string last_characters(std::string_view bytes, std::size_t max_chars) {
  const std::string text = utf8::sanitize(bytes);
  const std::size_t chars = utf8::length(text);
  std::size_t index = 0;
  for (std::size_t skipped = 0; chars > max_chars && skipped < chars - max_chars; ++skipped) {
    utf8::decode_at(text, index);
  }
  return text.substr(index);
}

struct Recorder::WatcherMemory {
  std::optional<std::string>
      imported_signature;      // the logs as the last import that succeeded saw them
  bool entries_ahead = false;  // that import found trades entered past what it could link
};

Recorder::Recorder(RecorderOptions options, const market::MarketCollector& market)
    : options_(std::move(options)), market_(market) {
  options_.journal.live_video = [this] { return live_video(); };
}

Recorder::~Recorder() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

journal::LiveVideo Recorder::live_video() const {
  const RecordingRecord record = record_.get();
  return {record.active, record.video_id.value_or("")};
}

boost::json::object Recorder::recording_status(Clock::time_point now) const {
  const RecordingRecord record = record_.get();
  boost::json::value elapsed = 0;
  if (record.active && record.started_at) {
    if (const auto started = parse_local_iso(*record.started_at)) {
      const auto micros = wall_clock_micros(to_local(now)) - wall_clock_micros(*started);
      elapsed = round_tenth(static_cast<double>(micros) / 1e6);
    }
  }
  boost::json::array monitors;
  for (const std::int64_t id : record.monitors) monitors.emplace_back(id);
  // A data folder that cannot be measured reports no free space, which shows as the warning.
  std::uint64_t free_bytes = 0;
  try {
    free_bytes = options_.disk(options_.data_dir).free_bytes;
  } catch (const std::exception&) {
  }
  return {
      {"active", record.active},
      {"video_id", json::optional_text(record.video_id)},
      {"started_at", json::optional_text(record.started_at)},
      {"monitors", std::move(monitors)},
      {"monitor_layout", record.monitor_layout},
      {"elapsed", elapsed},
      {"disk", disk_status(free_bytes)},
      {"market", market::to_json(market_.status())},
      {"fell_behind",
       pace_->update([](PaceWatch& pace) { return pace.fell_behind(PaceClock::now()); })},
  };
}

std::unique_ptr<platform::ChildProcess> Recorder::launch_recorder(const CaptureBase& base,
                                                                  const fs::path& output) {
  platform::ChildOptions child;
  child.diagnostics_bytes = kRecorderDiagnosticsBytes;
  child.interrupt_when_parent_dies = true;
  // Called on the process's reading thread, in order, for as long as it runs.
  child.on_error_line = [pace = pace_, reader = ProgressReader()](std::string_view line) mutable {
    if (const std::optional<std::int64_t> frames = reader.read_line(line)) {
      const PaceClock::time_point at = PaceClock::now();
      pace->update([&](PaceWatch& watch) { watch.progress(*frames, at); });
    }
  };
  std::string error_text;
  for (int attempt = 0; attempt < 2; ++attempt) {
    pace_->update([](PaceWatch& watch) { watch.start(PaceClock::now()); });
    auto process =
        std::make_unique<platform::ChildProcess>(recording_command(base, attempt, output), child);
    // A process still running after the check is the recorder; one that ended has told why on
    // its standard error, and the next variant overwrites the same output.
    if (!process->wait_for(options_.launch_check)) return process;
    error_text = last_characters(without_progress(process->diagnostics()), kLaunchErrorChars);
  }
  pace_->update([](PaceWatch& watch) { watch.finish(PaceClock::now()); });
  throw ProcessError("Не удалось запустить запись: " + error_text);
}

boost::json::object Recorder::start_recording(const boost::json::value& monitors,
                                              const std::vector<std::string>& symbols,
                                              const std::vector<std::string>& moex_symbols,
                                              const boost::json::value& context_after_sec) {
  std::lock_guard lock(recording_lock_);
  if (record_.get().active) throw Refusal("Запись уже идёт");
  const fs::path ffmpeg = ffmpeg_path(options_.folders.root);
  const platform::DiskSpace disk = options_.disk(options_.data_dir);
  const std::uint64_t reserve = disk_reserve(disk.total_bytes);
  if (disk.free_bytes < reserve) throw Refusal(disk_reserve_refusal(reserve));
  const int horizon = context_horizon(context_after_sec);

  std::vector<std::int64_t> selected;
  if (monitors.is_array()) {
    for (const boost::json::value& id : monitors.get_array()) selected.push_back(monitor_id(id));
  } else if (!monitors.is_null()) {
    selected.push_back(monitor_id(monitors));
  }
  std::vector<boost::json::object> chosen;
  for (const boost::json::value& screen : options_.monitors()) {
    if (!screen.is_object()) continue;
    const std::int64_t id = integer_at(screen.get_object(), "id");
    if (std::find(selected.begin(), selected.end(), id) != selected.end()) {
      chosen.push_back(screen.get_object());
    }
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const boost::json::object& a, const boost::json::object& b) {
                     return std::pair(integer_at(a, "x"), integer_at(a, "y")) <
                            std::pair(integer_at(b, "x"), integer_at(b, "y"));
                   });
  if (chosen.empty()) throw Refusal("Не выбран ни один монитор");
  boost::json::array screens(chosen.begin(), chosen.end());

  const std::string video_id = uuid4_hex();
  const Clock::time_point start_moment = options_.journal.now();
  const LocalTime start = to_local(start_moment);
  const std::string started_at = to_iso(start);
  const std::string file_name =
      "session-" + compact_stamp(start) + "-" + video_id.substr(0, 8) + ".mp4";
  fs::create_directories(options_.folders.media);
  const fs::path output = options_.folders.media / file_name;
  // Video second 0 is the session's start: linking takes a trade's seconds since started_at as
  // its seconds in the video. FFmpeg stamps frames with the system clock, which is the journal's
  // clock too (journal.now() stands in for it only in tests of the rows).
  const CaptureBase base = build_recording_base(ffmpeg.string(), screens, options_.device,
                                                start_moment, options_.display);

  std::unique_ptr<platform::ChildProcess> recorder = launch_recorder(base, output);
  // From here on a failure must not leave a recorder capturing the screen with nothing that can
  // stop it: it is killed, and its file and rows go with it.
  bool rows_written = false;
  try {
    insert_session_rows(options_.journal.db, video_id, file_name, started_at, horizon, base.layout);
    rows_written = true;
    const boost::json::object marker{
        {"video_id", video_id}, {"started_at", started_at}, {"path", output.string()}};
    fs::path temp = options_.marker;
    temp += ".tmp";
    platform::write_file_atomic(options_.marker, temp, json::write(marker, json::kSpaced));
  } catch (...) {
    recorder.reset();
    pace_->update([](PaceWatch& watch) { watch.finish(PaceClock::now()); });
    remove_quietly(output);
    if (rows_written) {
      try {
        delete_session_rows(options_.journal.db, video_id);
      } catch (const std::exception&) {
        // The row then names a missing file and no duration; linking never picks such a video.
      }
    }
    throw;
  }

  // The record changes only now that rows and marker exist, so a start that failed above leaves
  // it as it was.
  RecordingRecord record;
  record.active = true;
  record.video_id = video_id;
  record.started_at = started_at;
  record.path = output.string();
  for (const boost::json::value& entry : base.layout) {
    record.monitors.push_back(integer_at(entry.as_object(), "id"));
  }
  record.monitor_layout = base.layout;
  record.context_after_sec = horizon;
  record_.set(std::move(record));
  process_ = std::move(recorder);

  start_market(video_id, symbols, moex_symbols);

  // The watcher of the last session has been asked to stop by its stop; it may still be in an
  // import, which this waits for.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
  return recording_status(options_.journal.now());
}

void Recorder::start_market(const std::string& video_id, const std::vector<std::string>& symbols,
                            const std::vector<std::string>& moex_symbols) {
  if (!options_.start_market) return;
  // The session records whatever the collectors do: a failure here is logged, not the start's.
  try {
    std::vector<std::string> crypto = symbols;
    std::vector<std::string> moex = moex_symbols;
    if (crypto.empty() || moex.empty()) {
      journal::Connection db = journal::connect(options_.journal.db);
      if (crypto.empty()) crypto = market::default_crypto_symbols(db);
      if (moex.empty()) moex = market::default_moex_symbols(db, options_.journal);
    }
    options_.start_market(video_id, crypto, moex);
  } catch (const std::exception& error) {
    log_error("recording_market_start", error);
  }
}

void Recorder::watch(std::stop_token stop) {
  WatcherMemory memory;
  std::mutex mutex;
  std::condition_variable_any wake;  // only ever woken by the stop request
  // `active` is looked at between imports only; the stop of this session also ends the wait.
  while (record_.get().active) {
    watcher_round(memory);
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, options_.watcher_period, [] { return false; });
    if (stop.stop_requested()) break;
  }
}

void Recorder::watcher_round(WatcherMemory& memory) {
  std::optional<std::string> signature;
  if (!options_.cscalp_log_dir.empty()) {
    signature = cscalp_log_signature(options_.cscalp_log_dir);
    if (memory.imported_signature == signature && !memory.entries_ahead) return;
  }
  const Clock::time_point before = options_.journal.now();
  try {
    options_.import_cscalp();
  } catch (...) {
    // An import that fails changes nothing; the next round tries again.
    memory.imported_signature.reset();
    return;
  }
  if (signature) {
    memory.imported_signature = std::move(signature);
    // The import linked entries up to a few seconds past its own now; a trade entered later
    // (a log clock ahead of this PC's) links only at a later import, so the rounds go on
    // importing while there is one.
    memory.entries_ahead = any_entry_after(options_.journal.db, before + kLiveLinkAhead);
  }
}

boost::json::object Recorder::stop_recording() {
  if (options_.stop_market) {
    try {
      options_.stop_market();
    } catch (const std::exception& error) {
      log_error("recording_market_stop", error);
    }
  }
  boost::json::object result;
  {
    std::lock_guard lock(recording_lock_);
    const RecordingRecord record = record_.get();
    if (!record.active) throw Refusal("Запись не запущена");
    const Clock::time_point stopped_at = options_.journal.now();
    // "q" and a line feed make FFmpeg finish the file and quit. A recorder that died on its own
    // meanwhile refuses the write and is found ended at once.
    const bool quit = process_->write_stdin("q\n") && process_->wait_for(options_.quit_wait);
    if (!quit) {
      process_->terminate();
      if (!process_->wait_for(options_.kill_wait)) {
        throw ProcessError("the recorder process " + std::to_string(process_->pid()) +
                           " did not end after it was killed");
      }
    }
    pace_->update([](PaceWatch& watch) { watch.finish(PaceClock::now()); });
    const fs::path path = record.path.value_or("");
    const std::optional<double> duration = probe(path, options_.folders.root);
    const std::int64_t size = size_of(path);
    check_duration(*record.video_id, record.started_at.value_or(""), stopped_at, duration);

    {
      journal::Connection db = journal::connect(options_.journal.db);
      journal::Transaction transaction(db);
      journal::Statement update = db.prepare(kUpdateVideo);
      update.bind(1, *record.video_id);
      update.bind(2, duration);
      update.bind(3, size);
      update.run();
      sync_videos(db, options_.journal);
      transaction.commit();
      std::vector<boost::json::object> trades;
      journal::Statement select = db.prepare(kTradesOfVideo);
      select.bind(1, *record.video_id);
      while (select.step()) trades.push_back(select.row_object());
      // A snapshot that cannot be made is skipped; FFmpeg gone since the start ends the snapshot
      // run but not the stop, which has a finished file and linked trades to keep.
      try {
        ensure_snapshots_of_trades(options_.folders, db, trades,
                                   std::max(1u, options_.snapshot_workers));
      } catch (const std::exception& error) {
        log_error("recording_snapshots", error);
      }
    }

    record_.update([](RecordingRecord& current) { current.active = false; });
    process_.reset();
    watcher_.request_stop();
    std::error_code ignored;
    fs::remove(options_.marker, ignored);
    result = {
        {"video_id", *record.video_id}, {"duration", optional_number(duration)}, {"size", size}};
  }
  try {
    options_.import_cscalp();
  } catch (...) {
    // Trades this import would add are linked by the next one.
  }
  return result;
}

std::optional<boost::json::object> Recorder::recover_interrupted_recording() {
  std::lock_guard lock(recording_lock_);
  std::error_code missing;
  if (!fs::exists(options_.marker, missing)) return std::nullopt;
  try {
    const auto [video_id, path] = read_marker(options_.marker);
    if (size_of(path) == 0) {
      // Nothing was recorded; the row stays without a duration, which linking never picks.
      fs::remove(options_.marker);
      return std::nullopt;
    }
    const std::optional<double> duration = probe(path, options_.folders.root);
    journal::Connection db = journal::connect(options_.journal.db);
    journal::Transaction transaction(db);
    journal::Statement update = db.prepare(kUpdateVideo);
    update.bind(1, video_id);
    update.bind(2, duration);
    update.bind(3, size_of(path));
    update.run();
    sync_videos(db, options_.journal);
    transaction.commit();
    fs::remove(options_.marker);
    return boost::json::object{{"video_id", video_id}, {"duration", optional_number(duration)}};
  } catch (const std::exception& error) {
    log_error("recording_recovery", error);
    return std::nullopt;
  }
}

void Recorder::set_aside_unlinked_media() {
  try {
    std::optional<fs::path> recovering;
    std::error_code missing;
    if (fs::exists(options_.marker, missing)) {
      try {
        recovering = read_marker(options_.marker).second;
      } catch (const std::exception&) {
        // The recovery reports the marker itself; its recording could be any of the files.
        return;
      }
    }
    for (const UnlinkedFile& file : recording::set_aside_unlinked_media(
             options_.folders.media, options_.journal.db, made_at_, recovering)) {
      if (file.to) {
        log_error("media_unlinked",
                  FileError(file.from.string() + " is named by no videos row; moved to " +
                            file.to->string()));
      } else {
        log_error("media_unlinked",
                  FileError(file.from.string() + " is named by no videos row and could not be " +
                            "moved aside: " + file.error));
      }
    }
  } catch (const std::exception& error) {
    log_error("media_unlinked", error);
  }
}

void Recorder::check_duration(const std::string& video_id, const std::string& started_at,
                              Clock::time_point stopped_at,
                              const std::optional<double>& duration) const {
  const std::optional<LocalTime> started = parse_local_iso(started_at);
  if (!started) return;
  const double session =
      static_cast<double>(wall_clock_micros(to_local(stopped_at)) - wall_clock_micros(*started)) /
      1e6;
  if (!duration) {
    log_error("recording_duration",
              Failure("the video of session " + video_id + " cannot be measured; its session " +
                      "lasted " + seconds_text(session) + " s"));
    return;
  }
  const double difference = *duration - session;
  if (std::abs(difference) <= kDurationSlackSeconds) return;
  log_error("recording_duration",
            Failure("the video of session " + video_id + " lasts " + seconds_text(*duration) +
                    " s, " + seconds_text(std::abs(difference)) + " s " +
                    (difference < 0 ? "shorter" : "longer") + " than its session of " +
                    seconds_text(session) + " s"));
}

void Recorder::log_error(std::string_view operation, const std::exception& error) const {
  if (!options_.log_error) return;
  try {
    options_.log_error(operation, error);
  } catch (...) {
    // The error log is the last place an error can go.
  }
}

}  // namespace kavrel::recording
