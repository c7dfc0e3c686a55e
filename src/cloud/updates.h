// Application updates: the manifest of the newest installer on the update host, the order of
// version texts, and the install, which downloads the installer into the updates folder, checks its
// SHA-256 digest and hands over to it. A store build does none of this: the store updates it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "app/paths.h"

namespace kavrel::cloud {

// The update host built into the program (the build setting KAVREL_UPDATE_URL).
std::string_view builtin_update_url();

// The update host: KVR_UPDATE_URL when set and non-empty, else the built-in host; a trailing "/"
// removed. It does not follow the overrides of the cloud service address.
std::string update_url(const app::EnvironmentLookup& env);

// The order key of a version text: its first three runs of decimal digits, each written without
// leading zeros ("0" for a run of zeros), so that runs of any length compare by their value.
// A text without digits gives the empty tuple.
std::vector<std::string> version_tuple(std::string_view version);

// True when `candidate` is newer than `current`: their tuples compared element by element by
// value, where a tuple that is a prefix of the other is the lower (3.2 is older than 3.2.0).
bool is_newer_version(std::string_view candidate, std::string_view current);

// The Windows hand-over: a hidden PowerShell that waits for `process_id` to end and then starts the
// installer with "/SILENT" and "/CLOSEAPPLICATIONS". Built here one argument at a time so that it
// can be checked as a list; this build starts the installer directly instead (see install_update).
std::vector<std::string> powershell_hand_over_arguments(const std::filesystem::path& installer,
                                                        long process_id);

// The installer a manifest names, once checked.
struct UpdateManifest {
  std::string version;  // the manifest's `version` text, any other value as its JSON text
  std::string url;
  std::string sha256;  // lower case
};

// Reads the body of "/download/latest.json": a JSON object whose `url` is a text beginning with
// `installer_prefix` ("https://" + the update host's authority + "/") and whose `sha256` is 64
// hexadecimal digits in any case. Nothing for any other body; never throws for what it reads.
std::optional<UpdateManifest> read_update_manifest(std::string_view body,
                                                   std::string_view installer_prefix);

struct UpdaterOptions {
  std::string update_url;             // the update host, without a trailing "/"
  std::filesystem::path updates_dir;  // the download folder, created when needed
  bool store_build = false;           // the store updates this copy: no request is ever made
  long process_id = 0;                // this process, waited for by the Windows hand-over
  // Starts a program (argv[0] its path) without waiting for it; false when the system refuses.
  // Empty: platform::spawn_detached.
  std::function<bool(const std::vector<std::string>&)> start_process = {};
  // Opens an address in the default browser. Empty: platform::open_url.
  std::function<void(const std::string&)> open_url = {};
};

// The options of the running program: the update host from the environment, the updates folder
// and the store flag of `paths`, and this process's id.
UpdaterOptions updater_options(const app::Paths& paths, const app::EnvironmentLookup& env);

// The check and the install. update_status may be called from any thread at any time; installs
// run one at a time, so that two of them never write the same download file.
class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // The update status object: the store case without any request; else the manifest fetched from
  // the update host + "/download/latest.json" (User-Agent "Kavrel/" + version, 10 s, no redirects)
  // and checked: `url` on the update host over HTTPS, `sha256` 64 hexadecimal digits in any case.
  // Every problem gives the check-failed case; never throws for what the network or the manifest
  // does.
  boost::json::object update_status() const;

  // The install answer: the store answer, "Установлена последняя версия" when the manifest names
  // no newer version, else downloads the installer (120 s, no size limit), checks its digest,
  // moves it to "Kavrel-Setup-v{version}.exe" in the updates folder and starts it with "/SILENT";
  // when the system refuses to start it, opens its address in the browser and answers
  // `manual_download`. Throws Refusal "Не удалось проверить обновление" when the check fails and
  // "Проверка целостности обновления не пройдена" when the digest differs (the download is then
  // deleted); HttpError for a failed download (its partial file stays, the next attempt overwrites
  // it), FileError for the files, FormatError for a version that cannot name a file.
  boost::json::object install_update();

 private:
  // The checked manifest; nothing when the check fails.
  std::optional<UpdateManifest> check() const;

  UpdaterOptions options_;
  // "https://" + the update host's authority + "/"; nothing when the update host is no URL, and
  // then every check fails.
  std::optional<std::string> installer_prefix_;
  std::mutex install_mutex_;  // held for a whole install
};

}  // namespace kavrel::cloud
