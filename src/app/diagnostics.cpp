/*
 * Builds the diagnostic report from the disk figures of the data folder, a search for ffmpeg and
 * the tail of the application log. diagnostic_report gathers the parts in turn. A log that yields
 * no content becomes an empty array and a tool that is not found becomes false, so neither stops
 * the report.
 */
#include "app/diagnostics.h"

#include <string_view>
#include <system_error>

#include "common/json_text.h"
#include "common/local_time.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/system.h"

namespace kavrel::app {
namespace fs = std::filesystem;
namespace {

boost::json::array recent_errors(const fs::path& log_file) {
  boost::json::array entries;
  const auto content = platform::read_file(log_file);
  if (!content) return entries;
  const std::string clean = utf8::sanitize(*content);
  const std::vector<std::string_view> lines = text::split_lines(clean);
  // The comparison guards the unsigned subtraction, which would wrap for a short log: 120 lines
  // start at index 70, 30 lines at 0. Blank and damaged lines count towards the 50, so fewer
  // entries may come back.
  const std::size_t first = lines.size() > kReportRecentErrors ? lines.size() - kReportRecentErrors : 0;
  for (std::size_t index = first; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (text::trim(line).empty()) continue;
    // A damaged or hand-edited line is left out rather than failing the whole report.
    auto entry = json::try_parse(line);
    if (entry && entry->is_object()) entries.push_back(std::move(*entry));
  }
  return entries;
}

bool ffmpeg_available(const Paths& paths) {
  // With an error_code, a failed check counts as not found instead of throwing, and the search
  // goes on to PATH.
  std::error_code error;
  // The bundled tool: tools/ffmpeg.exe on Windows, tools/ffmpeg here.
  if (fs::is_regular_file(paths.root / "tools" / "ffmpeg", error)) return true;
  return platform::find_on_path("ffmpeg").has_value();
}

}  // namespace

boost::json::object diagnostic_report(const Paths& paths, bool recording_active) {
  const platform::DiskSpace disk = platform::disk_space(paths.data);
  boost::json::object report;
  report["app"] = "Kavrel Studio";
  report["version"] = kAppVersion;
  report["generated_at"] = utc_iso_with_offset(Clock::now());
  report["windows"] = platform::os_name();
  boost::json::object storage;
  storage["path"] = paths.data.string();
  storage["free_bytes"] = disk.free_bytes;
  storage["total_bytes"] = disk.total_bytes;
  report["storage"] = std::move(storage);
  report["ffmpeg_available"] = ffmpeg_available(paths);
  report["recording"] = boost::json::object{{"active", recording_active}};
  report["recent_errors"] = recent_errors(paths.app_log);
  return report;
}

}  // namespace kavrel::app
