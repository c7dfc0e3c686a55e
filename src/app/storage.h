// Start-up storage: the data folders, and the migration that copies in the data folder of an older
// installation when the journal is missing or holds no trades.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "app/paths.h"

namespace kavrel::app {

// What the start-up migration did. Changed only by initialize_storage, then only read.
struct MigrationState {
  bool performed = false;
  std::optional<std::string> source;   // the source data folder
  std::optional<std::string> backup;   // the backup of the journal that was replaced
  std::optional<std::string> message;  // "Перенесено сделок: N"
};

// `performed`, `source`, `backup`, `message`, in this order.
boost::json::object to_json(const MigrationState& state);

// The number of rows of `trades` in the database file at `path`, opened read-only without creating
// any schema; 0 on any failure (not a database, no such table, locked).
std::int64_t db_trade_count(const std::filesystem::path& path);

// Creates the data folders and migrates an older data folder when the journal has no trades (the
// journals copied with the online backup, so that what their WAL holds comes along). Then makes the
// configuration folder, the data folder, the journal's files and the media, clip, snapshot and
// backup folders the owner's only (folders 0700, files 0600), mending what an older installation
// left open. Runs once on the main thread before the journal is first opened. Throws FileError when
// a folder cannot be created or a copy fails; start-up cannot go on then.
MigrationState initialize_storage(const Paths& paths);

}  // namespace kavrel::app
