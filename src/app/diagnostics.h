// The diagnostic report: a small JSON document describing the installation, with the last logged
// errors, that the trader can download or send to support.
#pragma once

#include <boost/json/object.hpp>

#include "app/paths.h"

namespace kavrel::app {

inline constexpr std::size_t kReportRecentErrors = 50;

// `app`, `version`, `generated_at`, `windows` (the platform's name), `storage` (`path`,
// `free_bytes`, `total_bytes`), `ffmpeg_available`, `recording` (`active`) and `recent_errors`: the
// entries of the last 50 lines of the log, oldest first; blank lines and lines that are not a JSON
// object are skipped. Throws FileError when the disk of the data folder cannot be measured.
boost::json::object diagnostic_report(const Paths& paths, bool recording_active);

}  // namespace kavrel::app
