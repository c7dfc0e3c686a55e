/*
 * Copies the journal once a day and puts a copy back on request. An import leaves a wanted day in
 * a shared slot; the worker thread takes it, copies into a partial file, renames that and prunes
 * the oldest backups. One mutex guards the slot, the finished day and the working flag, and one
 * condition variable wakes both the worker and settle(). A restore runs on its caller's thread and
 * uses the same copy routine to keep the present journal before overwriting it.
 */
#include "app/journal_backups.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "journal/database.h"
#include "platform/files.h"

namespace kavrel::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBackupPrefix = "kavrel-";
constexpr std::string_view kBackupSuffix = ".sqlite3";
constexpr const char* kSidecars[] = {"-journal", "-wal", "-shm"};

std::string day_of(Clock::time_point moment) { return to_iso(to_local(moment)).substr(0, 10); }

// The day of a backup's file name, when it is one.
std::optional<std::string> backup_day(const std::string& name) {
  // A backup's name has exactly 7 + 10 + 8 = 25 characters, so kavrel-2024-05-01.sqlite3 goes on
  // to the date check, while the same name with ".partial" after it does not.
  if (name.size() != kBackupPrefix.size() + 10 + kBackupSuffix.size() ||
      !text::starts_with(name, kBackupPrefix) || !text::ends_with(name, kBackupSuffix)) {
    return std::nullopt;
  }
  std::string day = name.substr(kBackupPrefix.size(), 10);
  // The length alone proves no date: the ten characters count only if they parse, with midnight
  // added to make a full time.
  const auto parsed = parse_local_iso(day + "T00:00:00");
  if (!parsed) return std::nullopt;
  return day;
}

// Errors are dropped here: a missing file is none, and callers go on whether or not a file could
// be removed.
void remove_with_sidecars(const fs::path& file) {
  std::error_code error;
  fs::remove(file, error);
  for (const char* suffix : kSidecars) fs::remove(file.string() + suffix, error);
}

// An online backup of the journal at `journal_file` into `copy_file` (replaced), mode 0600, with a
// rollback journal of its own, so that the copy is one self-contained file.
void copy_into(journal::Connection& journal, const fs::path& copy_file) {
  // A sidecar left by an interrupted copy would be taken by SQLite for the new file's own.
  remove_with_sidecars(copy_file);
  {
    // The copy is a file of its own: its writes wait for no writer of the journal.
    journal::WriterQueue copy_writers;
    // Declared after its queue, the connection is destroyed before it, and both are gone before
    // the mode is set and the caller renames the file.
    journal::Connection copy =
        journal::Connection::open(copy_file, journal::OpenMode::ReadWriteCreate, copy_writers);
    journal::backup_database(journal, copy);
    // This follows the copy because WAL mode is recorded in the database header and comes over
    // with the pages.
    copy.execute("PRAGMA journal_mode=DELETE");
  }
  std::error_code error;
  fs::permissions(copy_file, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, error);
  if (error) {
    throw FileError("cannot make " + copy_file.string() + " the owner's only: " + error.message());
  }
}

}  // namespace

std::vector<BackupFile> list_backups(const fs::path& folder) {
  std::vector<BackupFile> backups;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code kind_error;
    // The entry's own error code keeps one unreadable entry from ending the loop, which stops on
    // `error`.
    if (!it->is_regular_file(kind_error)) continue;
    if (auto day = backup_day(it->path().filename().string())) {
      backups.push_back({it->path(), std::move(*day)});
    }
  }
  // Dates of fixed width order as text just as they do in time: "2024-10-02" is greater than
  // "2024-09-30".
  std::sort(backups.begin(), backups.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.date > b.date; });
  return backups;
}

bool take_daily_backup(const Paths& paths, std::string_view day) {
  std::error_code error;
  fs::create_directories(paths.backups, error);
  if (error) {
    throw FileError("cannot create the folder " + paths.backups.string() + ": " + error.message());
  }
  platform::make_owner_only(paths.backups, platform::Reach::Itself);
  const fs::path target =
      paths.backups / (std::string(kBackupPrefix) + std::string(day) + std::string(kBackupSuffix));
  if (fs::exists(target, error)) return false;

  // Under a name no listing takes for a backup until the copy is whole.
  const fs::path partial = target.string() + ".partial";
  try {
    journal::Connection journal = journal::Connection::open(paths.db, journal::OpenMode::ReadOnly);
    copy_into(journal, partial);
  } catch (...) {
    // A failed copy leaves no partial file to the caller, who gets the original exception.
    remove_with_sidecars(partial);
    throw;
  }
  fs::rename(partial, target, error);
  if (error) {
    remove_with_sidecars(partial);
    throw FileError("cannot name the backup " + target.string() + ": " + error.message());
  }
  const std::vector<BackupFile> backups = list_backups(paths.backups);
  // The list includes the backup just made. With nine of them, indexes 7 and 8, the two oldest by
  // name, are removed.
  for (std::size_t index = kBackupsKept; index < backups.size(); ++index) {
    remove_with_sidecars(backups[index].path);
  }
  return true;
}

// ---- BackupKeeper ----

BackupKeeper::BackupKeeper(Options options) : options_(std::move(options)) {
  const std::vector<BackupFile> backups = list_backups(options_.paths.backups);
  // A restart on a day already backed up thus asks for nothing more. No lock is needed, as the
  // worker does not run yet.
  if (!backups.empty()) done_day_ = backups.front().date;
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

BackupKeeper::~BackupKeeper() {
  {
    // Under the lock, so that the worker is either before its check of the stop or waiting.
    std::lock_guard lock(mutex_);
    worker_.request_stop();
  }
  // The join follows in the destructor of worker_, which as the last member goes first, while the
  // mutex and the condition still exist.
  changed_.notify_all();
}

void BackupKeeper::imported() {
  const std::string today = day_of(options_.now());
  {
    std::lock_guard lock(mutex_);
    // During a copy neither field holds the day, so an import then asks for it again; that second
    // round finds the file and ends at once, or retries if the first failed.
    if (done_day_ == today || wanted_day_ == today) return;
    wanted_day_ = today;
  }
  changed_.notify_all();
}

void BackupKeeper::settle() {
  std::unique_lock lock(mutex_);
  // Both are tested because the worker empties the slot before it starts copying.
  changed_.wait(lock, [this] { return !wanted_day_ && !working_; });
}

void BackupKeeper::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The stop is tested before the slot, so a day wanted but not yet begun is dropped at shutdown.
  while (!stop.stop_requested()) {
    if (!wanted_day_) {
      // Woken by imported() and by the stop, which the destructor announces.
      changed_.wait(lock, [&] { return wanted_day_.has_value() || stop.stop_requested(); });
      continue;
    }
    const std::string day = std::exchange(wanted_day_, std::nullopt).value();
    working_ = true;
    // The copy runs without the lock, so imported() can leave a request meanwhile.
    lock.unlock();
    bool done = false;
    try {
      // The answer does not matter: false means the folder already holds that day's backup, which
      // is as good as done.
      take_daily_backup(options_.paths, day);
      done = true;
    } catch (const std::exception& error) {
      options_.log_error("journal_backup", error);
    }
    lock.lock();
    working_ = false;
    // After a failure the day stays unmarked, so the next imported() asks for it again.
    if (done) done_day_ = day;
    changed_.notify_all();
  }
}

// ---- restore ----

boost::json::object restore_backup(const Paths& paths, const fs::path& backup,
                                   Clock::time_point now) {
  std::error_code error;
  if (!fs::is_regular_file(backup, error)) {
    throw Refusal("Резервная копия журнала не найдена: " + backup.string());
  }
  if (journal::quick_check_damage(backup)) {
    throw Refusal("Резервная копия журнала повреждена: " + backup.string());
  }
  const fs::path kept =
      paths.data / ("kavrel.before-restore-" + compact_stamp(to_local(now)) + ".sqlite3");
  journal::Connection journal = journal::connect(paths.db);
  {
    // No import may come in between the copy kept of the journal and its replacement.
    journal::WriterTurnHold turn(journal);
    // If this copy throws, the journal has not been touched yet.
    copy_into(journal, kept);
    journal::Connection source = journal::Connection::open(backup, journal::OpenMode::ReadOnly);
    journal::backup_database(source, journal);
  }
  return {{"restored", true},
          {"backup", backup.string()},
          {"kept", kept.string()},
          {"restart_required", true}};
}

}  // namespace kavrel::app
