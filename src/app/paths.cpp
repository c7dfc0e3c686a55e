/*
 * Works out the program's file locations and its cloud address from the environment and the
 * settings file. The configuration folder comes first, since the settings are read from it, and
 * they in turn may move the data folder and the cloud address. Nothing is created here; the disk
 * is only read.
 */
#include "app/paths.h"

#include <system_error>

#include "common/json_text.h"
#include "platform/files.h"

namespace kavrel::app {
namespace fs = std::filesystem;
namespace {

#ifndef KAVREL_CLOUD_URL
#error "KAVREL_CLOUD_URL (the built-in cloud service address) is set by the build"
#endif
// The build's cloud service address (the CMake cache variable KAVREL_CLOUD_URL).
constexpr std::string_view kDefaultCloudUrl = KAVREL_CLOUD_URL;

}  // namespace

fs::path config_dir_for(const fs::path& root, const EnvironmentLookup& env,
                        const std::optional<fs::path>& home) {
  // The lookup gives nothing for an empty variable, so an empty LOCALAPPDATA falls through to the
  // next choice.
  if (auto local = env("LOCALAPPDATA")) return fs::path(*local) / "Kavrel";
  if (auto xdg = env("XDG_DATA_HOME")) return fs::path(*xdg) / "Kavrel";
  if (home) return *home / ".local" / "share" / "Kavrel";
  return root / "Kavrel";
}

Settings load_settings(const fs::path& settings_file) {
  const auto text = platform::read_file(settings_file);
  if (!text) return {};
  auto parsed = json::try_parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  // The object is moved out of the local value, which ends here anyway, instead of being copied.
  return std::move(parsed->as_object());
}

std::optional<std::string> setting_text(const Settings& settings, std::string_view key) {
  const auto* value = settings.if_contains(key);
  // A number, a null or an empty text counts as not set, so callers fall back to their defaults.
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(value->get_string());
}

Paths make_paths(const fs::path& root, const fs::path& config_dir, const Settings& settings) {
  Paths paths;
  paths.root = root;
  paths.bundle_root = root;
  std::error_code error;
  // With an error code, a failed look at the disk counts as no flag instead of throwing.
  paths.store_build = fs::exists(root / "store-build.flag", error);
  paths.legacy_data = root / "data";
  paths.config_dir = config_dir;
  paths.settings_file = config_dir / "settings.json";
  paths.access_token_file = config_dir / ".local_access_token";
  paths.cloud_session_file = config_dir / ".cloud_session.dpapi";
  paths.device_id_file = config_dir / ".device_id";
  paths.app_log = config_dir / "logs" / "app-errors.jsonl";
  paths.recording_marker = config_dir / "recording-in-progress.json";
  paths.updates_dir = config_dir / "updates";
  if (auto storage = setting_text(settings, "storage_path")) {
    // A relative setting is resolved against the current directory: "journal" with /work current
    // gives /work/journal.
    paths.data = fs::absolute(fs::path(*storage), error);
    // On failure absolute() returns an empty path, so the text is used as written.
    if (error) paths.data = fs::path(*storage);
  } else {
    paths.data = config_dir / "data";
  }
  // These all hang on the data folder, so `storage_path` moves the journal, the media and the
  // backups together.
  paths.db = paths.data / "kavrel.sqlite3";
  paths.media = paths.data / "media";
  paths.clips = paths.data / "clips";
  paths.snapshots = paths.data / "snapshots";
  paths.backups = paths.data / "backups";
  return paths;
}

std::string cloud_base_url(const Settings& settings, const EnvironmentLookup& env) {
  std::string url;
  if (auto from_env = env("KVR_BLACKBOX_URL")) {
    url = *from_env;
  } else if (auto from_settings = setting_text(settings, "blackbox_url")) {
    url = *from_settings;
  } else {
    url = kDefaultCloudUrl;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  // "base//" has become "base", and a text of slashes alone has become empty, which is why the
  // loop tests for empty before back().
  return url;
}

}  // namespace kavrel::app
