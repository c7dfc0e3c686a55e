// What start-up leaves on disk: the access token file, the data folder and its journal, the
// settings' storage path, and the migration of an older installation's data folder.
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <optional>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "journal/database.h"
#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

// A journal with these trade ids (and, when given, one execution row to recognise it by).
void make_journal(const fs::path& file, const std::vector<std::string>& trade_ids,
                  std::optional<std::string> execution_id = std::nullopt) {
  // No table is created here, so the insert below relies on journal::connect leaving a journal
  // that already has its tables. The folder comes first because the tests name paths in folders
  // that may not exist yet.
  fs::create_directories(file.parent_path());
  auto db = journal::connect(file);
  auto insert = db.prepare(
      "INSERT INTO trades (id, symbol, direction, qty, entry_price, exit_price, entry_at, exit_at, "
      "net_pnl, source) VALUES (?1, 'SBER', 'long', 10, 250.5, 251.0, '2026-02-02T10:00:00', "
      "'2026-02-02T10:05:00', 5.0, 'import')");
  // One prepared statement serves every row, hence the reset after each run. The rows differ only
  // in their id, so the id alone tells which journal a trade came from.
  for (const std::string& id : trade_ids) {
    insert.bind(1, id);
    insert.run();
    insert.reset();
  }
  // Lets a journal without trades still be told apart from a newly created one.
  if (execution_id) {
    auto execution = db.prepare("INSERT INTO executions (id, symbol) VALUES (?1, 'SBER')");
    execution.bind(1, *execution_id);
    execution.run();
  }
}

// Numbers are not padded: a count of 12 ends in 10, 11, 12, which as text sort before 2. Up to 9
// the list is already in text order; beyond that a caller must sort it before comparing it with
// trade_ids.
std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> ids;
  for (int i = 1; i <= count; ++i) ids.push_back(std::string(prefix) + std::to_string(i));
  return ids;
}

// Reads the first column only and turns NULL into an empty string. The read-only mode keeps the
// check from altering the journal it inspects.
std::vector<std::string> column_of(const fs::path& file, std::string_view sql) {
  auto db = journal::Connection::open(file, journal::OpenMode::ReadOnly);
  auto query = db.prepare(sql);
  std::vector<std::string> values;
  while (query.step()) values.push_back(query.text(0).value_or(""));
  return values;
}

// The order is that of text, so old-10 comes before old-2.
std::vector<std::string> trade_ids(const fs::path& file) {
  return column_of(file, "SELECT id FROM trades ORDER BY id");
}

// Looks at the top level of the folder only, and the names come in no particular order. A missing
// folder throws, so the data folder has to exist by then.
std::vector<std::string> backups_in(const fs::path& data) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.find("before-migration") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The mask drops the file type bits and leaves the permissions. A failed stat gives 0, which
// cannot pass for the expected 0600.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

void write_settings(const Workspace& in, const boost::json::object& settings) {
  write_text(in.settings_file(), boost::json::serialize(settings));
}

using ProgramStartup = ProgramTest;

TEST_F(ProgramStartup, AccessTokenFileIsKeptOnlyWhenItHoldsAnAcceptedToken) {
  // Fifty characters that mix both letter cases, a digit, '-' and '_'.
  const std::string fifty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU-_9";
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    bool kept;
  };
  // Each rejected token breaks one rule only: the 39 characters are all permitted ones, and the
  // '+' takes the place of the 'z' at index 25, so that token is still 50 long.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"39 characters", std::string(39, 'k'), false},
      {"a '+' inside", fifty.substr(0, 25) + "+" + fifty.substr(26), false},
      {"valid, surrounded by white space", "  \n" + fifty + "\n\n", true},
  };
  // The size is that of the whole file, so even a trailing newline fails. The cast is needed
  // because isalnum is undefined for negative char values.
  const auto generated = [](const std::string& token) {
    return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
           });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own workspace, otherwise it would find the token file of the case before.
    Workspace& install = new_workspace();
    if (c.stored) {
      write_text(install.token_file(), *c.stored);
      // Starts from 0644, so the 0600 check below shows that start-up narrows the mode of an
      // existing file.
      fs::permissions(install.token_file(), fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
    }
    Program& program = start_healthy(&install);
    const std::string file = read_text(install.token_file());
    std::string token;
    // A kept file must stay byte for byte the same, white space included, while the link carries
    // the bare token.
    if (c.kept) {
      EXPECT_EQ(file, *c.stored);
      token = fifty;
    } else {
      EXPECT_TRUE(generated(file)) << file;
      token = file;
    }
    // Readable by the user only, also when an older install left it open to others.
    EXPECT_EQ(mode_of(install.token_file()), 0600u);
    const std::string link = "http://127.0.0.1:" + std::to_string(port()) + "/launch/" + token;
    EXPECT_EQ(program.stdout_text(), "Kavrel Studio 3.2.8: " + link + "\n");
    EXPECT_EQ(request(port(), "GET", "/launch/" + token).status, 303);

    // The next start of the same install keeps what this one settled on.
    EXPECT_EQ(program.stop().code, 0);
    // The link holds both port and token, so an equal link means the token survived the restart.
    Program& again = start_healthy(&install);
    EXPECT_EQ(again.launch_link(), link);
    again.stop();
  }
}

TEST_F(ProgramStartup, FreshStartCreatesTheDataFolderAndTheJournal) {
  start_healthy();
  const fs::path data = workspace().default_data_dir();
  for (const char* folder : {"media", "clips", "snapshots"}) {
    EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
  }
  // Names starting with sqlite_ belong to SQLite itself. The comparison is exact, so a table added
  // to the journal has to be added to this list too, in sorted place.
  const std::vector<std::string> tables = column_of(
      data / "kavrel.sqlite3",
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"executions", "feature_snapshots", "instrument_profiles",
                                              "market_events", "model_runs", "point_values", "reviews",
                                              "risk_settings",
                                              "trade_artifacts", "trades", "video_settings", "videos"}));
  EXPECT_TRUE(trade_ids(data / "kavrel.sqlite3").empty());
  EXPECT_TRUE(backups_in(data).empty());
}

TEST_F(ProgramStartup, StoragePathSettingChoosesTheDataFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> storage_path;  // relative to the workspace; nothing: ""
    bool default_folder;
  };
  const std::vector<Case> cases = {
      {"a folder of the trader's choice", "elsewhere/journal data", false},
      {"empty text", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace& install = new_workspace();
    const fs::path chosen = c.storage_path ? install / *c.storage_path : install.default_data_dir();
    write_settings(install, {{"storage_path", c.storage_path ? chosen.string() : ""}});
    Program& program = start_healthy(&install);

    EXPECT_TRUE(fs::is_regular_file(chosen / "kavrel.sqlite3"));
    for (const char* folder : {"media", "clips", "snapshots"}) EXPECT_TRUE(fs::is_directory(chosen / folder));
    // With another folder chosen, the default one must not even be created.
    EXPECT_EQ(fs::exists(install.default_data_dir()), c.default_folder);
    // Asks the running program which path it uses, beyond what the disk shows.
    const HttpResponse report = request(port(), "GET", "/api/diagnostics", {session_cookie(program.token())});
    ASSERT_EQ(report.status, 200);
    EXPECT_EQ(std::string(boost::json::parse(report.body).at("storage").at("path").as_string()), chosen.string());
    program.stop();
  }
}

TEST_F(ProgramStartup, OlderReleaseFolderBesideTheAppIsMigrated) {
  const fs::path old_data = workspace() / "Kavrel 2 release" / "data";
  make_journal(old_data / "kavrel.sqlite3", numbered("old-", 12));
  write_text(old_data / "media" / "shot-1.png", "png bytes");
  write_text(old_data / "clips" / "2026-02" / "clip-1.mp4", "clip bytes");
  start_healthy();

  const fs::path data = workspace().default_data_dir();
  auto expected = numbered("old-", 12);
  // Twelve ids need sorting to match the query: old-1, old-10, old-11, old-12, old-2 and so on.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(trade_ids(data / "kavrel.sqlite3"), expected);
  EXPECT_EQ(read_text(data / "media" / "shot-1.png"), "png bytes");
  EXPECT_EQ(read_text(data / "clips" / "2026-02" / "clip-1.mp4"), "clip bytes");
  // The old folder has no snapshots, so this one cannot come from copying.
  EXPECT_TRUE(fs::is_directory(data / "snapshots"));
  EXPECT_TRUE(backups_in(data).empty()) << "there was no journal to back up";
  EXPECT_EQ(trade_ids(old_data / "kavrel.sqlite3").size(), 12u) << "the source stays as it was";
}

TEST_F(ProgramStartup, EmptyJournalIsBackedUpBeforeTheMigrationReplacesIt) {
  const fs::path data = workspace().default_data_dir();
  // No trades, but one execution row, by which the backup can be recognised later.
  make_journal(data / "kavrel.sqlite3", {}, "own-execution");
  make_journal(workspace().app_dir() / "data" / "kavrel.sqlite3", numbered("legacy-", 5));
  start_healthy();

  auto expected = numbered("legacy-", 5);
  // Five ids stay within one digit, so they need no sorting.
  EXPECT_EQ(trade_ids(data / "kavrel.sqlite3"), expected);
  const auto backups = backups_in(data);
  // Must stop the test on failure, since backups[0] is read below.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(has_shape(backups[0], "kavrel.before-migration-########-######.sqlite3")) << backups[0];
  // The execution row together with the absence of trades shows that the backup holds the journal
  // from before the migration.
  EXPECT_EQ(column_of(data / backups[0], "SELECT id FROM executions"),
            std::vector<std::string>{"own-execution"});
  EXPECT_TRUE(trade_ids(data / backups[0]).empty());
}

TEST_F(ProgramStartup, JournalWithTradesIsNotReplaced) {
  const fs::path data = workspace().default_data_dir();
  // Three trades against twelve: the program's own journal wins even when it is the smaller one.
  make_journal(data / "kavrel.sqlite3", numbered("own-", 3));
  const fs::path legacy = workspace().app_dir() / "data";
  make_journal(legacy / "kavrel.sqlite3", numbered("legacy-", 12));
  write_text(legacy / "media" / "legacy.png", "legacy");
  start_healthy();

  EXPECT_EQ(trade_ids(data / "kavrel.sqlite3"), numbered("own-", 3));
  EXPECT_TRUE(backups_in(data).empty());
  // The media file stays behind as well, so the migration is skipped as a whole and not just for
  // the journal.
  EXPECT_FALSE(fs::exists(data / "media" / "legacy.png"));
}

TEST_F(ProgramStartup, UnusableStoragePathEndsTheStartWithAMessage) {
  // A plain file where a parent folder is needed makes the path impossible to create, whatever the
  // user's permissions.
  write_text(workspace() / "not-a-folder", "a plain file");
  const fs::path wanted = workspace() / "not-a-folder" / "data";
  write_settings(workspace(), {{"storage_path", wanted.string()}});
  // Plain start, because this program is expected to exit instead of becoming healthy.
  Program& program = start();

  // The wait is bounded, and an empty result means the program is still running, so it is checked
  // before being dereferenced.
  const auto status = program.wait_exit(20s);
  ASSERT_TRUE(status) << "still running with an unusable data folder";
  EXPECT_TRUE(status->exited && status->code != 0) << describe(*status);
  const std::string errors = program.stderr_text();
  EXPECT_NE(errors.find("Kavrel Studio не может запуститься: папка данных недоступна."), std::string::npos)
      << errors;
  EXPECT_NE(errors.find(wanted.string()), std::string::npos) << errors;
  // Nothing may suggest a working program: no link printed, no open port, no link opened.
  EXPECT_EQ(program.launch_link(), std::nullopt);
  EXPECT_FALSE(port_accepts_connections(port()));
  EXPECT_TRUE(workspace().opened_links().empty());
}

}  // namespace
}  // namespace kavrel::e2e
