// Where everything lives: the application folder, the per-user configuration folder with its files,
// and the data folder with the journal and the media folders. Fixed once at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace kavrel::app {

inline constexpr std::string_view kAppVersion = "3.2.8";

using Settings = boost::json::object;

// Reads an environment variable: its value when set and non-empty, else nothing.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

struct Paths {
  std::filesystem::path root;         // folder of the running executable
  std::filesystem::path bundle_root;  // read-only resources; they are embedded, so this is `root`
  bool store_build = false;           // "store-build.flag" exists in `root`
  std::filesystem::path legacy_data;  // root/data, the first migration candidate
  std::filesystem::path config_dir;
  std::filesystem::path settings_file;
  std::filesystem::path access_token_file;
  std::filesystem::path cloud_session_file;
  std::filesystem::path device_id_file;
  std::filesystem::path app_log;
  std::filesystem::path recording_marker;
  std::filesystem::path updates_dir;
  std::filesystem::path data;
  std::filesystem::path db;
  std::filesystem::path media;
  std::filesystem::path clips;
  std::filesystem::path snapshots;
  std::filesystem::path backups;  // the daily copies of the journal
};

// The per-user configuration folder: LOCALAPPDATA/Kavrel, else XDG_DATA_HOME/Kavrel, else
// HOME/.local/share/Kavrel, and root/Kavrel only when no home folder exists.
std::filesystem::path config_dir_for(const std::filesystem::path& root, const EnvironmentLookup& env,
                                     const std::optional<std::filesystem::path>& home);

// The settings file's object; the empty object when the file is missing, unreadable, not JSON or
// not an object. Never fails.
Settings load_settings(const std::filesystem::path& settings_file);

// A settings value that is a non-empty text.
std::optional<std::string> setting_text(const Settings& settings, std::string_view key);

// All paths for the given application folder and configuration folder. The data folder is the
// `storage_path` setting when it is a non-empty text (made absolute), else config_dir/data.
Paths make_paths(const std::filesystem::path& root, const std::filesystem::path& config_dir,
                 const Settings& settings);

// The cloud service base URL: KVR_BLACKBOX_URL when set, else the `blackbox_url` setting when
// non-empty, else the built-in default; trailing "/" removed.
std::string cloud_base_url(const Settings& settings, const EnvironmentLookup& env);

}  // namespace kavrel::app
