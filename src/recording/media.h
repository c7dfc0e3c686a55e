// Media made from recordings with FFmpeg: snapshot images of trades, one monitor cut out of a
// recording, and clips around trades.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "journal/database.h"

namespace kavrel::recording {

// Where the media live and which FFmpeg runs on them.
struct MediaFolders {
  std::filesystem::path root;       // the application folder, where tools/ffmpeg is looked for
  std::filesystem::path media;      // recordings
  std::filesystem::path snapshots;  // JPEG images
  std::filesystem::path clips;      // exports
  std::filesystem::path db;         // the journal
};

// The five positions (seconds from the video's start) of a trade's snapshots, in kind order
// before_entry, entry, exit, after_exit, follow_up. A missing or zero duration counts as exit + 15
// (at least 1); `horizon` is clamped to 5…3600.
struct SnapshotPosition {
  std::string kind;
  double position = 0;
};
std::vector<SnapshotPosition> snapshot_positions(std::optional<double> video_entry_sec,
                                                 std::optional<double> video_exit_sec,
                                                 std::optional<double> duration, int horizon);

// Extracts the trade's missing snapshot images and writes their trade_artifacts rows; returns the
// descriptors (id, kind, offset_sec, url) of the kinds that exist afterwards, in kind order.
// `trade` is a whole trades row. A trade without a video, or whose recording file is gone, gets
// the empty list. Images that exist are never made again. A kind whose FFmpeg run fails is left
// out. The rows are written in one transaction on `db` after the FFmpeg runs, and committed.
// Throws Failure(kFfmpegMissing) when an image must be made and there is no FFmpeg (nothing is
// written then), DatabaseError for the journal.
boost::json::array ensure_trade_snapshots(const MediaFolders& folders, journal::Connection& db,
                                          const boost::json::object& trade);

// Workers that ensure_snapshots_of_trades uses by default: one per processor core.
unsigned default_snapshot_workers();

// The snapshots of many trades: the same files and rows as ensure_trade_snapshots for each trade
// in turn, but the FFmpeg runs of all trades are spread over at most `workers` threads (0 counts
// as 1). Every read and write of `db` happens on the calling thread, before and after the runs;
// the rows of all trades are committed together. Throws as ensure_trade_snapshots.
void ensure_snapshots_of_trades(const MediaFolders& folders, journal::Connection& db,
                                const std::vector<boost::json::object>& trades,
                                unsigned workers = default_snapshot_workers());

// One monitor of a recording at full resolution, as clips/"session-{8}-monitor-{n+1}.mp4". An
// export that is no older than the recording is handed out again without running FFmpeg.
// Refusals: "Запись не найдена", "Для этой старой записи нет схемы отдельных мониторов",
// "Файл записи не найден". Throws Failure(kFfmpegMissing), ProcessError when FFmpeg fails. No
// time-out: a long recording takes as long as it takes. Opens its own journal connection.
std::filesystem::path export_monitor_video(const MediaFolders& folders, const std::string& video_id,
                                           std::int64_t monitor_id);

// One video of clips around one trade or around all trades of a period (dates YYYY-MM-DD,
// compared with the first 10 characters of entry_at), in clips. `pre_roll` is the route's text,
// read as a number of seconds (0 when absent or empty) and clamped to 0…3600. Every part is made
// in a working folder "kvr-clips-…" inside clips, which is removed on every way out.
// Refusals: "В выбранном периоде нет сделок с видео", "Файлы записей для выбранных сделок не
// найдены". Throws FormatError for a pre-roll that is no number, Failure(kFfmpegMissing),
// ProcessError when a part or the join fails or times out. Opens its own journal connection.
std::filesystem::path export_trade_clips(const MediaFolders& folders,
                                         const std::optional<std::string>& date_from,
                                         const std::optional<std::string>& date_to,
                                         const std::optional<std::string>& trade_id,
                                         const std::optional<std::string>& pre_roll = "15");

// One line of an FFmpeg concat list naming `path`: file '…' with every ' written as '\''.
std::string concat_line(const std::filesystem::path& path);

}  // namespace kavrel::recording
