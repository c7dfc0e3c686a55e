// The recording record that every part of the program reads, and the status the page polls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/guarded.h"
#include "common/local_time.h"
#include "journal/context.h"
#include "market/collector.h"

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

// `free_bytes`, `estimated_hours` (one decimal) and `warning` (under 2 hours) for a free-space figure.
boost::json::object disk_status(std::uint64_t free_bytes);

// The process-wide recording record and its status.
class Recorder {
 public:
  Recorder(std::filesystem::path data_dir, const market::MarketCollector& market);

  RecordingRecord record() const { return record_.get(); }
  bool active() const { return record_.get().active; }
  // What the page shows as "the running recording" for linking new trades.
  journal::LiveVideo live_video() const;

  // `active`, `video_id`, `started_at`, `monitors`, `monitor_layout`, `elapsed`, `disk`, `market`.
  // Takes no lock of the recording itself; the disk is measured now.
  boost::json::object recording_status(Clock::time_point now) const;

 private:
  std::filesystem::path data_dir_;
  const market::MarketCollector& market_;
  Guarded<RecordingRecord> record_;
};

}  // namespace kavrel::recording
