#include "app/storage_usage.h"

#include <filesystem>

#include "journal/database.h"

namespace kavrel::app {
namespace {

namespace fs = std::filesystem;

std::uint64_t files_directly_in(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

std::uint64_t storage_bytes(const Paths& paths) {
  try {
    std::uint64_t total = 0;
    {
      // Opened without the schema: a missing table is a failure here, not a reason to create it.
      auto db = journal::Connection::open(paths.db, journal::OpenMode::ReadOnly);
      auto sizes = db.prepare("SELECT COALESCE(SUM(size), 0) FROM videos");
      if (sizes.step()) total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, sizes.integer(0).value_or(0)));
    }
    total += files_directly_in(paths.snapshots);
    total += files_directly_in(paths.clips);
    if (fs::exists(paths.db)) total += fs::file_size(paths.db);
    return total;
  } catch (const std::exception&) {
    return 0;
  }
}

boost::json::object storage_status(const Paths& paths, const Settings& settings_at_start) {
  return {
      {"path", paths.data.string()},
      {"provider", setting_text(settings_at_start, "storage_provider").value_or("local")},
      {"bytes", storage_bytes(paths)},
      {"server_available", false},
  };
}

}  // namespace kavrel::app
