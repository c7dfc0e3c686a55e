#include "recording/session.h"

#include <cmath>

#include "common/json_fields.h"
#include "platform/files.h"

namespace kavrel::recording {
namespace {

double round_to(double value, double step) { return std::round(value / step) * step; }

}  // namespace

boost::json::object disk_status(std::uint64_t free_bytes) {
  const double hours = round_to(static_cast<double>(free_bytes) / kRecordingBytesPerSecond / 3600.0, 0.1);
  return {
      {"free_bytes", free_bytes},
      {"estimated_hours", hours},
      {"warning", hours < 2},
  };
}

Recorder::Recorder(std::filesystem::path data_dir, const market::MarketCollector& market)
    : data_dir_(std::move(data_dir)), market_(market) {}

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
      elapsed = round_to(static_cast<double>(micros) / 1e6, 0.1);
    }
  }
  boost::json::array monitors;
  for (const std::int64_t id : record.monitors) monitors.emplace_back(id);
  // A data folder that cannot be measured reports no free space, which shows as the warning.
  std::uint64_t free_bytes = 0;
  try {
    free_bytes = platform::disk_space(data_dir_).free_bytes;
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
  };
}

}  // namespace kavrel::recording
