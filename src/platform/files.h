// File facilities the program needs beyond std::filesystem: atomic replace, copies that keep file
// times, owner-only modes, disk usage and finding programs on the search path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::platform {

// Writes `bytes` to `temp`, flushes it to disk, gives it `mode` when set, then renames it over
// `target` in one atomic replace, so readers see either the old or the new file, never half of one.
// Throws FileError; the target is untouched when the write fails.
void write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                       std::string_view bytes,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Copies a regular file over `to` (replacing it) and gives the copy the source's access and
// modification times. Throws FileError.
void copy_file_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a folder tree to `to`, which must not exist yet; files keep their times. Throws FileError.
void copy_tree_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to);

// From now on, every file and folder the process and its children create is for the owner alone
// (umask 077): files at most 0600, folders 0700. Call once at the start of main, before any thread
// starts; the mask belongs to the whole process.
void create_files_for_owner_only();

enum class Reach {
  Itself,     // the entry alone
  WholeTree,  // the entry and, for a folder, everything below it
};

// Gives folders mode 0700 and regular files 0600, where the mode differs: `path` itself and, with
// Reach::WholeTree, everything below it. Symbolic links are neither changed nor followed (a link
// given as `path` is left too). An entry that cannot be changed (another user's, say) is left as
// it is and counted. Answers how many were left; never throws.
std::size_t make_owner_only(const std::filesystem::path& path, Reach reach);

struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// Free (for an unprivileged user) and total bytes of the file system holding `path`. Throws FileError.
DiskSpace disk_space(const std::filesystem::path& path);

// The absolute path of the running executable.
std::filesystem::path executable_path();

// The first executable regular file called `name` in the folders of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace kavrel::platform
