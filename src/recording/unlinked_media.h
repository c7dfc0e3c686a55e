// Files of the media folder that no videos row names: an upload cut off by a crash before its row
// was written, or a recording whose row a journal restored from a backup lacks. They are moved
// aside into media/unlinked/ rather than deleted, since such a file may be a real recording.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::recording {

// One file that was found without a row: where it was moved, or why it could not be.
struct UnlinkedFile {
  std::filesystem::path from;
  std::optional<std::filesystem::path> to;  // nothing when the move failed
  std::string error;                        // the reason of a failed move
};

// Moves each regular file directly inside `media` that has a name the program gives its own media
// files (an upload's "<32 hex digits>.<extension>", a recording's
// "session-YYYYMMDD-HHMMSS-<8 hex>.mp4"; files of other names came from elsewhere, an older
// release's data folder say), that no `videos` row names (as its stored_name, or as its filename
// when it has no stored_name), whose last change lies before `older_than` (so never a file that is
// being written) and that is not `keep` (the recording the crash recovery repairs), into
// `media`/unlinked/ under its own name, or numbered "-2", "-3", … before the extension when that
// name is taken there. Folders and what lies in them are left alone. Never deletes, never
// overwrites. Returns the files found, in name order. Reads the journal `db` on a connection of
// its own; throws DatabaseError when it cannot (nothing is moved then). A missing media folder
// finds nothing.
std::vector<UnlinkedFile> set_aside_unlinked_media(
    const std::filesystem::path& media, const std::filesystem::path& db,
    std::filesystem::file_time_type older_than,
    const std::optional<std::filesystem::path>& keep = std::nullopt);

}  // namespace kavrel::recording
