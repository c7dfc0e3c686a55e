#include "app/storage_usage.h"

#include <algorithm>
#include <filesystem>
#include <string>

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
  // Only an absent provider falls back to "local": unlike `storage_path`, an empty text is
  // reported as it was written.
  const auto* provider = settings_at_start.if_contains("storage_provider");
  return {
      {"path", paths.data.string()},
      {"provider", provider != nullptr && provider->is_string()
                       ? std::string(provider->get_string())
                       : std::string("local")},
      {"bytes", storage_bytes(paths)},
      {"server_available", false},
  };
}

}  // namespace kavrel::app
