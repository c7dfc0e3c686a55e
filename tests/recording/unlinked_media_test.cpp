// Covered: which files of the media folder are moved aside (a name the program gives, no row by
// either name, older than the start, not the recovering recording, directly in the folder) and
// which stay; the numbering of a name already taken in unlinked/; a missing media folder; a
// journal that cannot be read, which moves nothing.
#include "recording/unlinked_media.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/temp_folder.h"
#include "common/errors.h"
#include "journal/database.h"

namespace kavrel::recording {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::read_text;
using kavrel::testing::TempFolder;
using kavrel::testing::write_text;

class UnlinkedMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    journal::Connection db = journal::connect(db_);
    db.execute(
        "INSERT INTO videos (id, filename, stored_name, started_at, duration, size, created_at) "
        "VALUES ('a', '" + kUploadName + "', '" + kUpload + "', '2024-03-05T10:00:00', 1.0, 8, "
        "'2024-03-05T10:00:00'), ('b', '" + kOldRow + "', NULL, '2024-03-05T10:00:00', 1.0, 8, "
        "'2024-03-05T10:00:00')");
  }

  // An upload with its row, whose filename is the name it came with and is another file's name.
  const std::string kUpload = "0123456789abcdef0123456789abcdef.mov";
  const std::string kUploadName = "fedcba9876543210fedcba9876543210.mov";
  // A row with a filename only.
  const std::string kOldRow = "session-20240305-100000-abcdef12.mp4";
  void file(const std::string& name, fs::file_time_type modified) {
    write_text(media_ / name, name);
    fs::last_write_time(media_ / name, modified);
  }

  TempFolder folder_;
  const fs::path media_ = folder_ / "media";
  const fs::path db_ = folder_ / "journal.sqlite3";
  const fs::file_time_type start_ = fs::file_time_type::clock::now();
  const fs::file_time_type before_ = start_ - std::chrono::minutes(5);
};

TEST_F(UnlinkedMedia, MovesTheOldFilesNoRowNamesAndLeavesTheRest) {
  const struct {
    std::string name;
    fs::file_time_type modified;
    bool moved;
  } files[] = {
      {kUpload, before_, false},                                    // its row's stored_name
      {kOldRow, before_, false},                                    // a row's filename
      {kUploadName, before_, true},                                 // a filename of another file
      {"3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d.mp4", before_, true},      // an upload cut off
      {"session-20240305-110000-0badcafe.mp4", before_, true},      // a row a backup lacks
      {"7e1f2a9c0de1b24f6a8c1d2e3f4a5b6c.mp4", start_ + std::chrono::seconds(1), false},  // new
      {"session-20240305-120000-5eed5eed.mp4", before_, false},     // the recovering recording
      {"shot-1.png", before_, false},                               // no name of ours
      {"session-2024-03-05.mp4", before_, false},
      {"3F2A9C0DE1B24F6A8C1D2E3F4A5B6C7D.mp4", before_, false},
      {"3f2a9c0de1b24f6a8c1d2e3f4a5b6c7.mp4", before_, false},
  };
  for (const auto& f : files) file(f.name, f.modified);
  write_text(media_ / "unlinked" / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d.mp4", "set aside before");
  write_text(media_ / "unlinked" / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d-2.mp4", "and again");
  write_text(media_ / "some-folder" / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7e.mp4", "inside");

  const std::vector<UnlinkedFile> moved = set_aside_unlinked_media(
      media_, db_, start_, media_ / "session-20240305-120000-5eed5eed.mp4");

  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0].from, media_ / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d.mp4");
  EXPECT_EQ(moved[0].to, media_ / "unlinked" / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d-3.mp4");
  EXPECT_EQ(moved[1].from, media_ / kUploadName);
  EXPECT_EQ(moved[1].to, media_ / "unlinked" / kUploadName);
  EXPECT_EQ(moved[2].from, media_ / "session-20240305-110000-0badcafe.mp4");
  EXPECT_EQ(moved[2].to, media_ / "unlinked" / "session-20240305-110000-0badcafe.mp4");
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(media_ / f.name), !f.moved);
  }
  EXPECT_EQ(read_text(media_ / "unlinked" / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d-3.mp4"),
            "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d.mp4");
  EXPECT_EQ(read_text(media_ / "unlinked" / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d.mp4"),
            "set aside before");
  EXPECT_EQ(read_text(media_ / "unlinked" / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d-2.mp4"), "and again");
  EXPECT_TRUE(fs::exists(media_ / "some-folder" / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7e.mp4"));

  // Without the recovery's claim its recording goes too; then nothing is left to move.
  const std::vector<UnlinkedFile> later = set_aside_unlinked_media(media_, db_, start_);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].to, media_ / "unlinked" / "session-20240305-120000-5eed5eed.mp4");
  EXPECT_TRUE(set_aside_unlinked_media(media_, db_, start_).empty());
}

TEST_F(UnlinkedMedia, NoMediaFolderFindsNothing) {
  EXPECT_TRUE(set_aside_unlinked_media(folder_ / "no-media", db_, start_).empty());
}

TEST_F(UnlinkedMedia, AJournalThatCannotBeReadMovesNothing) {
  file("3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d.mp4", before_);
  write_text(folder_ / "not-a-journal.sqlite3", std::string(4096, 'x'));
  EXPECT_THROW(set_aside_unlinked_media(media_, folder_ / "not-a-journal.sqlite3", start_),
               DatabaseError);
  EXPECT_TRUE(fs::exists(media_ / "3f2a9c0de1b24f6a8c1d2e3f4a5b6c7d.mp4"));
  EXPECT_FALSE(fs::exists(media_ / "unlinked"));
}

}  // namespace
}  // namespace kavrel::recording
