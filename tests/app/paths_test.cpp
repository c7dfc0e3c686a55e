// Covered: the configuration folder on Linux, the data folder from the settings, the settings
// reader's fallbacks, the cloud base URL order.
#include "app/paths.h"

#include <map>

#include <gtest/gtest.h>

#include "../support/temp_folder.h"

namespace kavrel::app {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_text;

// Stands in for the process environment, so the tests neither read nor change the real one. The
// map is moved into the returned function, which can outlive this call. A variable set to empty
// text counts as unset.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
}

TEST(ConfigDir, PrefersLocalAppDataThenXdgThenHome) {
  const fs::path root = "/opt/kavrel";
  // Both variables are set here, so the answer shows which one wins; the next call empties the
  // first and the second takes over.
  EXPECT_EQ(config_dir_for(root, environment_of({{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}}),
                           fs::path("/h")),
            "/l/Kavrel");
  EXPECT_EQ(config_dir_for(root, environment_of({{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}}),
                           fs::path("/h")),
            "/x/Kavrel");
  EXPECT_EQ(config_dir_for(root, environment_of({}), fs::path("/h")), "/h/.local/share/Kavrel");
  // With no variable and no home folder, the program's own root is the last resort.
  EXPECT_EQ(config_dir_for(root, environment_of({}), std::nullopt), "/opt/kavrel/Kavrel");
}

TEST(Settings, AnythingButAnObjectIsTheEmptyMap) {
  TempFolder folder;
  const fs::path file = folder / "settings.json";
  // Nothing has been written yet: a missing file gives the empty map, not an error.
  EXPECT_TRUE(load_settings(file).empty());
  for (std::string_view text : {"", "not json", "[1, 2]", "\"text\"", "{\"storage_path\": "}) {
    SCOPED_TRACE(text);
    write_text(file, text);
    EXPECT_TRUE(load_settings(file).empty());
  }
  // An empty text is kept as an entry, hence 2; falling back from it is left to the code that uses
  // the setting.
  write_text(file, R"({"storage_path": "/d", "blackbox_url": ""})");
  EXPECT_EQ(load_settings(file).size(), 2u);
}

TEST(MakePaths, DataFolderFollowsANonEmptyStoragePath) {
  const fs::path root = "/opt/kavrel";
  const fs::path config = "/home/t/.local/share/Kavrel";
  struct Case {
    const char* name;
    Settings settings;
    fs::path data;
  };
  const Case cases[] = {
      {"no settings", {}, config / "data"},
      {"empty storage_path", {{"storage_path", ""}}, config / "data"},
      {"not a text", {{"storage_path", 5}}, config / "data"},
      {"chosen folder", {{"storage_path", "/mnt/disk/KavrelData"}}, "/mnt/disk/KavrelData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Paths paths = make_paths(root, config, c.settings);
    EXPECT_EQ(paths.data, c.data);
    EXPECT_EQ(paths.db, c.data / "kavrel.sqlite3");
    EXPECT_EQ(paths.media, c.data / "media");
    EXPECT_EQ(paths.clips, c.data / "clips");
    EXPECT_EQ(paths.snapshots, c.data / "snapshots");
  }
  const Paths paths = make_paths(root, config, {});
  EXPECT_EQ(paths.legacy_data, "/opt/kavrel/data");
  // The settings file stays in the configuration folder whatever storage_path says, since it must
  // be found before storage_path can be read.
  EXPECT_EQ(paths.settings_file, config / "settings.json");
  EXPECT_EQ(paths.access_token_file, config / ".local_access_token");
  EXPECT_EQ(paths.app_log, config / "logs" / "app-errors.jsonl");
  EXPECT_EQ(paths.recording_marker, config / "recording-in-progress.json");
  EXPECT_FALSE(paths.store_build);
}

TEST(MakePaths, StoreBuildFlagBesideTheExecutable) {
  TempFolder folder;
  // The file is empty: its presence is what counts.
  write_text(folder / "store-build.flag", "");
  EXPECT_TRUE(make_paths(folder.path(), folder / "config", {}).store_build);
}

TEST(CloudBaseUrl, EnvironmentThenSettingThenDefaultWithoutTrailingSlashes) {
  // The environment wins over the setting, and both slashes at the end go.
  EXPECT_EQ(cloud_base_url({{"blackbox_url", "https://s.example/"}},
                           environment_of({{"KVR_BLACKBOX_URL", "http://127.0.0.1:9000//"}})),
            "http://127.0.0.1:9000");
  // An empty variable gives way to the setting, whose path /api is kept; only the slash after it
  // goes.
  EXPECT_EQ(cloud_base_url({{"blackbox_url", "https://s.example/api/"}},
                           environment_of({{"KVR_BLACKBOX_URL", ""}})),
            "https://s.example/api");
  // Only the form of the built-in address is checked, so the test does not depend on the address
  // itself.
  const std::string fallback = cloud_base_url({{"blackbox_url", ""}}, environment_of({}));
  EXPECT_EQ(fallback.rfind("https://", 0), 0u);
  EXPECT_NE(fallback.back(), '/');
}

}  // namespace
}  // namespace kavrel::app
