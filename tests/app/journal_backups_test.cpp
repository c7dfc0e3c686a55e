// Covered: the daily backup after the day's first import (one a day, whole and the owner's only,
// the newest seven kept, other files left), a failed backup logged and tried again; the start-up
// check (a whole journal left alone, a damaged one kept aside with its WAL and the newest backup
// offered, a locked one not taken for damaged); the restore of the offered backup (the journal as
// it was kept first, refusals, waiting for a write under way).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../support/temp_folder.h"
#include "app/journal_backups.h"
#include "app/journal_check.h"
#include "common/errors.h"
#include "journal/database.h"

namespace kavrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Goes through local time, so the dates and file names the tests expect do not depend on the time
// zone of the machine. The text must be a valid ISO time: the parse result is dereferenced without
// a check.
Clock::time_point local_moment(const char* iso) { return from_local(*parse_local_iso(iso)); }

// The ids are the prefix and a number, so ("t", 3) adds t0, t1 and t2; a second call on the same
// journal takes another prefix to keep the ids apart. A missing journal is created on the way,
// which the restore test relies on.
void add_trades(const fs::path& db, const std::string& prefix, int count) {
  auto journal = journal::connect(db);
  journal::Transaction transaction(journal, journal::TransactionKind::Immediate);
  auto insert = journal.prepare("INSERT INTO trades (id, symbol, source) VALUES (?1, 'SBER', ?2)");
  for (int index = 0; index < count; ++index) {
    insert.bind(1, prefix + std::to_string(index));
    // Some bulk, so that the file has pages enough to damage one in the middle.
    insert.bind(2, std::string(300, 's'));
    insert.run();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
  }
  transaction.commit();
}

// Opened read-only, so that counting cannot create a missing journal or add to the one under test.
// No row or a NULL gives -1, which matches no expected count.
std::int64_t trade_count(const fs::path& db) {
  auto connection = journal::Connection::open(db, journal::OpenMode::ReadOnly);
  auto select = connection.prepare("SELECT COUNT(*) FROM trades");
  return select.step() ? select.integer(0).value_or(-1) : -1;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// stray special bit also fails a comparison with 0600. A path that cannot be read gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The names in the folder, without the -wal and -shm files that SQLite leaves beside a journal
// whose last connection could not remove them (a read-only one).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    names.push_back(name);
  }
  // A directory iterator gives its entries in no set order, and the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Overwrites 8 KB in the middle of the file with bytes that are no page of a database.
void damage_middle(const fs::path& file) {
  const auto size = fs::file_size(file);
  // With `in` beside `out` the existing bytes stay; `out` alone would truncate the file.
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekp(static_cast<std::streamoff>(size / 2));
  // The fixed seed writes the same bytes in every run. The file must hold at least 16 KB for the
  // damage to stay inside it; 3000 trades with 300 bytes of text each make over 900,000 bytes, so
  // the damage begins past byte 450,000.
  std::mt19937 random(7);
  for (int index = 0; index < 8192; ++index) stream.put(static_cast<char>(random()));
}

// Each test gets a journal of three trades in a temporary folder of its own, and a clock that
// stands still until the test sets now_. The backup folder is not made here, so a test can see
// whether the code under test creates it.
class JournalSafety : public ::testing::Test {
 protected:
  JournalSafety() {
    paths_ = make_paths(folder_ / "app", folder_ / "config", {});
    fs::create_directories(paths_.data);
    add_trades(paths_.db, "t", 3);
  }

  BackupKeeper::Options keeper_options() {
    BackupKeeper::Options options;
    options.paths = paths_;
    // Reads now_ at each call, so a test can move an existing keeper to another day by assigning
    // now_. The options hold `this`, so a keeper must not outlive the fixture.
    options.now = [this] { return now_; };
    // Keeps the operation and the message as one line. The tests read logged_ only after settle().
    options.log_error = [this](std::string_view operation, const std::exception& error) {
      logged_.push_back(std::string(operation) + ": " + error.what());
    };
    return options;
  }

  TempFolder folder_;
  Paths paths_;
  Clock::time_point now_ = local_moment("2026-03-10T09:30:00");
  std::vector<std::string> logged_;
};

TEST_F(JournalSafety, OneBackupADayAfterTheDaysFirstImport) {
  BackupKeeper keeper(keeper_options());
  keeper.settle();
  EXPECT_FALSE(fs::exists(paths_.backups)) << "no import, no backup";

  keeper.imported();
  // The tests look at the folder only after settle(), counting on the backup that imported() asked
  // for being finished by then.
  keeper.settle();
  const fs::path first = paths_.backups / "kavrel-2026-03-10.sqlite3";
  ASSERT_EQ(names_in(paths_.backups), std::vector<std::string>{"kavrel-2026-03-10.sqlite3"});
  EXPECT_EQ(trade_count(first), 3);
  EXPECT_EQ(mode_of(first), 0600u);
  EXPECT_EQ(mode_of(paths_.backups), 0700u);

  // Later imports of the same day leave the day's backup as it was.
  add_trades(paths_.db, "later", 2);
  now_ = local_moment("2026-03-10T23:59:00");
  keeper.imported();
  keeper.settle();
  EXPECT_EQ(names_in(paths_.backups), std::vector<std::string>{"kavrel-2026-03-10.sqlite3"});
  EXPECT_EQ(trade_count(first), 3);

  // Two minutes after the last import but on the next local date: the calendar day makes a new
  // backup due, not 24 hours gone by. The new file has 5 trades, the first 3 and the 2 later ones.
  now_ = local_moment("2026-03-11T00:01:00");
  keeper.imported();
  keeper.settle();
  EXPECT_EQ(names_in(paths_.backups),
            (std::vector<std::string>{"kavrel-2026-03-10.sqlite3", "kavrel-2026-03-11.sqlite3"}));
  EXPECT_EQ(trade_count(paths_.backups / "kavrel-2026-03-11.sqlite3"), 5);
  EXPECT_TRUE(logged_.empty());

  // A keeper of the next run knows the day's backup from the folder.
  BackupKeeper next_run(keeper_options());
  // now_ is still on 11 March, which has its file already, so the folder stays at two backups.
  next_run.imported();
  next_run.settle();
  EXPECT_EQ(names_in(paths_.backups).size(), 2u);
}

TEST_F(JournalSafety, TheNewestSevenBackupsAreKeptAndOtherFilesLeft) {
  for (int day = 1; day <= 8; ++day) {
    write_text(paths_.backups / ("kavrel-2026-02-0" + std::to_string(day) + ".sqlite3"), "old");
  }
  write_text(paths_.backups / "kavrel-2026-02-01.sqlite3-wal", "its WAL");
  write_text(paths_.backups / "notes.txt", "the trader's");
  write_text(paths_.backups / "kavrel-2026-13-01.sqlite3", "no date");

  EXPECT_TRUE(take_daily_backup(paths_, "2026-03-10"));
  EXPECT_FALSE(take_daily_backup(paths_, "2026-03-10"));
  // The eight old backups and the new one make nine, so the two oldest, 02-01 and 02-02, go and
  // seven stay. Month 13 is no date: that file is neither counted among the seven nor removed.
  EXPECT_EQ(
      names_in(paths_.backups),
      (std::vector<std::string>{
          "kavrel-2026-02-03.sqlite3", "kavrel-2026-02-04.sqlite3", "kavrel-2026-02-05.sqlite3",
          "kavrel-2026-02-06.sqlite3", "kavrel-2026-02-07.sqlite3", "kavrel-2026-02-08.sqlite3",
          "kavrel-2026-03-10.sqlite3", "kavrel-2026-13-01.sqlite3", "notes.txt"}));
}

TEST_F(JournalSafety, AFailedBackupIsLoggedAndTriedAgainAfterTheNextImport) {
  write_text(paths_.backups, "a file where the backup folder belongs");
  BackupKeeper keeper(keeper_options());
  keeper.imported();
  keeper.settle();
  ASSERT_EQ(logged_.size(), 1u);
  // Only the beginning is compared, since the rest of the message may differ between systems.
  EXPECT_EQ(logged_[0].rfind("journal_backup: cannot create the folder", 0), 0u) << logged_[0];
  EXPECT_EQ(trade_count(paths_.db), 3);

  fs::remove(paths_.backups);
  // The clock has not moved: a failed try does not use up the day.
  keeper.imported();
  keeper.settle();
  EXPECT_EQ(names_in(paths_.backups), std::vector<std::string>{"kavrel-2026-03-10.sqlite3"});
}

TEST_F(JournalSafety, AWholeOrLockedJournalIsLeftWhereItIs) {
  EXPECT_EQ(check_journal(paths_, now_), std::nullopt);
  EXPECT_EQ(trade_count(paths_.db), 3);

  // Another program holds the journal for itself: the check cannot read it, which is no damage.
  auto holder = journal::Connection::open(paths_.db, journal::OpenMode::ReadWriteCreate);
  // In WAL mode BEGIN EXCLUSIVE alone still lets other connections read; the exclusive locking
  // mode is what shuts them out.
  holder.execute("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE");
  EXPECT_EQ(check_journal(paths_, now_), std::nullopt);
  // The lock must be gone before trade_count opens the journal.
  holder.close();
  EXPECT_EQ(trade_count(paths_.db), 3);
  EXPECT_EQ(names_in(paths_.data), std::vector<std::string>{"kavrel.sqlite3"});

  fs::remove(paths_.db);
  // A journal that does not exist, as before the first start, is not damage either.
  EXPECT_EQ(check_journal(paths_, now_), std::nullopt);
}

TEST_F(JournalSafety, ADamagedJournalIsKeptAsideWithItsWalAndTheNewestBackupOffered) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"8 KB overwritten in the middle", damage_middle},
      {"not a database at all",
       [](const fs::path& file) { write_text(file, "the journal's bytes are gone"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, because the check moves the journal away and the next case needs a
    // whole one to damage.
    TempFolder folder;
    Paths paths = make_paths(folder / "app", folder / "config", {});
    fs::create_directories(paths.data);
    add_trades(paths.db, "t", 3000);
    // Neither backup is a database: the check picks the newest by the date in its name, and
    // whether it can be used is found out by the restore.
    write_text(paths.backups / "kavrel-2026-03-08.sqlite3", "older");
    write_text(paths.backups / "kavrel-2026-03-09.sqlite3", "newest");
    c.damage(paths.db);
    write_text(paths.db.string() + "-wal", "its WAL");
    const std::string damaged_bytes = read_text(paths.db);

    const std::optional<JournalDamage> damage = check_journal(paths, now_);
    ASSERT_TRUE(damage);
    // The name carries the moment of the check: 2026-03-10T09:30:00 becomes 20260310-093000.
    const fs::path aside = paths.data / "kavrel.damaged-20260310-093000.sqlite3";
    EXPECT_EQ(damage->damaged_copy, aside.string());
    EXPECT_EQ(read_text(aside), damaged_bytes);
    EXPECT_EQ(read_text(aside.string() + "-wal"), "its WAL");
    EXPECT_FALSE(fs::exists(paths.db));
    // The fresh journal takes the same name, so a WAL left here would lie beside a database it
    // does not belong to.
    EXPECT_FALSE(fs::exists(paths.db.string() + "-wal"));
    EXPECT_EQ(damage->found_at, "2026-03-10T09:30:00");
    EXPECT_FALSE(damage->problem.empty());
    EXPECT_EQ(damage->backup, (paths.backups / "kavrel-2026-03-09.sqlite3").string());
    EXPECT_EQ(damage->backup_date, "2026-03-09");

    // The next open makes a fresh journal.
    journal::connect(paths.db).close();
    EXPECT_EQ(trade_count(paths.db), 0);
  }
}

TEST_F(JournalSafety, TheOfferedBackupIsRestoredAfterTheJournalAsItWasIsKept) {
  // The counts tell the journals apart: the backup has 3 trades, the fresh journal 1, and the
  // import below makes that 2. So 3 are expected after the restore and 2 in the kept copy.
  ASSERT_TRUE(take_daily_backup(paths_, "2026-03-09"));
  const fs::path backup = paths_.backups / "kavrel-2026-03-09.sqlite3";
  // The journal the program started afresh with holds a trade of today.
  fs::remove(paths_.db);
  add_trades(paths_.db, "fresh", 1);

  JournalNotice notice;
  EXPECT_EQ(notice.to_json(), boost::json::value(nullptr));
  try {
    notice.restore(paths_, now_);
    ADD_FAILURE() << "restored without a backup offered";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Нет резервной копии журнала для восстановления");
  }

  JournalDamage damage;
  // No file of this name exists here: the restore needs only the backup.
  damage.damaged_copy = (paths_.data / "kavrel.damaged-20260310-093000.sqlite3").string();
  damage.found_at = "2026-03-10T09:30:00";
  damage.problem = "database disk image is malformed";
  damage.backup = backup.string();
  damage.backup_date = "2026-03-09";
  notice.set(damage);

  // An import under way when the trader asks: the restore waits for it, and keeps what it wrote.
  auto importer = journal::connect(paths_.db);
  // Held in an optional so that the transaction can be dropped in mid-test while its connection
  // stays open for the look after the restore.
  std::optional<journal::Transaction> import(std::in_place, importer,
                                             journal::TransactionKind::Immediate);
  importer.execute("INSERT INTO trades (id, symbol) VALUES ('imported', 'GAZP')");
  // On a thread of its own, because the restore waits for a lock that this thread holds. Its time
  // differs from now_, so the kept copy's name and restored_at show that they come from the
  // restore and not from the check.
  auto restoring = std::async(std::launch::async, [&] {
    return notice.restore(paths_, local_moment("2026-03-10T09:45:00"));
  });
  EXPECT_EQ(restoring.wait_for(300ms), std::future_status::timeout);
  import->commit();
  import.reset();
  const boost::json::object answer = restoring.get();

  const fs::path kept = paths_.data / "kavrel.before-restore-20260310-094500.sqlite3";
  EXPECT_EQ(boost::json::value(answer),
            (boost::json::value(boost::json::object{{"restored", true},
                                                    {"backup", backup.string()},
                                                    {"kept", kept.string()},
                                                    {"restart_required", true}})));
  EXPECT_EQ(trade_count(paths_.db), 3);
  // A new file put in the old one's place would leave this connection reading the old file, so the
  // restore has to change the contents of the journal itself.
  auto seen_by_importer = importer.prepare("SELECT COUNT(*) FROM trades");
  ASSERT_TRUE(seen_by_importer.step());
  EXPECT_EQ(seen_by_importer.integer(0), 3) << "an open connection sees the restored journal";
  EXPECT_EQ(trade_count(kept), 2);
  EXPECT_EQ(mode_of(kept), 0600u);
  auto journal = journal::connect(paths_.db);
  auto mode = journal.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");

  // The notice is not cleared by the restore; it still names the backup and gains the time.
  const boost::json::value shown = notice.to_json();
  EXPECT_EQ(shown.at("restored_at"), "2026-03-10T09:45:00");
  EXPECT_EQ(shown.at("backup"),
            (boost::json::object{{"path", backup.string()}, {"date", "2026-03-09"}}));
}

TEST_F(JournalSafety, ABackupThatIsMissingOrDamagedIsRefusedAndTheJournalKept) {
  const fs::path missing = paths_.backups / "kavrel-2026-03-01.sqlite3";
  const fs::path damaged = paths_.backups / "kavrel-2026-03-02.sqlite3";
  // Makes the backup folder and a real backup, which is then overwritten; for 1 March none is ever
  // taken.
  ASSERT_TRUE(take_daily_backup(paths_, "2026-03-02"));
  write_text(damaged, "no longer a database");
  struct Case {
    fs::path backup;
    std::string refusal;
  };
  const Case cases[] = {
      {missing, "Резервная копия журнала не найдена: " + missing.string()},
      {damaged, "Резервная копия журнала повреждена: " + damaged.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup.string());
    try {
      restore_backup(paths_, c.backup, now_);
      ADD_FAILURE() << "restored";
    } catch (const Refusal& refusal) {
      EXPECT_EQ(refusal.what(), c.refusal);
    }
    EXPECT_EQ(trade_count(paths_.db), 3);
  }
  // A refusal leaves no kavrel.before-restore copy behind; the backup folder is listed because it
  // lies inside the data folder.
  EXPECT_EQ(names_in(paths_.data), (std::vector<std::string>{"backups", "kavrel.sqlite3"}));
}

}  // namespace
}  // namespace kavrel::app
