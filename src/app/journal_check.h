// The journal's health at start: SQLite's quick check of the file and, when it finds damage, the
// damaged file kept aside under a dated name, so that the program starts with a fresh journal and
// tells the trader, offering the newest backup. The notice lives as long as the process.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/paths.h"
#include "common/guarded.h"
#include "common/local_time.h"

namespace kavrel::app {

// What the start-up check found when the journal was damaged.
struct JournalDamage {
  std::string damaged_copy;           // where the damaged file is kept now
  std::string found_at;               // local ISO time of the check
  std::string problem;                // the quick check's findings
  std::optional<std::string> backup;  // the newest backup, offered for restore
  std::optional<std::string> backup_date;
  std::optional<std::string> restored_at;  // set once that backup is restored
};

// Runs the quick check on the journal. A damaged one is renamed, with the files SQLite keeps
// beside it, to kavrel.damaged-YYYYMMDD-HHMMSS.sqlite3 in the data folder (never deleted), and the
// answer says where and offers the newest backup; the next connect() then makes a fresh journal.
// Nothing when the journal is whole or absent, or when the check cannot tell (the file is locked
// or unreadable: that is no damage, and opening the journal reports it). Throws FileError when the
// damaged file cannot be renamed. Runs on the main thread before the journal is first opened.
std::optional<JournalDamage> check_journal(const Paths& paths, Clock::time_point now);

// The damage notice of this run, shared by the start-up, the state answer and the restore.
class JournalNotice {
 public:
  void set(std::optional<JournalDamage> damage) { damage_.set(std::move(damage)); }
  std::optional<JournalDamage> get() const { return damage_.get(); }

  // Restores the backup the notice offers, by restore_backup(), and notes when. Refusal "Нет
  // резервной копии журнала для восстановления" when the notice offers none; otherwise what
  // restore_backup() answers and throws. Any thread.
  boost::json::object restore(const Paths& paths, Clock::time_point now);

  // For the state answer: null without damage, else `damaged_copy`, `found_at`, `problem`,
  // `backup` (null, or `path` and `date`) and `restored_at` (null until restored), in this order.
  boost::json::value to_json() const;

  // The notice of the running program.
  static JournalNotice& program();

 private:
  Guarded<std::optional<JournalDamage>> damage_;
};

}  // namespace kavrel::app
