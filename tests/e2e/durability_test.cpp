// The journal through the running program, under load and over its life:
//   Writers and readers together: eight imports at once with review saves and state reads for a
//   minute, nothing refused or failed, every acknowledged row stored.
//   Modes: the data folder, the journal, media and backups the owner's only, also where an
//   existing installation left them open to other users.
//   Damage: a journal with 8 KB overwritten in the middle is kept aside, the page is told, the
//   newest backup is offered and restored.
//   Backups: one after the day's first import, the newest seven kept.
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal/database.h"
#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

using boost::json::object;

// Columns are split by semicolons because the prices and fees below use a decimal comma.
constexpr const char* kHeader = "Тикер;Операция;Объём;Цена;Дата;Комиссия\n";

// A CSV of `round_trips` buy-sell pairs of `symbol`, each fill a minute after the one before,
// from `first_minute` minutes after 2024-03-04 10:00 on.
std::string csv_of(const std::string& symbol, int first_minute, int round_trips) {
  std::string csv = kHeader;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024. timegm and gmtime_r
  // both work in UTC, which keeps the stamps the same whatever zone the test runs in.
  std::tm base{};
  base.tm_year = 124;
  base.tm_mon = 2;
  base.tm_mday = 4;
  base.tm_hour = 10;
  const std::time_t start = timegm(&base);
  for (int fill = 0; fill < 2 * round_trips; ++fill) {
    // With first_minute 40 the first fill is stamped 10:40:00 and the second 10:41:00. A caller
    // that wants new fills for the same symbol must therefore move on by two minutes per round
    // trip.
    const std::time_t at = start + 60 * static_cast<std::time_t>(first_minute + fill);
    std::tm when{};
    gmtime_r(&at, &when);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M:%S", &when);
    // Even fills buy 10 and odd ones sell 10, so each pair closes its position and makes one
    // trade.
    csv += symbol + (fill % 2 == 0 ? ";Покупка;10;250,5;" : ";Продажа;10;251;") + stamp + ";0,1\n";
  }
  return csv;
}

// The local calendar day, in the form used in the names of the backup files.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

// The mask keeps the set-id and sticky bits as well, so a comparison with 0700 also fails when one
// of those is set. A path that cannot be read gives 0, which matches no expected mode.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class ProgramDurability : public ProgramTest {
 protected:
  fs::path data() { return workspace().default_data_dir(); }
  fs::path db_path() { return data() / "kavrel.sqlite3"; }
  fs::path backup_of(const std::string& day) {
    return data() / "backups" / ("kavrel-" + day + ".sqlite3");
  }

  HttpResponse call(Program& program, std::string_view method, const std::string& target,
                    const std::string& body = {}) {
    // The 90-second limit leaves room for a request that has to wait behind other writers.
    return request(port(), method, target, {session_cookie(program.token())}, body, 90s);
  }
  HttpResponse import_csv(Program& program, const std::string& csv) {
    return call(program, "POST", "/api/import",
                boost::json::serialize(object{{"text", csv}, {"source", "Durability"}}));
  }

  // Reads the file through a read-only connection of its own, beside the program if that is
  // running. -1 cannot be a real count, so a missing row or a null shows up as a mismatch.
  std::int64_t count(const fs::path& db, const std::string& sql) {
    auto connection = journal::Connection::open(db, journal::OpenMode::ReadOnly);
    auto select = connection.prepare(sql);
    return select.step() ? select.integer(0).value_or(-1) : -1;
  }

  // The error_code overload yields an empty list when the folder is missing, instead of throwing.
  // SQLite's sidecar files are skipped, and since the names carry ISO dates, sorting them also
  // puts them in date order.
  std::vector<std::string> backup_names() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data() / "backups", error)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Polls because the backup may appear after the import has been answered. The steady clock keeps
  // the limit right if the system time is changed.
  bool wait_for_file(const fs::path& file, Milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Expects one JSON object per line; any other line makes the parse throw and so fails the test.
  std::vector<object> log_entries() {
    std::vector<object> entries;
    std::istringstream lines(read_text(workspace().error_log()));
    for (std::string line; std::getline(lines, line);) {
      entries.push_back(boost::json::parse(line).as_object());
    }
    return entries;
  }
};

TEST_F(ProgramDurability, EightImportsReviewSavesAndStateReadsForAMinuteAllSucceed) {
  Program& program = start_healthy();
  // Trades to review, from a first import.
  ASSERT_EQ(import_csv(program, csv_of("SBER", 0, 12)).status, 200);
  std::vector<std::string> trade_ids;
  {
    // The block closes this connection before the load begins.
    auto db = journal::Connection::open(db_path(), journal::OpenMode::ReadOnly);
    auto select = db.prepare("SELECT id FROM trades ORDER BY id");
    while (select.step()) trade_ids.push_back(*select.text(0));
  }
  // The savers below index up to 1 + 2 * 5 = 11, so fewer than twelve trades would be read out of
  // bounds.
  ASSERT_EQ(trade_ids.size(), 12u);

  std::mutex mutex;
  std::vector<std::string> failures;              // guarded by mutex
  std::map<std::string, std::string> last_notes;  // acknowledged reviews; guarded by mutex
  std::atomic<std::int64_t> acknowledged_fills{0};
  std::atomic<int> imports{0}, reviews{0}, reads{0};
  const auto until = std::chrono::steady_clock::now() + 60s;
  const auto note = [&](const std::string& failure) {
    std::lock_guard lock(mutex);
    // The cap keeps a failing minute from filling memory and the report.
    if (failures.size() < 20) failures.push_back(failure);
  };
  const auto note_failure = [&](const std::string& what, const HttpResponse& answer) {
    note(what + ": " + answer.status_line + " " + answer.body.substr(0, 300));
  };
  // A client that meets no answer at all (a reset, a time-out) notes it and stops.
  const auto client = [&](std::function<void()> work) {
    // An exception that left the thread function would end the whole test process, so it is turned
    // into a note here. note is captured by reference and has to outlive the threads.
    return std::jthread([&note, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& error) {
        note(std::string("no answer: ") + error.what());
      }
    });
  };

  // Declared after the state the threads use, so on an early exit the jthreads are joined before
  // that state is destroyed.
  std::vector<std::jthread> clients;
  for (int importer = 0; importer < 8; ++importer) {
    clients.push_back(client([&, importer] {
      // Each importer has its own symbol, DURA to DURH, so no two of them can send the same fill.
      const std::string symbol = "DUR" + std::string(1, static_cast<char>('A' + importer));
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        // Twenty round trips fill 40 minutes: round 0 covers minutes 0 to 39 and round 1 starts at
        // 40. A smaller step would repeat fills, which the journal counts as duplicates, and the
        // total checked at the end would fall short.
        const HttpResponse answer = import_csv(program, csv_of(symbol, round * 40, 20));
        if (answer.status != 200) {
          note_failure("import " + symbol, answer);
          continue;
        }
        acknowledged_fills += boost::json::parse(answer.body).at("executions_added").as_int64();
        ++imports;
      }
    }));
  }
  for (int saver = 0; saver < 2; ++saver) {
    clients.push_back(client([&, saver] {
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        // Each saver has trades of its own, so the last acknowledged text is what must be stored.
        const std::string& id = trade_ids[static_cast<std::size_t>(saver + 2 * (round % 6))];
        const std::string notes =
            "saver " + std::to_string(saver) + " round " + std::to_string(round);
        const HttpResponse answer =
            call(program, "PUT", "/api/reviews/" + id,
                 boost::json::serialize(object{{"notes", notes}, {"setup_quality", 4}}));
        if (answer.status != 200) {
          note_failure("review " + id, answer);
          continue;
        }
        ++reviews;
        // The text is recorded after the 200 answer, so last_notes holds what the program has
        // acknowledged and not what was merely sent.
        std::lock_guard lock(mutex);
        last_notes[id] = notes;
      }
    }));
  }
  for (int reader = 0; reader < 2; ++reader) {
    clients.push_back(client([&] {
      while (std::chrono::steady_clock::now() < until) {
        const HttpResponse answer = call(program, "GET", "/api/state?period=all");
        // A body that is not JSON throws here, which the client wrapper notes before this reader
        // stops.
        if (answer.status != 200 || !boost::json::parse(answer.body).at("trades").is_array()) {
          note_failure("state", answer);
          continue;
        }
        ++reads;
      }
    }));
  }
  // After the joins, failures and last_notes can be read without the mutex.
  for (auto& client : clients) client.join();

  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  // More than eight imports among eight importers means at least one of them finished a second
  // round.
  EXPECT_GT(imports.load(), 8);
  EXPECT_GT(reviews.load(), 2);
  EXPECT_GT(reads.load(), 2);
  // Each import carries 20 pairs, 40 fills. Nine imports, for example, must have added exactly
  // 360.
  EXPECT_EQ(acknowledged_fills.load(), 20 * 2 * imports.load())
      << "every fill of every import is new";
  // The pattern leaves out the SBER fills of the first import, which are not in the acknowledged
  // total.
  EXPECT_EQ(count(db_path(), "SELECT COUNT(*) FROM executions WHERE symbol LIKE 'DUR%'"),
            acknowledged_fills.load());
  auto db = journal::Connection::open(db_path(), journal::OpenMode::ReadOnly);
  auto review = db.prepare("SELECT notes FROM reviews WHERE trade_id = ?1");
  for (const auto& [id, notes] : last_notes) {
    // One prepared statement serves all the trades, so it is reset before the next id is bound.
    review.reset();
    review.bind(1, id);
    ASSERT_TRUE(review.step()) << id;
    EXPECT_EQ(review.text(0), notes) << id;
  }
  std::printf("in 60 s: %d imports, %d review saves, %d state reads\n", imports.load(),
              reviews.load(), reads.load());
}

TEST_F(ProgramDurability, TheDataIsTheOwnersOnlyAlsoOnAnInstallationLeftOpen) {
  // An installation from before, readable by every local user.
  fs::create_directories(data() / "media" / "2026-02");
  { auto journal = journal::connect(db_path()); }
  write_text(data() / "media" / "2026-02" / "recording.mp4", "a recording");
  write_text(data() / "backups" / "kavrel-2026-01-10.sqlite3", "an old backup");
  for (const fs::path& file : {db_path(), data() / "media" / "2026-02" / "recording.mp4",
                               data() / "backups" / "kavrel-2026-01-10.sqlite3"}) {
    // Modes are set explicitly, as those given at creation depend on the umask. 0644 and 0755 let
    // group and others read.
    fs::permissions(file, fs::perms(0644));
  }
  for (const fs::path& folder : {workspace().config_dir(), data(), data() / "media",
                                 data() / "media" / "2026-02", data() / "backups"}) {
    fs::permissions(folder, fs::perms(0755));
  }

  Program& program = start_healthy();
  // The test did not create clips and snapshots itself; they must exist after the start too,
  // because a missing folder gives mode 0.
  for (const fs::path& folder :
       {workspace().config_dir(), data(), data() / "media", data() / "media" / "2026-02",
        data() / "clips", data() / "snapshots", data() / "backups"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const fs::path& file : {db_path(), data() / "media" / "2026-02" / "recording.mp4",
                               data() / "backups" / "kavrel-2026-01-10.sqlite3"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }

  // What the running program writes: a recording uploaded into media, the journal's WAL and
  // today's backup.
  const HttpResponse upload = request(port(), "POST", "/api/videos",
                                      {session_cookie(program.token()),
                                       {"X-Filename", "session.mp4"},
                                       {"X-Started-At", "2026-02-02T10:00:00"}},
                                      "bytes of a recording");
  ASSERT_EQ(upload.status, 201) << upload.body;
  const std::string id(boost::json::parse(upload.body).at("id").as_string());
  {
    auto db = journal::Connection::open(db_path(), journal::OpenMode::ReadOnly);
    // The file is looked up by its stored name, a path relative to the media folder, and not by
    // the name sent with the upload.
    auto stored = db.prepare("SELECT stored_name FROM videos WHERE id = ?1");
    stored.bind(1, id);
    ASSERT_TRUE(stored.step());
    EXPECT_EQ(mode_of(data() / "media" / *stored.text(0)), 0600u);
  }
  ASSERT_EQ(import_csv(program, csv_of("SBER", 0, 2)).status, 200);
  ASSERT_TRUE(wait_for_file(backup_of(today())));
  EXPECT_EQ(mode_of(backup_of(today())), 0600u);
  for (const char* sidecar : {"-wal", "-shm"}) {
    const fs::path file = db_path().string() + sidecar;
    // SQLite may remove its sidecar files when the last connection closes, so their modes are
    // checked only if they are there.
    if (fs::exists(file)) {
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
}

TEST_F(ProgramDurability, ADamagedJournalIsKeptAsideTheTraderToldAndTheBackupRestored) {
  {
    Program& program = start_healthy();
    // 3000 fills make the journal large enough for the 8 KB written from its midpoint to lie
    // inside the file.
    ASSERT_EQ(import_csv(program, csv_of("SBER", 0, 1500)).status, 200);
    ASSERT_TRUE(wait_for_file(backup_of(today())));
    // The program is stopped first so that it does not have the journal open while the bytes are
    // overwritten.
    EXPECT_EQ(program.stop().code, 0);
  }
  const std::int64_t backed_up = count(backup_of(today()), "SELECT COUNT(*) FROM trades");
  ASSERT_EQ(backed_up, 1500);
  {
    const auto size = fs::file_size(db_path());
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // truncate the file.
    std::fstream file(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2));
    // The fixed seed gives the same damage on each run.
    std::mt19937 random(11);
    for (int index = 0; index < 8192; ++index) file.put(static_cast<char>(random()));
  }
  // Taken before the restart, to show later that the copy set aside is byte for byte the damaged
  // file.
  const std::string damaged_bytes = read_text(db_path());

  // The program has to start and report healthy in spite of the damage.
  Program& program = start_healthy();
  const HttpResponse state = call(program, "GET", "/api/state?period=all");
  ASSERT_EQ(state.status, 200);
  const boost::json::value damage = boost::json::parse(state.body).at("journal_damage");
  ASSERT_TRUE(damage.is_object()) << state.body.substr(0, 300);
  const fs::path aside(std::string(damage.at("damaged_copy").as_string()));
  EXPECT_EQ(aside.parent_path(), data());
  EXPECT_TRUE(has_shape(aside.filename().string(), "kavrel.damaged-########-######.sqlite3"))
      << aside;
  EXPECT_EQ(read_text(aside), damaged_bytes) << "kept as it was";
  // The whole object is compared, so an extra or missing key fails as well as a wrong path or
  // date.
  EXPECT_EQ(damage.at("backup"),
            (object{{"path", backup_of(today()).string()}, {"date", today()}}));
  EXPECT_TRUE(damage.at("restored_at").is_null());
  const auto entries = log_entries();
  ASSERT_FALSE(entries.empty());
  // The journal check must be the newest entry in the error log.
  EXPECT_EQ(entries.back().at("operation"), "journal_check");
  EXPECT_EQ(entries.back().at("error_type"), "DatabaseError");
  EXPECT_EQ(entries.back().at("details").at("damaged_copy"), boost::json::value(aside.string()));

  // The fresh journal works.
  const HttpResponse imported = import_csv(program, csv_of("GAZP", 0, 1));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(boost::json::parse(imported.body).at("trades"), 1);

  const HttpResponse restored = call(program, "POST", "/api/journal/restore-backup", "{}");
  ASSERT_EQ(restored.status, 200) << restored.body;
  const object answer = boost::json::parse(restored.body).as_object();
  EXPECT_EQ(answer.at("restored"), true);
  EXPECT_EQ(answer.at("restart_required"), true);
  const fs::path kept(std::string(answer.at("kept").as_string()));
  // Restoring replaces the fresh journal, so its single GAZP trade has to survive in the kept
  // file.
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM trades"), 1) << "the fresh journal's import is kept";
  // The backup's 1500 trades are in place before any restart.
  EXPECT_EQ(count(db_path(), "SELECT COUNT(*) FROM trades"), backed_up);
  const boost::json::value after =
      boost::json::parse(call(program, "GET", "/api/state?period=all").body).at("journal_damage");
  // The running program goes on reporting the damage, now with the time of the restore; the report
  // disappears after the restart below.
  EXPECT_TRUE(after.at("restored_at").is_string());

  EXPECT_EQ(program.stop().code, 0);
  Program& restarted = start_healthy();
  const boost::json::value next =
      boost::json::parse(call(restarted, "GET", "/api/state?period=all").body);
  EXPECT_TRUE(next.at("journal_damage").is_null());
  EXPECT_EQ(next.at("trades").as_array().size(), static_cast<std::size_t>(backed_up));
}

TEST_F(ProgramDurability, TheDaysFirstImportLeavesABackupAndTheNewestSevenAreKept) {
  for (int day = 1; day <= 8; ++day) {
    // The contents are not a database, so the choice of which backups to drop has to work without
    // opening them.
    write_text(data() / "backups" / ("kavrel-2025-12-0" + std::to_string(day) + ".sqlite3"),
               "older");
  }
  Program& program = start_healthy();
  ASSERT_EQ(import_csv(program, csv_of("SBER", 0, 3)).status, 200);
  ASSERT_TRUE(wait_for_file(backup_of(today())));
  // The first import used minutes 0 to 5, so starting at 100 makes these two round trips new.
  ASSERT_EQ(import_csv(program, csv_of("SBER", 100, 2)).status, 200);
  // The second import of the day takes none: the backup is the journal after the first.
  EXPECT_EQ(program.stop().code, 0);
  // Three trades show that the backup was taken after the first import was stored and not
  // refreshed by the second; the live journal has 3 + 2 = 5.
  EXPECT_EQ(count(backup_of(today()), "SELECT COUNT(*) FROM trades"), 3);
  EXPECT_EQ(count(db_path(), "SELECT COUNT(*) FROM trades"), 5);
  // Eight older files and today's make nine, so the two oldest, 1 and 2 December, must be gone.
  EXPECT_EQ(backup_names(),
            (std::vector<std::string>{"kavrel-2025-12-03.sqlite3", "kavrel-2025-12-04.sqlite3",
                                      "kavrel-2025-12-05.sqlite3", "kavrel-2025-12-06.sqlite3",
                                      "kavrel-2025-12-07.sqlite3", "kavrel-2025-12-08.sqlite3",
                                      "kavrel-" + today() + ".sqlite3"}));
}

}  // namespace
}  // namespace kavrel::e2e
