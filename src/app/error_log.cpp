/*
 * Appends application errors to a log file, one JSON object per line, and cuts the file to its
 * newest lines once it passes a size limit. log_app_error builds the line with error_log_line and
 * hands it to append_log_line, which holds one process-wide lock while it writes and, if needed,
 * rotates. A failure on that path ends as a false result or is dropped.
 */
#include "app/error_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "app/paths.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/files.h"

namespace kavrel::app {
namespace fs = std::filesystem;
namespace {

// One lock for every log writer in the process: an append and the rotation that may follow it
// must not interleave with another thread's.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool append_bytes(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    // write may accept only part of the buffer, so the loop sends the rest: after 60 of 100 bytes,
    // 40 remain.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // close runs even after a failed write, which frees the descriptor, and its own failure also
  // makes the result false.
  return ::close(fd) == 0 && ok;
}

// Needs log_mutex held by the caller: a line appended between the read and the replacement would
// be lost.
void rotate(const fs::path& file) {
  const auto content = platform::read_file(file);
  if (!content) return;
  const std::string clean = utf8::sanitize(*content);
  const std::vector<std::string_view> lines = text::split_lines(clean);
  const std::size_t first = lines.size() > kLogKeptLines ? lines.size() - kLogKeptLines : 0;
  std::string kept;
  for (std::size_t index = first; index < lines.size(); ++index) {
    kept.append(lines[index]);
    kept += '\n';
  }
  // Replaced through a temporary file so that a crash mid-rotation leaves the old log whole.
  platform::write_file_atomic(file, fs::path(file.string() + ".tmp"), kept);
}

}  // namespace

std::string error_log_line(Clock::time_point at, std::string_view operation,
                           const std::exception& error, const boost::json::object& details) {
  boost::json::object entry;
  entry["at"] = utc_iso_with_offset(at);
  entry["version"] = kAppVersion;
  entry["operation"] = utf8::sanitize(operation);
  entry["error_type"] = error_type_name(error);
  entry["message"] = utf8::prefix(error.what(), kLogMessageChars);
  entry["details"] = details;
  return json::write(entry, json::kSpaced);
}

bool append_log_line(const fs::path& log_file, std::string_view line) noexcept {
  try {
    std::lock_guard lock(log_mutex());
    std::error_code error;
    fs::create_directories(log_file.parent_path(), error);
    // For a folder that already exists create_directories returns false without an error, so the
    // code is tested instead of the result.
    if (error) return false;
    std::string bytes(line);
    bytes += '\n';
    if (!append_bytes(log_file, bytes)) return false;
    // On failure file_size returns the largest value, which passes the comparison; testing the
    // error afterwards prevents a rotation.
    if (fs::file_size(log_file, error) > kLogRotateAboveBytes && !error) rotate(log_file);
    return !error;
  } catch (...) {
    // A throw from the rotation also ends here, so false does not prove that the line was left
    // unwritten.
    return false;
  }
}

void ErrorLog::log_app_error(std::string_view operation, const std::exception& error,
                             const boost::json::object& details) const noexcept {
  try {
    append_log_line(log_file_, error_log_line(Clock::now(), operation, error, details));
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace kavrel::app
