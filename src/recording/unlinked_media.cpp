// Moving the media folder's files without a videos row aside.
#include "recording/unlinked_media.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "journal/database.h"

namespace kavrel::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNamedFiles = "SELECT stored_name, filename FROM videos";
constexpr std::string_view kUnlinkedFolder = "unlinked";

// The names of media files that some row names: its stored_name, or its filename for a row
// without one (an upload's filename is the name it came with, not the file's).
std::set<std::string> named_files(const fs::path& db_path) {
  journal::Connection db = journal::connect(db_path);
  journal::Statement select = db.prepare(kNamedFiles);
  std::set<std::string> names;
  while (select.step()) {
    std::optional<std::string> name = select.text(0);
    if (!name) name = select.text(1);
    if (name) names.insert(*name);
  }
  return names;
}

// A name in `folder` that nothing there has yet: the file's own, else numbered from 2; nothing
// when no name can be checked.
std::optional<fs::path> free_name(const fs::path& folder, const fs::path& name) {
  for (int number = 1; number <= 10'000; ++number) {
    const fs::path candidate =
        number == 1 ? folder / name
                    : folder / (name.stem().string() + "-" + std::to_string(number) +
                                name.extension().string());
    std::error_code error;
    const bool taken = fs::exists(candidate, error);
    if (error) return std::nullopt;
    if (!taken) return candidate;
  }
  return std::nullopt;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for the names the program gives the files it writes into the media folder: an upload's
// "<32 hex digits>.<letters and digits>" and a recording's "session-YYYYMMDD-HHMMSS-<8 hex>.mp4".
// Anything else came from elsewhere (an older release's data folder, the trader) and is left
// alone.
bool is_own_media_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == 32 && is_lower_hex(name.substr(0, 32))) {
    const std::string_view extension = name.substr(33);
    return !extension.empty() && std::all_of(extension.begin(), extension.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
  }
  constexpr std::string_view kPrefix = "session-";
  constexpr std::size_t kLength = 8 + 8 + 1 + 6 + 1 + 8 + 4;  // session-YYYYMMDD-HHMMSS-hhhhhhhh.mp4
  return name.size() == kLength && name.starts_with(kPrefix) && name.ends_with(".mp4") &&
         is_digits(name.substr(8, 8)) && name[16] == '-' && is_digits(name.substr(17, 6)) &&
         name[23] == '-' && is_lower_hex(name.substr(24, 8));
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}

}  // namespace

std::vector<UnlinkedFile> set_aside_unlinked_media(const fs::path& media, const fs::path& db,
                                                   fs::file_time_type older_than,
                                                   const std::optional<fs::path>& keep) {
  std::error_code error;
  if (!fs::is_directory(media, error)) return {};
  const std::set<std::string> named = named_files(db);

  std::vector<fs::path> found;
  for (fs::directory_iterator entry(media, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code entry_error;
    if (!entry->is_regular_file(entry_error) || entry->is_symlink(entry_error)) continue;
    const std::string name = entry->path().filename().string();
    if (!is_own_media_name(name) || named.contains(name)) continue;
    const fs::file_time_type modified = entry->last_write_time(entry_error);
    if (entry_error || modified >= older_than) continue;
    if (keep && same_file(entry->path(), *keep)) continue;
    found.push_back(entry->path());
  }
  std::sort(found.begin(), found.end());

  std::vector<UnlinkedFile> moved;
  const fs::path aside = media / kUnlinkedFolder;
  for (const fs::path& file : found) {
    UnlinkedFile result{file, std::nullopt, {}};
    std::error_code move_error;
    fs::create_directories(aside, move_error);
    const std::optional<fs::path> target =
        move_error ? std::nullopt : free_name(aside, file.filename());
    if (target) {
      // A rename inside one folder tree: the file is never copied, so nothing is half-moved.
      fs::rename(file, *target, move_error);
      if (!move_error) result.to = *target;
    }
    if (!result.to) {
      result.error = move_error ? move_error.message() : "no free name in " + aside.string();
    }
    moved.push_back(std::move(result));
  }
  return moved;
}

}  // namespace kavrel::recording
