// Covered: the data folders, the choice of migration candidate (order, counts, times, the journal
// itself), what is copied and what is left alone (also the commits a source holds in its WAL), the
// backup of an empty or unreadable journal, folders that cannot be created, the owner-only modes
// mended on an existing installation.
#include "app/storage.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <regex>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "common/errors.h"
#include "journal/database.h"

namespace kavrel::app {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Opens the file through journal::connect, which creates it with its trades table when it is
// missing, and adds rows with the ids t0, t1 and so on. The connection closes on return. With 0
// trades the result is a valid journal without rows, which is different from a missing file.
void make_journal(const fs::path& file, int trades) {
  fs::create_directories(file.parent_path());
  auto connection = journal::connect(file);
  for (int index = 0; index < trades; ++index) {
    auto insert = connection.prepare("INSERT INTO trades (id, symbol) VALUES (?1, 'SBER')");
    insert.bind(1, "t" + std::to_string(index));
    insert.run();
  }
}

// Each call reads the clock anew, so two calls with the same minutes give slightly different
// times. A test that needs equal times has to take one base time itself.
void set_modified(const fs::path& file, int minutes_ago) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

// ROOT is <tmp>/install/app, so its siblings are candidates; the configuration folder lies apart.
class InitializeStorage : public ::testing::Test {
 protected:
  fs::path root() const { return folder_ / "install" / "app"; }
  fs::path beside_root(std::string_view name) const { return folder_ / "install" / name; }
  // Creates ROOT, so its parent exists when siblings are looked for. The data folders are not made
  // here; the tests leave that to initialize_storage or create them on purpose.
  Paths paths(const Settings& settings = {}) const {
    fs::create_directories(root());
    return make_paths(root(), folder_ / "local" / "Kavrel", settings);
  }

  TempFolder folder_;
};

// ROOT has no siblings and no data of its own here, so there is no candidate to migrate from.
TEST_F(InitializeStorage, FirstStartCreatesTheFoldersAndMigratesNothing) {
  const Paths p = paths();
  const MigrationState state = initialize_storage(p);
  for (const fs::path& folder : {p.data, p.media, p.clips, p.snapshots}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  // The folders are made but the journal is not: an absent file has to stay absent when nothing is
  // migrated.
  EXPECT_FALSE(fs::exists(p.db));
  EXPECT_FALSE(state.performed);
  // Absent values are written as null and their keys stay. Parsed values are compared, so key
  // order and spacing do not matter.
  EXPECT_EQ(boost::json::value(to_json(state)),
            boost::json::parse(R"({"performed":false,"source":null,"backup":null,"message":null})"));
}

TEST_F(InitializeStorage, CopiesTheJournalMediaAndClipsOfAReleaseFolderBeside) {
  const fs::path source = beside_root("Kavrel 2 release") / "data";
  make_journal(source / "kavrel.sqlite3", 12);
  // An age of 90 minutes makes a preserved time distinguishable from the time of the copy, which
  // would be about now.
  set_modified(source / "kavrel.sqlite3", 90);
  write_text(source / "media" / "rec.mp4", "video");
  write_text(source / "clips" / "nested" / "clip.mp4", "clip");
  // The counterexample: snapshots lie beside media and clips in the source but are not carried
  // over.
  write_text(source / "snapshots" / "s.jpg", "image");

  const Paths p = paths();
  const MigrationState state = initialize_storage(p);

  EXPECT_TRUE(state.performed);
  // The source is reported as the data folder, not as the journal file in it.
  EXPECT_EQ(state.source, source.string());
  EXPECT_EQ(state.backup, std::nullopt);
  EXPECT_EQ(state.message, "Перенесено сделок: 12");
  // Counts the rows in the new file, so the number in the message is checked against what really
  // arrived.
  EXPECT_EQ(db_trade_count(p.db), 12);
  EXPECT_EQ(fs::last_write_time(p.db), fs::last_write_time(source / "kavrel.sqlite3"));
  EXPECT_EQ(read_text(p.media / "rec.mp4"), "video");
  EXPECT_EQ(read_text(p.clips / "nested" / "clip.mp4"), "clip");
  EXPECT_FALSE(fs::exists(p.snapshots / "s.jpg"));
}

// A journal that exists but has no trades may be replaced by a candidate with some, here 3,
// provided the old file is kept under another name first.
TEST_F(InitializeStorage, BacksUpAJournalWithoutTradesBeforeReplacingIt) {
  const Paths p = paths();
  make_journal(p.db, 0);
  make_journal(p.legacy_data / "kavrel.sqlite3", 3);

  const MigrationState state = initialize_storage(p);

  ASSERT_TRUE(state.backup);
  const fs::path backup = *state.backup;
  // The backup stays in the data folder next to the journal, with the date and time in its name,
  // for example kavrel.before-migration-20260101-100000.sqlite3.
  EXPECT_EQ(backup.parent_path(), p.data);
  EXPECT_TRUE(std::regex_match(backup.filename().string(),
                               std::regex(R"(kavrel\.before-migration-\d{8}-\d{6}\.sqlite3)")));
  EXPECT_TRUE(fs::is_regular_file(backup));
  EXPECT_EQ(db_trade_count(p.db), 3);
  EXPECT_EQ(state.message, "Перенесено сделок: 3");
}

// db_trade_count gives 0 for a file SQLite cannot read, so such a file takes the same path as an
// empty journal.
TEST_F(InitializeStorage, AnUnreadableJournalCountsAsEmptyAndStaleJournalFilesGo) {
  const Paths p = paths();
  write_text(p.db, "damaged, not a database");
  // A rollback journal left beside the old file must not be replayed into the new one.
  write_text(p.db.string() + "-journal", "stale");
  make_journal(p.legacy_data / "kavrel.sqlite3", 2);

  const MigrationState state = initialize_storage(p);

  ASSERT_TRUE(state.backup);
  // The backup holds the old bytes unchanged, so even a damaged journal remains available for a
  // rescue.
  EXPECT_EQ(read_text(*state.backup), "damaged, not a database");
  EXPECT_FALSE(fs::exists(p.db.string() + "-journal"));
  EXPECT_EQ(db_trade_count(p.db), 2);
}

// A single trade is enough to block the migration. The 50 trades of the candidate do not count
// against it, because counts are compared only between candidates.
TEST_F(InitializeStorage, AJournalWithTradesIsNeverReplaced) {
  const Paths p = paths();
  make_journal(p.db, 1);
  make_journal(p.legacy_data / "kavrel.sqlite3", 50);
  const MigrationState state = initialize_storage(p);
  EXPECT_FALSE(state.performed);
  EXPECT_EQ(db_trade_count(p.db), 1);
}

TEST_F(InitializeStorage, ChoosesMostTradesThenNewestThenFirst) {
  struct Case {
    const char* name;
    int legacy_trades, legacy_minutes_ago;
    int sibling_trades, sibling_minutes_ago;
    const char* winner;  // "legacy", "sibling" or nothing
  };
  // The count decides first, then the later modification time, then the order of search, in which
  // the legacy folder precedes the sibling. With 5 trades each and ages of 60 and 1 minutes the
  // sibling wins; with 30 and 30 the legacy folder does.
  const Case cases[] = {
      {"more trades win", 4, 1, 5, 60, "sibling"},
      {"equal counts: newest wins", 5, 60, 5, 1, "sibling"},
      {"equal counts: newest wins, other way", 5, 1, 5, 60, "legacy"},
      {"equal pairs: first in order wins", 5, 30, 5, 30, "legacy"},
      {"best count zero: nothing", 0, 1, 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own folder: a journal migrated by one case holds trades and would block
    // the migration in the next.
    TempFolder scratch;
    const fs::path root = scratch / "install" / "app";
    const Paths p = make_paths(root, scratch / "config", {});
    make_journal(p.legacy_data / "kavrel.sqlite3", c.legacy_trades);
    const fs::path sibling = scratch / "install" / "Kavrel" / "data";
    make_journal(sibling / "kavrel.sqlite3", c.sibling_trades);
    // Same whole-second times where the case wants equal pairs.
    const auto base = fs::file_time_type::clock::now();
    // The times are set after both journals are written and closed, since writing would move them
    // again.
    fs::last_write_time(p.legacy_data / "kavrel.sqlite3", base - std::chrono::minutes(c.legacy_minutes_ago));
    fs::last_write_time(sibling / "kavrel.sqlite3", base - std::chrono::minutes(c.sibling_minutes_ago));

    const MigrationState state = initialize_storage(p);
    if (c.winner == nullptr) {
      EXPECT_FALSE(state.performed);
    } else {
      const fs::path expected = std::string_view(c.winner) == "legacy" ? p.legacy_data : sibling;
      EXPECT_EQ(state.source, expected.string());
    }
  }
}

TEST_F(InitializeStorage, IgnoresTheJournalItselfAndKeepsExistingFolders) {
  // DATA is ROOT/data: the first candidate is the journal itself.
  const Paths self = paths({{"storage_path", (root() / "data").string()}});
  make_journal(self.db, 0);
  EXPECT_FALSE(initialize_storage(self).performed);

  TempFolder scratch;
  const Paths p = make_paths(scratch / "install" / "app", scratch / "config", {});
  make_journal(p.legacy_data / "kavrel.sqlite3", 7);
  write_text(p.legacy_data / "media" / "old.mp4", "old");
  // A media folder that is already there, even an empty one, is left as it is, while the journal
  // is still migrated. The check therefore has to precede the creation of missing folders, or no
  // media would be copied.
  fs::create_directories(p.media);
  const MigrationState state = initialize_storage(p);
  EXPECT_TRUE(state.performed);
  EXPECT_EQ(db_trade_count(p.db), 7);
  EXPECT_FALSE(fs::exists(p.media / "old.mp4"));
}

// Each folder holds 3 trades and would win if it were a candidate, so only the name can exclude
// it: no space after the prefix, a lowercase first letter, and text after "release".
TEST_F(InitializeStorage, NamesThatOnlyLookLikeReleaseFoldersAreNotCandidates) {
  make_journal(beside_root("Kavrelease") / "data" / "kavrel.sqlite3", 3);
  make_journal(beside_root("kavrel 1 release") / "data" / "kavrel.sqlite3", 3);
  make_journal(beside_root("Kavrel 1 release-old") / "data" / "kavrel.sqlite3", 3);
  EXPECT_FALSE(initialize_storage(paths()).performed);
}

TEST_F(InitializeStorage, ADataFolderThatCannotBeCreatedIsAFailure) {
  // A folder cannot be created below a regular file, whatever rights the user running the test
  // has.
  write_text(folder_ / "plain-file", "x");
  const Paths p = paths({{"storage_path", (folder_ / "plain-file" / "data").string()}});
  EXPECT_THROW(initialize_storage(p), FileError);
}

TEST_F(InitializeStorage, MigrationCarriesTheCommitsASourceHoldsInItsWal) {
  const fs::path source = beside_root("Kavrel 2 release") / "data" / "kavrel.sqlite3";
  make_journal(source, 2);
  // An older program still running: its last commits sit in the WAL, not yet in the main file.
  auto writer = journal::connect(source);
  // Turns off automatic checkpoints before the inserts, so the 40 new rows stay in the WAL while
  // the writer is open.
  sqlite3_wal_autocheckpoint(writer.handle(), 0);
  for (int index = 0; index < 40; ++index) {
    auto insert = writer.prepare("INSERT INTO trades (id, symbol) VALUES (?1, 'GAZP')");
    insert.bind(1, "wal-" + std::to_string(index));
    insert.run();
  }
  // The precondition of the test: without a filled WAL, copying the main file alone would pass
  // too.
  ASSERT_GT(fs::file_size(source.string() + "-wal"), 0u);

  const Paths p = paths();
  const MigrationState state = initialize_storage(p);
  // 2 rows from the main file and 40 from the WAL. A plain copy of the main file would miss the
  // 40.
  EXPECT_EQ(state.message, "Перенесено сделок: 42");
  writer.close();
  EXPECT_EQ(db_trade_count(p.db), 42);
  auto copied = journal::Connection::open(p.db, journal::OpenMode::ReadOnly);
  // SQLite answers with the single row "ok" when it finds no damage, so this also rules out a copy
  // with mismatched pages.
  auto integrity = copied.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(integrity.step());
  EXPECT_EQ(integrity.text(0), "ok");
}

// lstat looks at a link itself, not at its target. The mask drops the file type, so 0100600
// becomes 0600. A failed call gives 0, which equals none of the expected modes.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST_F(InitializeStorage, MakesTheDataTheOwnersOnlyAlsoWhereAnOlderInstallationLeftItOpen) {
  const Paths p = paths();
  // One trade keeps migration out of this test, so only the mending of modes is at work.
  make_journal(p.db, 1);
  write_text(p.media / "2026-02" / "recording.mp4", "video");
  write_text(p.clips / "clip.mp4", "clip");
  write_text(p.snapshots / "shot.jpg", "image");
  write_text(p.backups / "kavrel-2026-02-01.sqlite3", "backup");
  write_text(p.data / "kavrel.before-migration-20260101-100000.sqlite3", "old journal");
  // Not the program's: another file the trader keeps in a folder of their choice, and a file
  // outside that a link in the media folder points at.
  write_text(p.data / "notes.txt", "trader's own");
  write_text(folder_ / "elsewhere.txt", "not ours");
  fs::create_symlink(folder_ / "elsewhere.txt", p.media / "link.txt");
  fs::create_directories(p.config_dir);
  for (const fs::path& loose :
       {p.data / "notes.txt", p.db, p.media / "2026-02" / "recording.mp4", p.clips / "clip.mp4",
        p.snapshots / "shot.jpg", p.backups / "kavrel-2026-02-01.sqlite3",
        p.data / "kavrel.before-migration-20260101-100000.sqlite3", folder_ / "elsewhere.txt"}) {
    // The modes are set explicitly, so the starting point does not depend on the umask or on what
    // journal::connect chose.
    fs::permissions(loose, fs::perms(0644));
  }
  for (const fs::path& loose : {p.config_dir, p.data, p.media, p.media / "2026-02", p.clips,
                                p.snapshots, p.backups}) {
    fs::permissions(loose, fs::perms(0755));
  }

  initialize_storage(p);

  // Folders need the execute bit to be entered, hence 0700 here and 0600 for files. The nested
  // 2026-02 folder shows that the change goes below the first level.
  for (const fs::path& folder : {p.config_dir, p.data, p.media, p.media / "2026-02", p.clips,
                                 p.snapshots, p.backups}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const fs::path& file :
       {p.db, p.media / "2026-02" / "recording.mp4", p.clips / "clip.mp4", p.snapshots / "shot.jpg",
        p.backups / "kavrel-2026-02-01.sqlite3",
        p.data / "kavrel.before-migration-20260101-100000.sqlite3"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  // In the data folder itself only files recognised as the program's are changed, as the old
  // backup above is; an unrelated file keeps its mode.
  EXPECT_EQ(mode_of(p.data / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(folder_ / "elsewhere.txt"), 0644u) << "a link is not followed";
}

TEST(DbTradeCount, AnswersZeroForAnythingButAJournal) {
  TempFolder folder;
  make_journal(folder / "ok.sqlite3", 2);
  write_text(folder / "text.sqlite3", "hello");
  {
    // A valid SQLite database without a trades table. The inner scope closes it before it is
    // counted.
    auto other = journal::Connection::open(folder / "other.sqlite3", journal::OpenMode::ReadWriteCreate);
    other.execute("CREATE TABLE t (x)");
  }
  EXPECT_EQ(db_trade_count(folder / "ok.sqlite3"), 2);
  EXPECT_EQ(db_trade_count(folder / "text.sqlite3"), 0);
  EXPECT_EQ(db_trade_count(folder / "other.sqlite3"), 0);
  EXPECT_EQ(db_trade_count(folder / "missing.sqlite3"), 0);
  // Counting must not create the file: an empty journal left behind would look like an existing
  // one at the next start.
  EXPECT_FALSE(fs::exists(folder / "missing.sqlite3"));
}

}  // namespace
}  // namespace kavrel::app
