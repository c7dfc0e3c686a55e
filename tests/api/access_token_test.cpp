/*
 * Exercises the local access token through real files in a temporary folder. Each table case
 * optionally stores a token, asks for the token, and then checks the returned value, the file's
 * text and its permissions. A second call with the same paths must give the same value, so a
 * replacement has to be on disk before the first call returns. The remaining tests check generated
 * tokens directly and a config path that cannot become a folder.
 */
#include "api/access_token.h"

#include <gtest/gtest.h>

#include "../support/temp_folder.h"

namespace kavrel::api {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::read_text;
using kavrel::testing::TempFolder;
using kavrel::testing::write_text;

TEST(AccessToken, KeepsAnAcceptedStoredTokenAndReplacesAnyOther) {
  const std::string fifty(50, 'a');
  // An empty stored means no file is written beforehand; an empty kept means a new token must be
  // generated. The cases fix both ends of the accepted length, 40 and 100 characters, with 39 and
  // 101 refused.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"50 characters with white space around", "  " + fifty + "\r\n", fifty},
      {"40 characters", std::string(40, 'Z'), std::string(40, 'Z')},
      {"100 characters of every kind", std::string(25, 'a') + std::string(25, 'Z') + std::string(25, '7') +
                                          std::string(13, '_') + std::string(12, '-'),
       std::string(25, 'a') + std::string(25, 'Z') + std::string(25, '7') + std::string(13, '_') +
           std::string(12, '-')},
      {"39 characters", std::string(39, 'a'), std::nullopt},
      {"101 characters", std::string(101, 'a'), std::nullopt},
      {"with a plus", std::string(49, 'a') + "+", std::nullopt},
      {"space inside", std::string(30, 'a') + " " + std::string(30, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path config = folder / "config";
    const fs::path file = config / ".local_access_token";
    if (c.stored) write_text(file, *c.stored);
    const std::string token = local_access_token(config, file);
    if (c.kept) {
      EXPECT_EQ(token, *c.kept);
    } else {
      EXPECT_EQ(token.size(), 64u);
      EXPECT_TRUE(is_accepted_token(token));
      EXPECT_EQ(read_text(file), token);
      // A leftover temporary file would mean the new token had not been moved to its final name.
      EXPECT_FALSE(fs::exists(config / ".local_access_token.tmp"));
    }
    // Checked for kept tokens as well, so reusing a stored file must still end with read and write
    // for the owner alone.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The next start reads the same token.
    EXPECT_EQ(local_access_token(config, file), token);
  }
}

TEST(AccessToken, GeneratedTokensAreUrlSafeAndDistinct) {
  const std::string first = generate_token();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
            std::string::npos);
  EXPECT_NE(first, generate_token());
}

TEST(AccessToken, AFolderThatCannotBeCreatedIsAFailure) {
  TempFolder folder;
  // A regular file stands where a parent folder is needed, so nothing can be created below it.
  write_text(folder / "file", "x");
  EXPECT_ANY_THROW(local_access_token(folder / "file" / "config", folder / "file" / "config" / ".t"));
}

}  // namespace
}  // namespace kavrel::api
