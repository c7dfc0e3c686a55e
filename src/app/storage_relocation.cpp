#include "app/storage_relocation.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"
#include "journal/database.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kavrel::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDataFolderName = "KavrelData";
constexpr std::string_view kJournalName = "kavrel.sqlite3";
constexpr std::string_view kMediaFolders[] = {"media", "clips", "snapshots"};

void create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    throw FileError("cannot create the folder " + folder.string() + ": " + error.message());
}

// One consistent copy of the journal while other connections may be writing to it: the online
// backup copies every page, the commits its WAL holds included, in one step under one read
// transaction, so the copy holds exactly what was committed when it began and the writers go on.
void copy_journal(const fs::path& journal_file, const fs::path& copy_file) {
  journal::Connection source = journal::connect(journal_file);
  // The copy is a file of its own: its writes wait for no writer of the journal.
  journal::WriterQueue copy_writers;
  journal::Connection copy =
      journal::Connection::open(copy_file, journal::OpenMode::ReadWriteCreate, copy_writers);
  try {
    journal::backup_database(source, copy);
  } catch (const DatabaseError& error) {
    throw DatabaseError("cannot copy the journal to " + copy_file.string() + ": " + error.what());
  }
}

// Copies the tree `from` into `to`, merging with the folders already there and replacing files of
// the same name; files keep their times. Symbolic links to folders are not entered.
void merge_tree(const fs::path& from, const fs::path& to) {
  create_folder(to);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(from, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path target = to / it->path().lexically_relative(from);
    if (it->is_directory()) {
      create_folder(target);
    } else if (it->is_regular_file()) {
      platform::copy_file_keeping_times(it->path(), target);
    }
  }
  if (error) throw FileError("cannot copy the folder " + from.string() + ": " + error.message());
}

void write_settings(const Paths& paths, const fs::path& storage_path, const std::string& provider) {
  create_folder(paths.config_dir);
  const boost::json::object settings{
      {"storage_path", storage_path.string()},
      {"storage_provider", provider},
  };
  platform::write_file_atomic(paths.settings_file, paths.config_dir / "settings.tmp",
                              json::write(settings, json::kIndented));
}

}  // namespace

boost::json::object choose_storage_folder(const std::string& provider, const Paths& paths,
                                          const ChooseFolder& choose_folder) {
  // On Windows the shell's folder browser asks; elsewhere the dialog seam stands in for it, so
  // there is no refusal for other systems here.
  const std::string chosen =
      choose_folder(provider == "google_drive" ? "Выберите папку Google Drive"
                                               : "Выберите папку хранения Kavrel");
  if (chosen.empty()) return {{"cancelled", true}};

  const fs::path target = fs::absolute(fs::path(chosen)) / kDataFolderName;
  if (fs::weakly_canonical(target) == fs::weakly_canonical(paths.data)) {
    return {{"cancelled", false}, {"path", target.string()}, {"restart_required", false}};
  }

  create_folder(target);
  copy_journal(paths.db, target / kJournalName);
  for (const std::string_view name : kMediaFolders) {
    const fs::path source = paths.data / name;
    if (fs::is_directory(source)) {
      merge_tree(source, target / name);
    } else {
      create_folder(target / name);
    }
  }
  // Last, so that a failed copy leaves the current storage in use at the next start.
  write_settings(paths, target, provider);
  return {{"cancelled", false},
          {"path", target.string()},
          {"restart_required", true},
          {"provider", provider}};
}

std::string zenity_choose_folder(const std::string& title) {
  // Without a display zenity cannot open its window, and it reports that with the same exit
  // status as a cancel; so a missing display must be caught before it starts.
  if (!platform::environment("DISPLAY") && !platform::environment("WAYLAND_DISPLAY")) {
    throw ProcessError(
        "the folder dialog needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  const platform::ProcessResult result =
      platform::run_process({"zenity", "--file-selection", "--directory", "--title=" + title});
  if (!result.started) {
    throw ProcessError("the folder dialog cannot start: zenity is not installed or cannot be run");
  }
  const std::string chosen(text::trim(result.output));
  if (result.exit_code == 0) return chosen;
  if (result.exit_code == 1 && chosen.empty()) return {};
  throw ProcessError("the folder dialog (zenity) ended with exit status " +
                     std::to_string(result.exit_code));
}

}  // namespace kavrel::app
