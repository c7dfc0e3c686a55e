// The trader's risk limits as the CScalp terminal writes them into its logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/json/object.hpp>

#include "journal/context.h"
#include "journal/database.h"

namespace kavrel::journal {

// One state of a log file as the file system describes it. A file that is appended to, rewritten,
// replaced or has its permissions changed gets another stamp (the change time moves with all of
// them), so a stamp seen again means the bytes read under it are still the file's bytes.
struct LogStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const LogStamp&) const = default;
};

// The stamp of the file at `path`, or nothing when it cannot be looked at.
std::optional<LogStamp> log_stamp(const std::filesystem::path& path);

// Reads up to `length` bytes at `offset` of an open file into `out`, which ends up as long as what
// was read (its memory is kept for the next read); the number read, or nothing on a read error.
std::optional<std::size_t> read_file_range(int fd, std::uint64_t offset, std::size_t length,
                                           std::string& out);

// The stamp of a file's status as fstat or stat gave it.
LogStamp stamp_of(const struct ::stat& info);

// File times move in clock steps of a few milliseconds, so two writes of the same size within one
// step leave the same stamp. True when the stamp is so much older than now that no later write
// can share it.
bool is_settled(const LogStamp& stamp);

// One setting as a scan found it, before it is stored.
struct RiskFinding {
  std::string key;
  std::string unit;
  std::string value;   // the number as written
  std::string raw;
  std::string source;  // file name
  bool operator==(const RiskFinding&) const = default;
};

// What a scan of the logs found: the settings in key order of the table, the daily limit last.
struct RiskScan {
  std::vector<RiskFinding> found;
  std::int64_t files_scanned = 0;
  bool daily_drawdown_found = false;
  bool operator==(const RiskScan&) const = default;
};

// What each log holds for the scan, kept by file stamp so that an unchanged log is not read again
// and a log that only grew is read from near its old end. Any thread.
class RiskLogCache {
 public:
  RiskLogCache();
  ~RiskLogCache();
  RiskLogCache(const RiskLogCache&) = delete;
  RiskLogCache& operator=(const RiskLogCache&) = delete;

  struct Entry;

 private:
  friend RiskScan scan_cscalp_risk_settings(const std::vector<std::filesystem::path>& files,
                                            RiskLogCache* cache);
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<const Entry>> entries_;
};

// Reads the 300 most recently modified of `files` for the stop-loss, trailing-stop, take-profit
// and daily-loss settings, each from the newest file that mentions it. With a cache, unchanged
// files are not read again.
RiskScan scan_cscalp_risk_settings(const std::vector<std::filesystem::path>& files,
                                   RiskLogCache* cache = nullptr);

// Upserts every finding of `scan` into `risk_settings` in the caller's transaction, observed now.
// Returns `found`, `files_scanned`, `daily_drawdown_found`.
boost::json::object store_cscalp_risk_settings(Connection& db, const RiskScan& scan,
                                               const JournalContext& context);

// The scan result as store_cscalp_risk_settings returns it, without storing.
boost::json::object risk_scan_result(const RiskScan& scan);

// Scans `files` and stores what it finds: scan_cscalp_risk_settings then
// store_cscalp_risk_settings.
boost::json::object extract_cscalp_risk_settings(Connection& db,
                                                 const std::vector<std::filesystem::path>& files,
                                                 const JournalContext& context);

// `settings`, `daily_drawdown_limit`, `daily_drawdown_status`, `calculated_drawdown_is_not_limit`.
boost::json::object cscalp_risk_status(Connection& db);

}  // namespace kavrel::journal
