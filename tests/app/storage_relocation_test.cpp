// Covered: choosing a storage folder (dialog titles and cancel, the folder that already holds the
// data, the copy with its settings file, media trees merged, a failed copy leaving the settings,
// the journal copied while another connection writes), storage usage and the provider reported, the
// zenity dialog through a stand-in script on PATH, and POST /api/storage/select.
#include "app/storage_relocation.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../api/fake_exchange.h"
#include "../support/eventually.h"
#include "../support/temp_folder.h"
#include "api/recording_routes.h"
#include "api/routes.h"
#include "app/storage_usage.h"
#include "common/errors.h"
#include "journal/database.h"

namespace kavrel::app {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

boost::json::value parsed(std::string_view text) { return boost::json::parse(text); }

std::int64_t count_rows(const fs::path& db, const std::string& sql) {
  auto connection = journal::Connection::open(db, journal::OpenMode::ReadOnly);
  auto select = connection.prepare(sql);
  return select.step() ? select.integer(0).value_or(-1) : -1;
}

// The data folder is CONFIG_DIR/data with a journal of three trades; the configuration folder and
// its settings file do not exist unless a test writes them.
class ChooseStorageFolder : public ::testing::Test {
 protected:
  ChooseStorageFolder() { paths_ = paths_for({}); }

  Paths paths_for(const Settings& settings) {
    Paths paths = make_paths(folder_ / "app", folder_ / "config", settings);
    fs::create_directories(paths.data);
    auto journal = journal::connect(paths.db);
    for (const char* id : {"t1", "t2", "t3"}) {
      auto insert = journal.prepare("INSERT INTO trades (id, symbol) VALUES (?1, 'SBER')");
      insert.bind(1, std::string_view(id));
      insert.run();
    }
    return paths;
  }

  // A dialog that answers `folder` and remembers the titles it was shown with.
  ChooseFolder dialog(std::string folder) {
    return [this, folder](const std::string& title) {
      titles_.push_back(title);
      return folder;
    };
  }

  TempFolder folder_;
  Paths paths_;
  std::vector<std::string> titles_;
};

TEST_F(ChooseStorageFolder, CancelledDialogAnswersOnlyCancelledAndTitlesByProvider) {
  struct Case {
    std::string provider;
    std::string title;
  };
  const Case cases[] = {
      {"google_drive", "Выберите папку Google Drive"},
      {"local", "Выберите папку хранения Kavrel"},
      {"", "Выберите папку хранения Kavrel"},
      {"Google_Drive", "Выберите папку хранения Kavrel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    titles_.clear();
    EXPECT_EQ(boost::json::value(choose_storage_folder(c.provider, paths_, dialog(""))),
              parsed(R"({"cancelled":true})"));
    EXPECT_EQ(titles_, std::vector<std::string>{c.title});
  }
  EXPECT_FALSE(fs::exists(paths_.settings_file));
}

TEST_F(ChooseStorageFolder, FolderThatHoldsTheDataAlreadyCopiesAndWritesNothing) {
  fs::create_directories(folder_ / "drive");
  fs::create_directory_symlink(folder_ / "drive", folder_ / "alias");
  const Paths paths = paths_for({{"storage_path", (folder_ / "drive" / "KavrelData").string()}});
  fs::remove(paths.db);

  // Both sides are compared resolved: a ".." step or a link to the folder is still the same folder.
  for (const fs::path& chosen : {folder_ / "drive" / "sub" / "..", folder_ / "alias"}) {
    SCOPED_TRACE(chosen.string());
    const auto expected = boost::json::object{{"cancelled", false},
                                              {"path", (chosen / "KavrelData").string()},
                                              {"restart_required", false}};
    EXPECT_EQ(choose_storage_folder("local", paths, dialog(chosen.string())), expected);
  }
  EXPECT_FALSE(fs::exists(paths.db));  // not even opened, which would create it
  EXPECT_FALSE(fs::exists(paths.settings_file));
}

TEST_F(ChooseStorageFolder, CopiesIntoKavrelDataAndWritesOnlyTheTwoSettings) {
  write_text(paths_.settings_file,
             R"({"storage_path": "", "blackbox_url": "https://cloud.example", "x": 1})");
  write_text(paths_.media / "rec.mp4", "video");
  const fs::path chosen = folder_ / "Мой диск";
  fs::create_directories(chosen);

  const boost::json::object answer =
      choose_storage_folder("google_drive", paths_, dialog(chosen.string()));

  const fs::path target = chosen / "KavrelData";
  EXPECT_EQ(answer, (boost::json::object{{"cancelled", false},
                                         {"path", target.string()},
                                         {"restart_required", true},
                                         {"provider", "google_drive"}}));
  // Indented by two spaces, the Cyrillic folder name as it is, nothing after the brace.
  EXPECT_EQ(read_text(paths_.settings_file),
            "{\n  \"storage_path\": \"" + target.string() +
                "\",\n  \"storage_provider\": \"google_drive\"\n}");
  EXPECT_FALSE(fs::exists(paths_.config_dir / "settings.tmp"));
  EXPECT_EQ(count_rows(target / "kavrel.sqlite3", "SELECT COUNT(*) FROM trades"), 3);
  EXPECT_EQ(read_text(target / "media" / "rec.mp4"), "video");
  // Copied, not moved.
  EXPECT_EQ(count_rows(paths_.db, "SELECT COUNT(*) FROM trades"), 3);
  EXPECT_EQ(read_text(paths_.media / "rec.mp4"), "video");
}

TEST_F(ChooseStorageFolder, MergesMediaTreesOverTheTargetAndCreatesMissingFolders) {
  write_text(paths_.media / "rec.mp4", "new video");
  write_text(paths_.media / "day" / "nested.mp4", "nested");
  write_text(paths_.clips / "clip.mp4", "clip");
  fs::last_write_time(paths_.media / "rec.mp4",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  const fs::path target = folder_ / "disk" / "KavrelData";
  write_text(target / "media" / "rec.mp4", "old video");
  write_text(target / "media" / "day" / "kept.mp4", "kept");
  write_text(target / "kavrel.sqlite3", "");  // an empty file is overwritten by the copy

  choose_storage_folder("local", paths_, dialog((folder_ / "disk").string()));

  EXPECT_EQ(read_text(target / "media" / "rec.mp4"), "new video");
  EXPECT_EQ(fs::last_write_time(target / "media" / "rec.mp4"),
            fs::last_write_time(paths_.media / "rec.mp4"));
  EXPECT_EQ(read_text(target / "media" / "day" / "nested.mp4"), "nested");
  EXPECT_EQ(read_text(target / "media" / "day" / "kept.mp4"), "kept");
  EXPECT_EQ(read_text(target / "clips" / "clip.mp4"), "clip");
  // The data folder has no snapshots folder: the target gets an empty one.
  EXPECT_TRUE(fs::is_directory(target / "snapshots"));
  EXPECT_TRUE(fs::is_empty(target / "snapshots"));
  EXPECT_EQ(count_rows(target / "kavrel.sqlite3", "SELECT COUNT(*) FROM trades"), 3);
  EXPECT_EQ(parsed(read_text(paths_.settings_file)),
            parsed(R"({"storage_path":")" + target.string() + R"(","storage_provider":"local"})"));
}

TEST_F(ChooseStorageFolder, FailedCopyLeavesTheSettingsAsTheyWere) {
  write_text(paths_.settings_file, R"({"blackbox_url": "https://cloud.example"})");
  write_text(paths_.clips / "clip.mp4", "clip");
  // A file where the clips folder must go makes the folder copy fail.
  write_text(folder_ / "disk" / "KavrelData" / "clips", "not a folder");

  EXPECT_THROW(choose_storage_folder("local", paths_, dialog((folder_ / "disk").string())),
               FileError);
  EXPECT_EQ(read_text(paths_.settings_file), R"({"blackbox_url": "https://cloud.example"})");
}

TEST_F(ChooseStorageFolder, JournalCopyIsOneConsistentStateWhileAnotherConnectionWrites) {
  constexpr int kBatchRows = 50;
  {
    // Enough pages that the copy takes a while.
    auto journal = journal::connect(paths_.db);
    journal.execute("CREATE TABLE probe (batch INTEGER, item INTEGER, filler TEXT)");
    journal::Transaction fill(journal);
    auto insert = journal.prepare("INSERT INTO probe VALUES (-1, ?1, ?2)");
    for (int item = 0; item < 20000; ++item) {
      insert.bind(1, item);
      insert.bind(2, std::string(200, 'f'));
      insert.run();
      insert.reset();
    }
    fill.commit();
  }

  std::atomic<int> committed{0};
  std::atomic<bool> stop{false};
  std::optional<std::string> writer_error;
  std::jthread writer([&] {
    try {
      auto journal = journal::connect(paths_.db);
      auto insert = journal.prepare("INSERT INTO probe VALUES (?1, ?2, 'w')");
      for (int batch = 0; !stop; ++batch) {
        journal::Transaction transaction(journal, journal::TransactionKind::Immediate);
        for (int item = 0; item < kBatchRows; ++item) {
          insert.bind(1, batch);
          insert.bind(2, item);
          insert.run();
          insert.reset();
        }
        transaction.commit();
        committed = batch + 1;
        // Requests write now and then; a writer that never lets go of the lock would starve the
        // copy's own opening of the journal, which takes the write lock for the schema.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (const std::exception& error) {
      writer_error = error.what();
    }
  });
  // Stops the writer however the test leaves this scope.
  struct StopWriter {
    std::atomic<bool>& stop;
    std::jthread& writer;
    ~StopWriter() {
      stop = true;
      if (writer.joinable()) writer.join();
    }
  } stop_writer{stop, writer};
  ASSERT_TRUE(kavrel::testing::eventually([&] { return committed >= 3; }));
  const int committed_before = committed;
  choose_storage_folder("local", paths_, dialog((folder_ / "disk").string()));
  const int committed_after_copy = committed;
  // The writer goes on after the copy: it was made to wait, not to fail.
  EXPECT_TRUE(kavrel::testing::eventually([&] { return committed > committed_after_copy; }));
  stop = true;
  writer.join();
  ASSERT_EQ(writer_error, std::nullopt);

  const fs::path copy = folder_ / "disk" / "KavrelData" / "kavrel.sqlite3";
  auto copied = journal::Connection::open(copy, journal::OpenMode::ReadOnly);
  auto integrity = copied.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(integrity.step());
  EXPECT_EQ(integrity.text(0), "ok");
  // Every batch whole, and the batches a gap-free prefix of what the writer committed.
  EXPECT_EQ(count_rows(copy,
                       "SELECT COUNT(*) FROM (SELECT batch FROM probe WHERE batch >= 0 "
                       "GROUP BY batch HAVING COUNT(*) <> 50)"),
            0);
  EXPECT_EQ(count_rows(copy, "SELECT COUNT(*) FROM probe WHERE batch = -1"), 20000);
  const std::int64_t batches =
      count_rows(copy, "SELECT COUNT(DISTINCT batch) FROM probe WHERE batch >= 0");
  EXPECT_EQ(count_rows(copy, "SELECT COALESCE(MAX(batch) + 1, 0) FROM probe"), batches);
  EXPECT_GE(batches, committed_before);
  EXPECT_LE(batches, committed_after_copy + 1);
  EXPECT_EQ(count_rows(copy, "SELECT COUNT(*) FROM trades"), 3);
}

TEST_F(ChooseStorageFolder, JournalCopyCarriesTheCommitsStillInTheWal) {
  // The running program's own connection, between checkpoints: its last commits are in the WAL.
  auto writer = journal::connect(paths_.db);
  sqlite3_wal_autocheckpoint(writer.handle(), 0);
  for (const char* id : {"t4", "t5"}) {
    auto insert = writer.prepare("INSERT INTO trades (id, symbol) VALUES (?1, 'GAZP')");
    insert.bind(1, std::string_view(id));
    insert.run();
  }
  ASSERT_GT(fs::file_size(paths_.db.string() + "-wal"), 0u);

  choose_storage_folder("local", paths_, dialog((folder_ / "disk").string()));
  writer.close();
  const fs::path copy = folder_ / "disk" / "KavrelData" / "kavrel.sqlite3";
  EXPECT_FALSE(fs::exists(copy.string() + "-wal")) << "the copy is whole in its main file";
  EXPECT_EQ(count_rows(copy, "SELECT COUNT(*) FROM trades"), 5);
}

TEST(StorageStatus, CountsStoredVideoSizesTopLevelSnapshotsAndClipsAndTheJournal) {
  TempFolder folder;
  const Paths paths = make_paths(folder / "app", folder / "config", {});
  fs::create_directories(paths.data);
  journal::connect(paths.db).execute(
      "INSERT INTO videos (id, size) VALUES ('a', 1000), ('b', NULL), ('c', 2500)");
  write_text(paths.snapshots / "a.jpg", "123");
  write_text(paths.snapshots / "trade" / "deep.jpg", "not counted");
  write_text(paths.clips / "clip.mp4", "12345");
  write_text(paths.media / "rec.mp4", "recordings count by their stored size only");

  // The stored sizes 1000 and 2500, a.jpg and clip.mp4, and the journal file.
  EXPECT_EQ(
      boost::json::value(storage_status(paths, {})),
      parsed(R"({"path":")" + paths.data.string() + R"(","provider":"local","bytes":)" +
             std::to_string(3508 + fs::file_size(paths.db)) + R"(,"server_available":false})"));
}

TEST(StorageStatus, IsZeroWhenAnyPartCannotBeRead) {
  struct Case {
    std::string name;
    bool journal_with_schema;
    bool snapshots_folder;
  };
  const Case cases[] = {
      {"journal without a videos table", false, true},
      {"no snapshots folder", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const Paths paths = make_paths(folder / "app", folder / "config", {});
    fs::create_directories(paths.clips);
    if (c.snapshots_folder) fs::create_directories(paths.snapshots);
    if (c.journal_with_schema) {
      journal::connect(paths.db);
    } else {
      journal::Connection::open(paths.db, journal::OpenMode::ReadWriteCreate)
          .execute("CREATE TABLE other (x)");
    }
    write_text(paths.clips / "clip.mp4", "12345");
    EXPECT_EQ(storage_bytes(paths), 0u);
  }
}

TEST(StorageStatus, ReportsTheProviderReadAtStart) {
  struct Case {
    std::string name;
    Settings settings;
    std::string provider;
  };
  const Case cases[] = {
      {"no settings", {}, "local"},
      {"google drive", {{"storage_provider", "google_drive"}}, "google_drive"},
      {"empty text is kept", {{"storage_provider", ""}}, ""},
  };
  TempFolder folder;
  const Paths paths = make_paths(folder / "app", folder / "config", {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage_status(paths, c.settings).at("provider"), boost::json::value(c.provider));
  }
}

// Sets an environment variable (or removes it, for nothing) for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnvironment() { set(old_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A folder on PATH (alone, so the machine's own zenity is never found) holding a stand-in zenity
// that writes its arguments to a file, then runs the given script lines; a display is set.
class ZenityDialog : public ::testing::Test {
 protected:
  void install_zenity(const std::string& script) {
    const fs::path program = folder_ / "bin" / "zenity";
    write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments_file().string() + "'\n" +
                            script + "\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  fs::path arguments_file() const { return folder_ / "arguments.txt"; }

  TempFolder folder_;
  ScopedEnvironment path_{"PATH", (folder_ / "bin").string()};
  ScopedEnvironment display_{"DISPLAY", ":7"};
  ScopedEnvironment wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(ZenityDialog, ReadsTheChosenFolderOrTheCancelFromItsExit) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> chosen;  // nothing: the dialog fails
  };
  const Case cases[] = {
      {"chosen folder, white space around it", "printf '  /media/Мой диск \\n'", "/media/Мой диск"},
      {"cancel: status 1, no output", "exit 1", ""},
      {"chosen nothing with status 0", "exit 0", ""},
      {"status 1 with output", "echo /media/x; exit 1", std::nullopt},
      {"other status", "echo broken >&2; exit 5", std::nullopt},
      {"ended by a signal", "kill -9 $$", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_zenity(c.script);
    if (c.chosen) {
      EXPECT_EQ(zenity_choose_folder("Выберите папку Google Drive"), *c.chosen);
    } else {
      EXPECT_THROW(zenity_choose_folder("Выберите папку Google Drive"), ProcessError);
    }
    EXPECT_EQ(read_text(arguments_file()),
              "--file-selection\n--directory\n--title=Выберите папку Google Drive\n");
  }
}

TEST_F(ZenityDialog, FailsWithoutZenityOrWithoutADisplay) {
  fs::create_directories(folder_ / "bin");
  EXPECT_THROW(zenity_choose_folder("t"), ProcessError);

  install_zenity("echo /media/x");
  ScopedEnvironment no_display{"DISPLAY", std::nullopt};
  EXPECT_THROW(zenity_choose_folder("t"), ProcessError);
  EXPECT_FALSE(fs::exists(arguments_file()));
}

TEST_F(ChooseStorageFolder, RouteRefusesWhileRecordingAndPassesTheProvider) {
  bool recording = true;
  api::Services services;
  services.paths = &paths_;
  services.recording_active = [&recording] { return recording; };
  services.choose_folder = dialog("");

  // Refused before the body is read: a malformed body would give the JSON reader's refusal.
  api::testing::FakeExchange refused("POST", "/api/storage/select", {}, "not json");
  try {
    api::post_storage_select(refused, services);
    ADD_FAILURE() << "no refusal";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Сначала завершите запись");
  }
  EXPECT_TRUE(titles_.empty());

  recording = false;
  api::testing::FakeExchange cancelled("POST", "/api/storage/select", {}, "{}");
  EXPECT_EQ(api::post_storage_select(cancelled, services), parsed(R"({"cancelled":true})"));
  EXPECT_EQ(titles_, std::vector<std::string>{"Выберите папку хранения Kavrel"});

  services.choose_folder = dialog((folder_ / "disk").string());
  api::testing::FakeExchange copied("POST", "/api/storage/select", {},
                                    R"({"provider":"google_drive"})");
  const fs::path target = folder_ / "disk" / "KavrelData";
  EXPECT_EQ(api::post_storage_select(copied, services),
            parsed(R"({"cancelled":false,"path":")" + target.string() +
                   R"(","restart_required":true,"provider":"google_drive"})"));
  EXPECT_EQ(titles_.back(), "Выберите папку Google Drive");
}

}  // namespace
}  // namespace kavrel::app
