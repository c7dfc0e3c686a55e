// Copies of the journal that the trader can go back to: one online backup a day in `backups/` of
// the data folder, taken in the background after the day's first import, the newest seven kept;
// and the restore of one into the journal.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "app/paths.h"
#include "common/local_time.h"

namespace kavrel::app {

inline constexpr std::size_t kBackupsKept = 7;

struct BackupFile {
  std::filesystem::path path;
  std::string date;  // YYYY-MM-DD, the local day it was taken
};

// The backups in `folder` (named kavrel-YYYY-MM-DD.sqlite3), newest first; nothing when the folder
// is missing or unreadable. Other files there are not backups. Never throws.
std::vector<BackupFile> list_backups(const std::filesystem::path& folder);

// Takes the backup of `day` (YYYY-MM-DD) unless the folder holds one already: the journal's online
// backup (one consistent state while others write) into a partial file, mode 0600, renamed into
// place, so that a backup under its real name is always whole; then removes all but the newest
// seven backups. Answers whether it took one. Throws DatabaseError or FileError; the journal is
// only read.
bool take_daily_backup(const Paths& paths, std::string_view day);

// Takes the day's backup on a worker thread of its own after the day's first import, so that the
// import never waits for it. A failed backup is logged and tried again after the next import.
class BackupKeeper {
 public:
  struct Options {
    Paths paths;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::string_view operation, const std::exception& error)> log_error =
        [](std::string_view, const std::exception&) {};
  };

  explicit BackupKeeper(Options options);
  // Stops the worker, after the backup it is taking.
  ~BackupKeeper();
  BackupKeeper(const BackupKeeper&) = delete;
  BackupKeeper& operator=(const BackupKeeper&) = delete;

  // An import has committed new executions. Returns at once; the first call of a day that has no
  // backup yet wakes the worker. Any thread.
  void imported();

  // Waits until the worker has nothing left to do (for tests and the shutdown). Any thread.
  void settle();

 private:
  void run(std::stop_token stop);

  const Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> wanted_day_;  // a backup asked for; guarded by mutex_
  std::optional<std::string> done_day_;    // the last day backed up; guarded by mutex_
  bool working_ = false;                   // guarded by mutex_
  std::jthread worker_;                    // last: started when everything else exists
};

// Replaces the journal's content by the backup at `backup` and answers, keys in this order,
// `restored` true, `backup` (its path), `kept` (where the journal as it was has been kept:
// kavrel.before-restore-YYYYMMDD-HHMMSS.sqlite3 in the data folder) and `restart_required` true:
// the program's connections see the restored journal at once, but what the running program keeps
// in memory of the old one goes only with a restart. The copy waits for the journal's writers and
// is one transaction for them. Refusals: "Резервная копия журнала не найдена: PATH" and
// "Резервная копия журнала повреждена: PATH". Throws DatabaseError for a failed copy.
boost::json::object restore_backup(const Paths& paths, const std::filesystem::path& backup,
                                   Clock::time_point now);

}  // namespace kavrel::app
