// Import of the CScalp terminal's own HTML logs: fill lines and fee lines of the Dispatcher logs
// become executions keyed by the terminal's trade id, then the trades are rebuilt. A background
// importer repeats the import of recent logs whenever they change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/guarded.h"
#include "journal/context.h"
#include "journal/risk.h"

namespace kavrel::journal {

// One fill line of a log.
struct CscalpFill {
  std::string layer;      // VENUE.SYMBOL as written
  std::string trade_id;   // digits
  std::string order_id;   // digits
  std::string price;      // digits, commas and points, as written
  std::string amount;     // likewise
  std::string direction;  // "Buy" or "Sell"
  std::string time;       // DD.MM.YYYY H:MM:SS
};

// The log text with every tag ("<" to the next ">", across line breaks too) replaced by a space.
std::string strip_tags(std::string_view html);

// The fill lines of tag-stripped log text, in text order.
std::vector<CscalpFill> parse_fill_lines(std::string_view text);

// Trade id → fee text of the fee lines of tag-stripped log text; a later line for an id wins.
std::map<std::string, std::string> parse_fee_lines(std::string_view text);

// What one log file holds, read as the import reads it: its fill lines and its fee map.
struct CscalpLog {
  std::vector<CscalpFill> fills;
  std::map<std::string, std::string> fees;
};

// Reads, decodes and strips one log file and parses its lines; nothing when it cannot be read.
// The overload with a buffer reuses its memory from file to file.
std::optional<CscalpLog> read_cscalp_log(const std::filesystem::path& file);
std::optional<CscalpLog> read_cscalp_log(const std::filesystem::path& file, std::string& buffer);

// The log folder: CSCAlP_LOG_DIR when set, else the terminal's folder under the Wine prefix.
std::filesystem::path cscalp_log_dir();

// Serialises the database phase of every CScalp import in the process. Keeps what it read of each
// log (by file stamp) and what its last import left in the journal, so that a repeated import of
// logs that did not change, or only grew by lines without fills, reads little and writes nothing.
class CscalpImporter {
 public:
  CscalpImporter(JournalContext context, std::filesystem::path log_dir);
  ~CscalpImporter();
  CscalpImporter(const CscalpImporter&) = delete;
  CscalpImporter& operator=(const CscalpImporter&) = delete;

  // Reads every Dispatcher_*.html below the log folder (only those modified in the last 48 hours
  // when `recent_only`), stores the new fills, reads the risk settings when `include_risk`, and
  // rebuilds the trades. A fill the journal holds already, by its identifier or by another route
  // (KnownFills), is not stored again. Returns `files_scanned`, `executions_found`,
  // `executions_added`, `trades`, `log_dir`, `risk_settings`, `duplicates` (the fills found that
  // were stored already), and calls context.imported() after it committed new executions. Throws
  // Refusal "Каталог журналов CScalp не найден: …" or for an impossible date, and DatabaseError;
  // nothing of the run is stored then, unless the failure comes after the rebuild has committed
  // the trades. Any thread.
  boost::json::object import_cscalp_logs(bool recent_only = false, bool include_risk = true);

  const std::filesystem::path& log_dir() const { return log_dir_; }
  const JournalContext& context() const { return context_; }

  struct LogState;     // one log as last read
  struct StoredState;  // what the last import left in the journal
  struct Collected;    // the executions found in the logs

 private:
  JournalContext context_;
  std::filesystem::path log_dir_;
  std::mutex logs_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<const LogState>> logs_;  // under logs_mutex_
  std::shared_ptr<const Collected> collected_;                            // under logs_mutex_
  std::shared_ptr<const StoredState> stored_;                             // under import_mutex_
  RiskLogCache risk_cache_;
  // Held for the database phase of an import. One for all importers: the trade rebuild commits
  // part-way and then writes again, which another connection's import could lock out.
  static inline std::mutex import_mutex_;
};

// What the background importer last did.
struct CscalpAutoState {
  std::string signature;                 // the last imported folder signature
  boost::json::value last_result;        // its last result object, or null
  std::optional<std::string> last_error;  // its last error text
};

// The background importer: on its own thread, every `period` (15 s), imports the recent logs when
// their names, times or sizes changed since its last successful import. Stopped by stop() or the
// destructor; a stop ends the wait at once.
class CscalpAutoImporter {
 public:
  CscalpAutoImporter(CscalpImporter& importer, std::chrono::milliseconds period = std::chrono::seconds(15));
  ~CscalpAutoImporter();

  void start();
  void stop();

  // One round: lists the recent logs and imports when their signature changed.
  void run_once();

  CscalpAutoState state() const { return state_.get(); }

 private:
  CscalpImporter& importer_;
  std::chrono::milliseconds period_;
  Guarded<CscalpAutoState> state_;
  std::jthread thread_;
};

}  // namespace kavrel::journal
