// Recording sessions: one FFmpeg process captures the selected monitors into one MP4 file while the
// CScalp logs are re-imported every few seconds, so that new trades link to the running video. The
// shared recording record, the start and stop of a session, its journal rows, the marker file that
// survives a crash and the repair of a session a crash cut off.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/guarded.h"
#include "common/local_time.h"
#include "journal/context.h"
#include "market/collector.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recording/ffmpeg.h"
#include "recording/media.h"
#include "recording/monitors.h"
#include "recording/progress.h"

namespace kavrel::recording {

// Bytes per second a recording is assumed to take when the free space is turned into hours.
inline constexpr double kRecordingBytesPerSecond = 8'388'608.0;

// The current (or last) session. A stop resets only `active`; the rest keeps the last session.
struct RecordingRecord {
  bool active = false;
  std::optional<std::string> video_id;
  std::optional<std::string> started_at;
  std::optional<std::string> path;
  std::vector<std::int64_t> monitors;  // ids in monitor-layout order
  boost::json::array monitor_layout;
  int context_after_sec = 60;
};

// `free_bytes`, `estimated_hours` (one decimal) and `warning` (under 2 hours) for a free-space
// figure.
boost::json::object disk_status(std::uint64_t free_bytes);

// The free space a start demands: the greater of 5 GiB and 5 % of the disk's total size (the
// fraction of a byte dropped).
std::uint64_t disk_reserve(std::uint64_t total_bytes);

// The refusal of a start for want of space, the reserve written in GiB with one decimal
// ("… Нужно не менее 9.3 ГБ.").
std::string disk_reserve_refusal(std::uint64_t reserve_bytes);

// The follow-up horizon of a session in seconds: null or 0 means 60; a number loses its fraction;
// a text must spell a whole number (optional sign, digits, white space around); the result is
// clamped to 5…3600. Throws Refusal for anything else (another text, a boolean, a list).
int context_horizon(const boost::json::value& value);

// A selected monitor id: a number without its fraction, or a text that spells a whole number.
// Throws Refusal for anything else.
std::int64_t monitor_id(const boost::json::value& value);

// The last `max_chars` characters of the bytes read as UTF-8, undecodable bytes replaced by U+FFFD.
std::string last_characters(std::string_view bytes, std::size_t max_chars);

// What a recorder works with; every outside effect is a seam the tests can replace.
struct RecorderOptions {
  MediaFolders folders;             // root (tools/ffmpeg), media, snapshots, clips, db
  std::filesystem::path data_dir;   // the disk measured for the reserve and the status
  std::filesystem::path marker;     // recording-in-progress.json in the configuration folder
  journal::JournalContext journal;  // db + clock; live_video is filled by the Recorder itself
  CaptureDevice device = CaptureDevice::x11grab;
  std::string display;  // X display name for x11grab ($DISPLAY at start of the program)
  std::function<boost::json::array()> monitors = [] { return recording::monitors(); };
  std::function<platform::DiskSpace(const std::filesystem::path&)> disk = platform::disk_space;
  // The watcher's and the stop's import; its failures are ignored.
  std::function<void()> import_cscalp = [] {};
  // Starts the market collectors with the session id and the watch lists (the defaults already
  // put in for an empty list); no-op while unset. Called under the recording lock.
  std::function<void(const std::string& session_id, const std::vector<std::string>& symbols,
                     const std::vector<std::string>& moex_symbols)>
      start_market = {};
  // Stops the market collectors; called first in every stop, before the recording lock.
  std::function<void()> stop_market = {};
  // Writes an error to the error log under an operation name ("recording_recovery", …).
  std::function<void(std::string_view operation, const std::exception&)> log_error = {};
  std::chrono::milliseconds launch_check{1000}, watcher_period{4000}, quit_wait{20000},
      kill_wait{5000};
  unsigned snapshot_workers = std::thread::hardware_concurrency();
  // The CScalp log folder that import_cscalp reads. When set, a watcher round skips the import
  // while the Dispatcher and Trader logs below it (paths, modification times, sizes) are as they
  // were at its last import that succeeded, and no trade's entry lay beyond what that import could
  // link to the live video; an import of unchanged logs would store nothing new. When empty, every
  // round imports.
  std::filesystem::path cscalp_log_dir;
};

// The process-wide recording: its record, its FFmpeg process and its watcher thread.
//
// Threads: start_recording, stop_recording and recover_interrupted_recording may be called from
// any thread; they run one at a time under the recording lock (a plain, non-re-entrant mutex),
// which a start holds for its launch checks and the collectors' start and a stop for finishing the
// file, linking and snapshots (minutes for a long session). record(), active(), live_video() and
// recording_status() take no lock of the recording and never wait for a start or a stop.
class Recorder {
 public:
  Recorder(RecorderOptions options, const market::MarketCollector& market);
  // Ends a running watcher thread (waiting for an import it is in). Does not stop a recording: a
  // recorder process still running is killed with its ChildProcess, its file readable up to its
  // last fragment and the marker left for the next start-up's recovery (shutdown stops the
  // session explicitly before this).
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  RecordingRecord record() const { return record_.get(); }
  bool active() const { return record_.get().active; }
  // The running recording, as video linking needs it.
  journal::LiveVideo live_video() const;
  // The journal context of the options with live_video reading this recorder: the one every
  // import and linking of the program should use.
  const journal::JournalContext& journal_context() const { return options_.journal; }

  // `active`, `video_id`, `started_at`, `monitors`, `monitor_layout`, `elapsed`, `disk`, `market`,
  // `fell_behind`. The disk is measured now; a disk that cannot be measured reports 0 free bytes.
  // `fell_behind` is true once the running (or last) session's recorder has not kept up (see
  // PaceWatch::fell_behind): its video has fewer frames, each still at its own time; false before
  // the first session.
  boost::json::object recording_status(Clock::time_point now) const;

  // Starts a session; answers the status record. `monitors`: the selected ids (a list of numbers
  // or numeric texts; null selects none, a single id counts as a list of one). `context_after_sec`:
  // number, numeric text or null. Refusals: "Запись уже идёт", the disk reserve's text, a
  // non-numeric horizon or monitor id, "Не выбран ни один монитор". Failures: FFmpeg missing
  // (kFfmpegMissing), ProcessError "Не удалось запустить запись: " + FFmpeg's last 800 characters,
  // DatabaseError or FileError of the rows or the marker (the launched recorder is then killed and
  // its file removed, so that nothing records unseen). A start that fails leaves no row, no marker
  // and the record as it was.
  boost::json::object start_recording(const boost::json::value& monitors,
                                      const std::vector<std::string>& symbols,
                                      const std::vector<std::string>& moex_symbols,
                                      const boost::json::value& context_after_sec);

  // Stops the collectors, then the session: FFmpeg finishes the file (killed when it ignores the
  // quit command), the duration and size are stored, the trades relinked and the snapshots of
  // those on this video made, the marker deleted; a last import follows. A video that lasts more
  // than a second less (or more) than its session, or cannot be measured, is written to the error
  // log as "recording_duration": linked seconds past its end show nothing. Answers `video_id`,
  // `duration` (or null), `size`. Refusal "Запись не запущена" when idle (the collectors were
  // stopped all the same). Throws ProcessError when the recorder outlives its kill, and
  // DatabaseError; the session then stays active with its marker and can be stopped again.
  boost::json::object stop_recording();

  // Repairs the session of the marker left by a crash: stores its file's duration and size and
  // relinks the trades; answers `video_id` and `duration`, or nothing (no marker, or a missing or
  // empty file, whose marker is deleted). Errors are written through log_error under
  // "recording_recovery" and keep the marker; nothing is answered then. Never throws.
  std::optional<boost::json::object> recover_interrupted_recording();

  // Moves the media files that no videos row names aside into media/unlinked/ (see
  // set_aside_unlinked_media), each written to the error log as "media_unlinked": only files
  // changed before this Recorder was made, and never the recording of a crash marker, which
  // recover_interrupted_recording repairs; a marker that cannot be read leaves every file where
  // it is, since its recording is unknown. Errors are written to the error log under the same
  // name. Never throws. Meant for start-up, before anything can upload or record.
  void set_aside_unlinked_media();

 private:
  struct WatcherMemory;
  void watch(std::stop_token stop);
  void watcher_round(WatcherMemory& memory);
  std::unique_ptr<platform::ChildProcess> launch_recorder(const CaptureBase& base,
                                                          const std::filesystem::path& output);
  void start_market(const std::string& video_id, const std::vector<std::string>& symbols,
                    const std::vector<std::string>& moex_symbols);
  // Logs a video that strays from its session's length (see stop_recording).
  void check_duration(const std::string& video_id, const std::string& started_at,
                      Clock::time_point stopped_at, const std::optional<double>& duration) const;
  void log_error(std::string_view operation, const std::exception& error) const;

  RecorderOptions options_;
  const market::MarketCollector& market_;
  Guarded<RecordingRecord> record_;
  // The pace of the running (or last) recorder, fed by its standard error's reading thread; shared
  // with that thread's callback.
  const std::shared_ptr<Guarded<PaceWatch>> pace_ = std::make_shared<Guarded<PaceWatch>>();
  // Files of the media folder older than this were there before the program started.
  const std::filesystem::file_time_type made_at_ = std::filesystem::file_time_type::clock::now();

  std::mutex recording_lock_;
  // State below is protected by recording_lock_.
  std::unique_ptr<platform::ChildProcess> process_;  // the running recorder
  std::jthread watcher_;                             // the watcher of the current or last session
};

}  // namespace kavrel::recording
