// The window's rules that need no display.
//   DownloadDestination: the server's file name reduced to a plain name inside the download
//     folder, and made unique next to files that already exist.
//   SameOrigin: which addresses count as the local server's own.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "platform/window.h"

namespace kavrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_text;

TEST(DownloadDestination, KeepsOnlyAPlainNameInsideTheFolder) {
  struct Case {
    const char* suggested;
    const char* saved_as;
  };
  const Case kCases[] = {
      {"kvr-trade.mp4", "kvr-trade.mp4"},
      {"Отчёт за март.csv", "Отчёт за март.csv"},
      {"../../x.csv", "x.csv"},
      {"a/b.csv", "b.csv"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\evil.csv", "evil.csv"},
      {"C:\\Users\\trader\\report.csv", "report.csv"},
      {"ab\x01" "c\nd\te\x1f\x7f.csv", "abcde.csv"},
      {"\r\n", "download"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"clips/..", "download"},
      {"clips/", "download"},
      {"README", "README"},
      {".env", ".env"},
  };
  TempFolder folder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.suggested);
    const fs::path saved = download_destination(folder.path(), c.suggested);
    EXPECT_EQ(saved, folder / c.saved_as);
    EXPECT_EQ(saved.parent_path(), folder.path());
  }
}

TEST(DownloadDestination, NumbersANameThatIsTakenBeforeItsExtension) {
  struct Case {
    const char* suggested;
    const char* first;   // while the plain name is taken
    const char* second;  // while that one is taken as well
  };
  const Case kCases[] = {
      {"kvr-trade.mp4", "kvr-trade (1).mp4", "kvr-trade (2).mp4"},
      {"../x.csv", "x (1).csv", "x (2).csv"},
      // A leading dot starts the name, not an extension.
      {".env", ".env (1)", ".env (2)"},
      {"README", "README (1)", "README (2)"},
      {"", "download (1)", "download (2)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.suggested);
    TempFolder folder;
    const fs::path plain = download_destination(folder.path(), c.suggested);
    write_text(plain, "taken");
    EXPECT_EQ(download_destination(folder.path(), c.suggested), folder / c.first);
    write_text(folder / c.first, "taken");
    EXPECT_EQ(download_destination(folder.path(), c.suggested), folder / c.second);
    // A gap is filled again: the next free name, not one past the highest.
    fs::remove(folder / c.first);
    EXPECT_EQ(download_destination(folder.path(), c.suggested), folder / c.first);
  }
}

TEST(DownloadDestination, AFolderOfTheSameNameCountsAsTaken) {
  TempFolder folder;
  fs::create_directories(folder / "kvr-period.mp4");
  EXPECT_EQ(download_destination(folder.path(), "kvr-period.mp4"), folder / "kvr-period (1).mp4");
}

TEST(SameOrigin, OnlyTheOriginAndWhatLiesBelowIt) {
  constexpr const char* kOrigin = "http://127.0.0.1:8765";
  struct Case {
    const char* url;
    bool same;
  };
  constexpr Case kCases[] = {
      {"http://127.0.0.1:8765", true},
      {"http://127.0.0.1:8765/", true},
      {"http://127.0.0.1:8765/api/state?period=today", true},
      {"http://127.0.0.1:8765?launch=1", true},
      {"http://127.0.0.1:8765#journal", true},
      {"blob:http://127.0.0.1:8765/2f6d7a1e-31c4-4b0e-9a54-0c3a3e1f0b7d", true},
      {"http://127.0.0.1:8765.evil.example/", false},
      {"http://127.0.0.1:87650/", false},
      {"http://127.0.0.1:8766/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:8765/", false},
      {"http://localhost:8765/", false},
      {"http://127.0.0.1:8765@evil.example/", false},
      {"blob:http://127.0.0.1:8766/2f6d7a1e-31c4-4b0e-9a54-0c3a3e1f0b7d", false},
      {"blob:https://evil.example/2f6d7a1e-31c4-4b0e-9a54-0c3a3e1f0b7d", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(same_origin(c.url, kOrigin), c.same);
  }
}

}  // namespace
}  // namespace kavrel::platform
