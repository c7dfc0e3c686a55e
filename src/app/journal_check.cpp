/*
 * Tests the journal file at start, moves a damaged one aside and remembers the finding for the
 * rest of the run. The check returns a record naming the moved file and the newest backup; the
 * notice holds that record under a guard, turns it into JSON and notes in it when a restore
 * succeeded. The check has to come before the journal is opened, since it renames the file and its
 * sidecars.
 */
#include "app/journal_check.h"

#include <system_error>

#include <boost/json/object.hpp>

#include "app/journal_backups.h"
#include "common/errors.h"
#include "journal/database.h"

namespace kavrel::app {
namespace fs = std::filesystem;

std::optional<JournalDamage> check_journal(const Paths& paths, Clock::time_point now) {
  std::error_code error;
  if (!fs::is_regular_file(paths.db, error)) return std::nullopt;
  std::optional<std::string> problem;
  try {
    problem = journal::quick_check_damage(paths.db);
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
  if (!problem) return std::nullopt;

  const LocalTime local = to_local(now);
  const fs::path aside = paths.data / ("kavrel.damaged-" + compact_stamp(local) + ".sqlite3");
  // The main file goes first: if that fails, the sidecars have not moved and still stand beside
  // it.
  fs::rename(paths.db, aside, error);
  if (error) {
    throw FileError("cannot keep the damaged journal as " + aside.string() + ": " +
                    error.message());
  }
  // Its WAL and rollback journal belong to it: left beside a fresh journal they would be read
  // into it. They stay with the damaged copy, which can then be opened as it was.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    // SQLite finds these files by name, so the suffix follows the whole name: kavrel.sqlite3-wal
    // goes to the damaged copy's name plus "-wal".
    const fs::path sidecar = paths.db.string() + suffix;
    if (fs::exists(sidecar, error)) fs::rename(sidecar, aside.string() + suffix, error);
  }

  JournalDamage damage;
  damage.damaged_copy = aside.string();
  damage.found_at = to_iso(local);
  damage.problem = *problem;
  const std::vector<BackupFile> backups = list_backups(paths.backups);
  if (!backups.empty()) {
    damage.backup = backups.front().path.string();
    damage.backup_date = backups.front().date;
  }
  return damage;
}

boost::json::object JournalNotice::restore(const Paths& paths, Clock::time_point now) {
  // Working on a copy keeps the guard free during the long database copy.
  const std::optional<JournalDamage> damage = get();
  if (!damage || !damage->backup) {
    throw Refusal("Нет резервной копии журнала для восстановления");
  }
  // If this throws, restored_at stays unset and the offer stands.
  boost::json::object answer = restore_backup(paths, *damage->backup, now);
  damage_.update([&](std::optional<JournalDamage>& current) {
    // The record is looked at anew, as set() may have emptied it in the meantime.
    if (current) current->restored_at = to_iso(to_local(now));
  });
  return answer;
}

boost::json::value JournalNotice::to_json() const {
  // One copy serves all the fields, so a restore finishing meanwhile cannot mix old and new
  // values.
  const std::optional<JournalDamage> damage = get();
  if (!damage) return nullptr;
  boost::json::object out;
  out["damaged_copy"] = damage->damaged_copy;
  out["found_at"] = damage->found_at;
  out["problem"] = damage->problem;
  if (damage->backup) {
    out["backup"] =
        boost::json::object{{"path", *damage->backup}, {"date", damage->backup_date.value_or("")}};
  } else {
    out["backup"] = nullptr;
  }
  out["restored_at"] =
      damage->restored_at ? boost::json::value(*damage->restored_at) : boost::json::value(nullptr);
  return out;
}

JournalNotice& JournalNotice::program() {
  // Built on the first call; the language makes that initialization safe between threads.
  static JournalNotice notice;
  return notice;
}

}  // namespace kavrel::app
