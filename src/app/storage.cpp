#include "app/storage.h"

#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/local_time.h"
#include "common/text.h"
#include "journal/database.h"
#include "platform/files.h"

namespace kavrel::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* kJournalName = "kavrel.sqlite3";
// Files SQLite keeps beside a journal; a journal file copied without them, or copied over a stale
// one, can lose or corrupt its last transactions.
constexpr const char* kJournalSidecars[] = {"-journal", "-wal", "-shm"};

struct Candidate {
  std::int64_t trade_count = 0;
  fs::file_time_type modified;
  fs::path folder;
};

void create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw FileError("cannot create the folder " + folder.string() + ": " + error.message());
}

// The migration candidates in their order: root/data, every "Kavrel*release/data" beside root (in
// the order the directory listing gives), then "Kavrel/data" beside root.
std::vector<fs::path> candidate_folders(const Paths& paths) {
  std::vector<fs::path> folders{paths.legacy_data};
  const fs::path parent = paths.root.parent_path();
  std::error_code error;
  for (auto it = fs::directory_iterator(parent, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // As in a glob, the prefix "Kavrel" and the suffix "release" may not overlap.
    if (name.size() >= 13 && text::starts_with(name, "Kavrel") && text::ends_with(name, "release")) {
      const fs::path data = it->path() / "data";
      std::error_code exists_error;
      if (fs::exists(data, exists_error)) folders.push_back(data);
    }
  }
  const fs::path sibling = parent / "Kavrel" / "data";
  std::error_code exists_error;
  if (fs::exists(sibling, exists_error)) folders.push_back(sibling);
  return folders;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error) && !error;
}

void remove_sidecars(const fs::path& journal) {
  for (const char* suffix : kJournalSidecars) {
    std::error_code error;
    fs::remove(journal.string() + suffix, error);
  }
}

// Copies a journal over `to`, removing whatever SQLite files were left beside the target. A file
// that opens as a database goes through the online backup, so that the commits its WAL holds come
// along and the copy is one consistent state even if an older program still writes to it; the
// copy gets the source's modification time. Any other file (damaged, not a database) is copied
// byte for byte with its sidecar files, so that it is kept exactly as it was.
void copy_journal(const fs::path& from, const fs::path& to) {
  remove_sidecars(to);
  std::error_code error;
  fs::remove(to, error);
  try {
    journal::Connection source = journal::Connection::open(from, journal::OpenMode::ReadOnly);
    // The copy is a file of its own: its writes wait for no writer of the journal.
    journal::WriterQueue copy_writers;
    journal::Connection copy =
        journal::Connection::open(to, journal::OpenMode::ReadWriteCreate, copy_writers);
    journal::backup_database(source, copy);
  } catch (const DatabaseError&) {
    remove_sidecars(to);
    platform::copy_file_keeping_times(from, to);
    for (const char* suffix : kJournalSidecars) {
      const fs::path sidecar = from.string() + suffix;
      if (fs::is_regular_file(sidecar, error)) {
        platform::copy_file_keeping_times(sidecar, to.string() + suffix);
      }
    }
    return;
  }
  const fs::file_time_type modified = fs::last_write_time(from, error);
  if (!error) fs::last_write_time(to, modified, error);
}

// The journal is the trader's alone: the data folder, the journal's files beside it and the
// folders the program keeps there become the owner's only, as an older installation may have left
// them readable to every local user. Only what the program keeps is touched, since the data folder
// may be one the trader chose among other files. Best effort: what cannot be changed stays.
void make_data_private(const Paths& paths) {
  platform::make_owner_only(paths.config_dir, platform::Reach::Itself);
  platform::make_owner_only(paths.data, platform::Reach::Itself);
  std::error_code error;
  for (auto it = fs::directory_iterator(paths.data, error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    if (text::starts_with(it->path().filename().string(), "kavrel.")) {
      platform::make_owner_only(it->path(), platform::Reach::Itself);
    }
  }
  for (const fs::path& folder : {paths.media, paths.clips, paths.snapshots, paths.backups}) {
    platform::make_owner_only(folder, platform::Reach::WholeTree);
  }
}

}  // namespace

boost::json::object to_json(const MigrationState& state) {
  boost::json::object out;
  auto text_or_null = [](const std::optional<std::string>& text) -> boost::json::value {
    if (text) return boost::json::value(*text);
    return nullptr;
  };
  out["performed"] = state.performed;
  out["source"] = text_or_null(state.source);
  out["backup"] = text_or_null(state.backup);
  out["message"] = text_or_null(state.message);
  return out;
}

std::int64_t db_trade_count(const fs::path& path) {
  try {
    auto connection = journal::Connection::open(path, journal::OpenMode::ReadOnly);
    auto statement = connection.prepare("SELECT COUNT(*) FROM trades");
    if (!statement.step()) return 0;
    return statement.integer(0).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

MigrationState initialize_storage(const Paths& paths) {
  MigrationState state;
  create_folder(paths.data);

  std::error_code error;
  const bool journal_exists = fs::exists(paths.db, error);
  const std::int64_t current = journal_exists ? db_trade_count(paths.db) : 0;
  if (current == 0) {
    std::optional<Candidate> chosen;
    for (const fs::path& folder : candidate_folders(paths)) {
      const fs::path journal = folder / kJournalName;
      std::error_code file_error;
      if (!fs::is_regular_file(journal, file_error) || same_file(journal, paths.db)) continue;
      Candidate candidate{db_trade_count(journal), fs::last_write_time(journal, file_error), folder};
      if (file_error) continue;
      // Strictly greater: of equal (count, time) pairs the earlier candidate stays chosen.
      if (!chosen || std::pair(candidate.trade_count, candidate.modified) >
                         std::pair(chosen->trade_count, chosen->modified)) {
        chosen = candidate;
      }
    }

    if (chosen && chosen->trade_count > 0) {
      if (fs::exists(paths.db, error)) {
        const fs::path backup =
            paths.data / ("kavrel.before-migration-" + compact_stamp(to_local(Clock::now())) + ".sqlite3");
        copy_journal(paths.db, backup);
        state.backup = backup.string();
      }
      for (const char* name : {kJournalName, "media", "clips"}) {
        const fs::path source = chosen->folder / name;
        const fs::path target = paths.data / name;
        std::error_code kind_error;
        if (fs::is_regular_file(source, kind_error)) {
          if (name == std::string_view(kJournalName)) {
            copy_journal(source, target);
          } else {
            platform::copy_file_keeping_times(source, target);
          }
        } else if (fs::is_directory(source, kind_error) && !fs::exists(target, kind_error)) {
          platform::copy_tree_keeping_times(source, target);
        }
      }
      state.performed = true;
      state.source = chosen->folder.string();
      state.message = "Перенесено сделок: " + std::to_string(chosen->trade_count);
    }
  }

  for (const fs::path& folder : {paths.data, paths.media, paths.clips, paths.snapshots}) {
    create_folder(folder);
  }
  make_data_private(paths);
  return state;
}

}  // namespace kavrel::app
