// The local error log: one JSON line per failed operation in CONFIG_DIR/logs/app-errors.jsonl,
// trimmed to its last 1000 lines once it grows past 2 MiB.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/local_time.h"

namespace kavrel::app {

inline constexpr std::uintmax_t kLogRotateAboveBytes = 2'097'152;
inline constexpr std::size_t kLogKeptLines = 1000;
inline constexpr std::size_t kLogMessageChars = 1000;

// The entry's JSON text (no line end): `at`, `version`, `operation`, `error_type`, `message` cut to
// its first 1000 characters, `details`, with ", " and ": " separators and non-ASCII as it is.
std::string error_log_line(Clock::time_point at, std::string_view operation,
                           const std::exception& error, const boost::json::object& details);

// Appends one line (a line feed is added) and rotates: when the file is then larger than
// 2,097,152 bytes it is replaced by its last 1000 lines. Every writer in the process holds one lock
// for the append and the rotation, so concurrent lines are neither lost nor interleaved.
// Returns false when any step failed; nothing is thrown.
bool append_log_line(const std::filesystem::path& log_file, std::string_view line) noexcept;

class ErrorLog {
 public:
  explicit ErrorLog(std::filesystem::path log_file) : log_file_(std::move(log_file)) {}

  // Writes an entry for the failed operation. Never fails and never reports a failure; safe to
  // call from any thread.
  void log_app_error(std::string_view operation, const std::exception& error,
                     const boost::json::object& details = {}) const noexcept;

  const std::filesystem::path& file() const { return log_file_; }

 private:
  std::filesystem::path log_file_;
};

}  // namespace kavrel::app
