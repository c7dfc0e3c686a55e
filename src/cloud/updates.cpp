/*
 * Finds out whether the update host offers a newer installer and, on request, downloads, verifies
 * and starts it. Outside store builds both public operations go through check(), which fetches the
 * manifest and passes its body to read_update_manifest, so a version, address or digest is used
 * only after the whole body was accepted. A failed check is an empty optional: update_status
 * reports it, install_update turns it into a Refusal. An install keeps a fixed order: download,
 * digest, rename, executable bit, start. Apart from the install lock, the Updater's state is set
 * in the constructor and only read afterwards.
 */
#include "cloud/updates.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"
#include "platform/desktop.h"
#include "platform/https.h"
#include "platform/process.h"

#ifndef KAVREL_UPDATE_URL
#error "KAVREL_UPDATE_URL is a build setting (src/cloud/CMakeLists.txt)"
#endif

namespace kavrel::cloud {
namespace {

using boost::json::object;
using boost::json::value;

constexpr std::string_view kManifestPath = "/download/latest.json";
constexpr std::chrono::seconds kManifestTimeout{10};
constexpr std::chrono::seconds kDownloadTimeout{120};
constexpr std::size_t kDigestPiece = 1024 * 1024;
constexpr std::size_t kDigestHexLength = 64;

std::string user_agent() { return "Kavrel/" + std::string(app::kAppVersion); }

// Orders two runs of digits without leading zeros by value: the longer is the greater, and runs of
// one length compare as text.
int compare_runs(const std::string& a, const std::string& b) {
  // Working on text keeps runs of any length free of integer overflow. "10" against "9" is decided
  // here by length, 2 to 1; comparing them as text would put "10" first.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// "https://" + the authority of `host_url` + "/": the start every installer address must have.
std::optional<std::string> installer_prefix(const std::string& host_url) {
  const auto url = boost::urls::parse_absolute_uri(host_url);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  // The scheme and path of the update address are dropped and a port is kept, so even an http
  // update address demands https for the installer, on the same port.
  return "https://" + std::string(url->encoded_authority()) + "/";
}

bool is_lower_hex_digest(std::string_view digest) {
  return digest.size() == kDigestHexLength && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The manifest's version as text: a text as it is, a missing key as "", any other value as its
// JSON text. It is only compared, never checked.
std::string version_text(const object& manifest) {
  // A version given as the JSON number 3.2 becomes "3.2", and null becomes "null", which holds no
  // digits and therefore never counts as newer.
  const value* version = manifest.if_contains("version");
  if (version == nullptr) return {};
  if (version->is_string()) return std::string(version->get_string());
  return json::write(*version, json::kCompact);
}

// The SHA-256 of the whole file in lower-case hexadecimal, read in pieces of kDigestPiece bytes.
// Throws FileError when the file cannot be read.
std::string file_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileError("cannot open the downloaded installer " + file.string());
  // The unique_ptr frees the context on every path out, including the throws below.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw Failure("SHA-256 is not available");
  }
  std::vector<char> piece(kDigestPiece);
  // The last read usually comes up short and sets the fail bit, so gcount() tells how much to
  // hash. A file of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB; one of exactly 2 MiB ends with a
  // read of 0 bytes, which is skipped.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto count = static_cast<std::size_t>(in.gcount());
    if (count > 0 && EVP_DigestUpdate(context.get(), piece.data(), count) != 1) {
      throw Failure("SHA-256 update failed");
    }
  }
  // Only bad() marks a real read error here, because reaching the end of the file sets the eof and
  // fail bits too.
  if (in.bad()) throw FileError("cannot read the downloaded installer " + file.string());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    throw Failure("SHA-256 final failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xa7 gives "a7". Lower case matters, since same_digest
    // compares characters with the lowered manifest digest.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

// Both digests are 64 characters here (the manifest's was checked, ours is SHA-256); the
// comparison takes the same time wherever they differ.
bool same_digest(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes have to be compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view builtin_update_url() { return KAVREL_UPDATE_URL; }

std::string update_url(const app::EnvironmentLookup& env) {
  std::string url = env("KVR_UPDATE_URL").value_or(std::string(builtin_update_url()));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Everything that is not a digit only separates runs, and reading stops after the third:
// "v3.10.02-beta4" gives "3", "10", "2", and the 4 is not reached.
std::vector<std::string> version_tuple(std::string_view version) {
  std::vector<std::string> runs;
  std::size_t at = 0;
  while (runs.size() < 3 && at < version.size()) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto start = std::find_if(version.begin() + at, version.end(), is_digit);
    if (start == version.end()) break;
    const auto end = std::find_if_not(start, version.end(), is_digit);
    const auto significant = std::find_if(start, end, [](char c) { return c != '0'; });
    // A run made only of zeros has no significant digit and is kept as a single "0"; an empty
    // string would sort below it and break the comparison by length.
    runs.emplace_back(significant == end ? std::string("0") : std::string(significant, end));
    at = static_cast<std::size_t>(end - version.begin());
  }
  return runs;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const std::vector<std::string> a = version_tuple(candidate);
  const std::vector<std::string> b = version_tuple(current);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // The first differing run decides: for 3.10 against 3.9.7 the runs "3" are equal, then "10"
    // beats "9" and the 7 plays no part.
    if (const int order = compare_runs(a[i], b[i]); order != 0) return order > 0;
  }
  // With equal common runs only the longer tuple is newer, so a candidate without digits is never
  // newer than anything.
  return a.size() > b.size();
}

std::vector<std::string> powershell_hand_over_arguments(const std::filesystem::path& installer,
                                                        long process_id) {
  std::string quoted;
  for (const char c : installer.string()) {
    quoted.push_back(c);
    // Inside a single-quoted PowerShell string a quote is written twice, so a folder named O'Neil
    // becomes O''Neil; a lone quote would end the path early.
    if (c == '\'') quoted.push_back('\'');
  }
  std::string script = "$process=Get-Process -Id ";
  script += std::to_string(process_id);
  // If the process has already ended, Get-Process yields nothing, the wait is skipped and the
  // installer starts at once.
  script += " -ErrorAction SilentlyContinue; if($process){$process.WaitForExit()}; ";
  script += "Start-Process -FilePath '";
  script += quoted;
  script += "' -ArgumentList '/SILENT','/CLOSEAPPLICATIONS'";
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle",
          "Hidden",         "-Command",   std::move(script)};
}

UpdaterOptions updater_options(const app::Paths& paths, const app::EnvironmentLookup& env) {
  // start_process and open_url stay empty here; the Updater constructor fills in the platform
  // functions.
  UpdaterOptions options;
  options.update_url = update_url(env);
  options.updates_dir = paths.updates_dir;
  options.store_build = paths.store_build;
  options.process_id = static_cast<long>(::getpid());
  return options;
}

// The prefix is computed from options_, not from the moved-from parameter. That relies on options_
// being declared before installer_prefix_ in the class, as members are initialized in declaration
// order.
Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)), installer_prefix_(installer_prefix(options_.update_url)) {
  if (!options_.start_process) options_.start_process = platform::spawn_detached;
  if (!options_.open_url) options_.open_url = platform::open_url;
}

std::optional<UpdateManifest> read_update_manifest(std::string_view body,
                                                   std::string_view installer_prefix) {
  const std::optional<value> parsed = json::try_parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const object& manifest = parsed->get_object();
  const value* url = manifest.if_contains("url");
  const value* sha256 = manifest.if_contains("sha256");
  if (url == nullptr || !url->is_string() || sha256 == nullptr || !sha256->is_string()) {
    return std::nullopt;
  }
  // The digest is lowered before it is checked, so an upper-case one passes is_lower_hex_digest
  // and can later match the output of file_sha256.
  UpdateManifest checked{version_text(manifest), std::string(url->get_string()),
                         text::ascii_lower(sha256->get_string())};
  // The installer must come over HTTPS from the update host itself; the slash after the authority
  // keeps out look-alike hosts such as "cloud.kavrel.app.example".
  if (!checked.url.starts_with(installer_prefix)) return std::nullopt;
  if (!is_lower_hex_digest(checked.sha256)) return std::nullopt;
  return checked;
}

std::optional<UpdateManifest> Updater::check() const {
  // Without a prefix no installer address could be accepted, so the manifest is not even
  // requested.
  if (!installer_prefix_) return std::nullopt;
  platform::HttpRequest request;
  request.url = options_.update_url + std::string(kManifestPath);
  request.headers = {{"User-Agent", user_agent()}};
  request.timeout = kManifestTimeout;
  platform::HttpResponse response;
  try {
    response = platform::fetch(request);
  } catch (const HttpError&) {
    return std::nullopt;  // no answer: the check fails, as for any other problem
  }
  // A redirect status such as 302 counts as a failed check too.
  if (response.status < 200 || response.status >= 300) return std::nullopt;
  return read_update_manifest(response.body, *installer_prefix_);
}

object Updater::update_status() const {
  const std::string current(app::kAppVersion);
  if (options_.store_build) {
    return {{"current_version", current},
            {"latest_version", current},
            {"update_available", false},
            {"store_managed", true}};
  }
  const std::optional<UpdateManifest> manifest = check();
  if (!manifest) {
    return {{"current_version", current},
            {"latest_version", nullptr},
            {"update_available", false},
            {"check_failed", true}};
  }
  return {{"current_version", current},
          {"latest_version", manifest->version},
          {"update_available", is_newer_version(manifest->version, current)},
          {"url", manifest->url},
          {"sha256", manifest->sha256}};
}

object Updater::install_update() {
  if (options_.store_build) {
    return {{"started", false},
            {"store_managed", true},
            {"message", "Обновления устанавливаются через Microsoft Store"}};
  }
  // Taken before the check and held to the end: a second caller waits through the whole first
  // install, download included, and then fetches the manifest afresh.
  const std::lock_guard lock(install_mutex_);
  const std::optional<UpdateManifest> manifest = check();
  if (!manifest) throw Refusal("Не удалось проверить обновление");
  // A missing version or one without digits ends here, so the file names below are built only from
  // a version with at least one digit.
  if (!is_newer_version(manifest->version, app::kAppVersion)) {
    return {{"started", false}, {"message", "Установлена последняя версия"}};
  }
  // The version becomes part of a file name: a separator in it would put the file elsewhere.
  if (manifest->version.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw FormatError("the manifest version cannot name a file: " + manifest->version);
  }

  std::error_code error;
  std::filesystem::create_directories(options_.updates_dir, error);
  if (error) {
    throw FileError("cannot create " + options_.updates_dir.string() + ": " + error.message());
  }
  const std::string stem = "Kavrel-Setup-v" + manifest->version;
  // The file bears the ".download" name until its digest has matched, so an unverified download
  // never gets the ".exe" name. Both names lie in one folder, which keeps the later rename a plain
  // move.
  const std::filesystem::path download = options_.updates_dir / (stem + ".download");
  const std::filesystem::path installer = options_.updates_dir / (stem + ".exe");

  platform::HttpRequest request;
  request.url = manifest->url;
  request.headers = {{"User-Agent", user_agent()}};
  request.timeout = kDownloadTimeout;
  platform::download(request, download);

  if (!same_digest(file_sha256(download), manifest->sha256)) {
    // The result in `error` is deliberately not looked at: a failed removal must not replace the
    // integrity Refusal.
    std::filesystem::remove(download, error);
    throw Refusal("Проверка целостности обновления не пройдена");
  }
  std::filesystem::rename(download, installer, error);
  if (error) {
    throw FileError("cannot move the installer to " + installer.string() + ": " + error.message());
  }
  // Started directly, the installer needs the executable bit, which a download never has.
  std::filesystem::permissions(installer, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, error);
  if (error) {
    throw FileError("cannot make " + installer.string() + " executable: " + error.message());
  }

  // On Windows a hidden PowerShell waits for this process to end before the installer runs
  // (powershell_hand_over_arguments). Here the installer starts at once, in a session of its own,
  // while the page asks the program to close half a second after this answer.
  if (options_.start_process({installer.string(), "/SILENT"})) {
    return {{"started", true},
            {"message", "Обновление загружено. Закрываю программу и запускаю установку…"}};
  }
  options_.open_url(manifest->url);
  return {{"started", false},
          {"manual_download", true},
          {"url", manifest->url},
          {"message",
           "Windows заблокировала автоматический запуск. Установщик открыт для ручного запуска."}};
}

}  // namespace kavrel::cloud
