// Application updates against a local update host over TLS.
//   Versions: the order of version texts; the update host from the environment.
//   Status: the manifest's checks and every way the check fails, as whole answers.
//   Store build: no request at all, for the status and the install.
//   Install: the answers without a download, the digest mismatch, a real installer started with
//   "/SILENT", one the system refuses to start, a failed download; the Windows hand-over list.
//   Routes: GET /api/update/status and POST /api/update/install through the frame.
#include "cloud/updates.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <boost/json/object.hpp>

#include "../api/fake_exchange.h"
#include "../support/eventually.h"
#include "../support/local_servers.h"
#include "../support/temp_folder.h"
#include "api/frame.h"
#include "api/routes.h"
#include "api/update_routes.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "platform/https.h"

namespace kavrel::cloud {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::HttpAnswer;
using kavrel::testing::HttpRequestSeen;
using kavrel::testing::LocalHttpServer;
using kavrel::testing::read_text;
using kavrel::testing::TempFolder;
using kavrel::testing::Transport;

// Lower-case hex digest, two digits a byte with the high half first: byte 0xaf gives "af", and the
// 32 bytes give 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a signed char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every "{host}" in `text` replaced by the update host's address.
std::string with_host(std::string text, const std::string& host) {
  // The 6 is the length of "{host}". The search resumes behind the inserted address, so inserted
  // text is never scanned again: with a 22-character host, "{host}/a.exe" is searched on from
  // position 22.
  for (std::size_t at = text.find("{host}"); at != std::string::npos;
       at = text.find("{host}", at)) {
    text.replace(at, 6, host);
    at += host.size();
  }
  return text;
}

// One-line text lets the tests compare whole answers as strings, key order included.
std::string compact(const boost::json::value& value) { return json::write(value, json::kCompact); }

// A manifest's text; "{host}" in the url stands for the update host.
std::string manifest(std::string version, std::string url, std::string sha256) {
  return compact(boost::json::object{{"version", version}, {"url", url}, {"sha256", sha256}});
}

TEST(VersionOrder, ComparesTheFirstThreeRunsOfDigitsByValue) {
  struct Case {
    std::string_view candidate, current;
    bool newer;
  };
  // Runs compare as numbers, not as text: "10" beats "8" although '1' sorts before '8', and
  // "03.002.0008" equals "3.2.8". A version that lacks a run is older than one that has it, so
  // "3.2" is below "3.2.8" and a text without digits is below both. The 23-digit run would
  // overflow a 64-bit integer, so an implementation must not convert runs to one.
  constexpr Case kCases[] = {
      {"3.2.8", "3.2.8", false},
      {"3.2.9", "3.2.8", true},
      {"3.2.10", "3.2.8", true},
      {"3.10.0", "3.2.8", true},
      {"3.2", "3.2.8", false},
      {"3.2.8", "3.2", true},
      {"v3.3", "3.2.8", true},
      {"03.002.0008", "3.2.8", false},
      {"3.2.8.9", "3.2.8", false},  // only three runs count
      {"3.2.99999999999999999999999", "3.2.8", true},
      {"release", "3.2.8", false},
      {"3.2.8", "release", true},
      {"", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + std::string(c.current));
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer);
  }
  // The runs come back as strings. Text before and between them is skipped, and the 7 of "beta7"
  // is a fourth run and is dropped.
  EXPECT_EQ(version_tuple("Kavrel v3.10.0-beta7"), (std::vector<std::string>{"3", "10", "0"}));
  EXPECT_EQ(version_tuple("no digits"), std::vector<std::string>{});
}

TEST(UpdateUrl, FollowsKvrUpdateUrlElseTheBuiltInHost) {
  // Builds an environment lookup that knows one name. Any other variable reads as unset, so
  // reading a wrong name would end at the built-in host and fail the first check.
  const auto env_with = [](std::optional<std::string> value) {
    return [value](std::string_view name) {
      return name == "KVR_UPDATE_URL" ? value : std::optional<std::string>{};
    };
  };
  // The trailing slash is removed, so a path that begins with a slash can be appended without
  // doubling it.
  EXPECT_EQ(update_url(env_with("https://127.0.0.1:4443/")), "https://127.0.0.1:4443");
  EXPECT_EQ(update_url(env_with(std::nullopt)), builtin_update_url());
  EXPECT_TRUE(builtin_update_url().starts_with("https://"));
}

// Inside a single-quoted PowerShell string a quote is written twice, so O'Neil becomes O''Neil;
// undoubled, it would end the path early. If process 4242 is already gone, SilentlyContinue leaves
// $process empty and the wait is skipped. This list also passes /CLOSEAPPLICATIONS, unlike the
// direct start tested further down.
TEST(WindowsHandOver, WaitsForTheProcessThenStartsTheInstallerWithItsQuotesDoubled) {
  EXPECT_EQ(
      powershell_hand_over_arguments(R"(C:\Users\O'Neil\Kavrel\updates\Kavrel-Setup-v3.3.exe)",
                                     4242),
      (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle",
                                "Hidden", "-Command",
                                "$process=Get-Process -Id 4242 -ErrorAction SilentlyContinue; "
                                "if($process){$process.WaitForExit()}; Start-Process -FilePath "
                                "'C:\\Users\\O''Neil\\Kavrel\\updates\\Kavrel-Setup-v3.3.exe' "
                                "-ArgumentList '/SILENT','/CLOSEAPPLICATIONS'"}));
}

// A local update host: "/download/latest.json" answers `manifest` (with "{host}" filled in) and
// "/files/setup" the installer bytes; anything else 404.
class UpdatesTest : public ::testing::Test {
 protected:
  // The handler reads fixture members through `this`, so server_ is declared after mutex_, the
  // manifest and the installer: they exist before the first request and outlive the server.
  // "{host}" is filled in at answer time, because the address comes from the running server.
  UpdatesTest()
      : server_(Transport::tls, [this](const HttpRequestSeen& request) {
          // A test changes the manifest and installer between requests while the handler may read
          // them, hence one lock over the whole answer.
          std::lock_guard lock(mutex_);
          if (request.target == "/download/latest.json") {
            return HttpAnswer{.status = manifest_status_,
                              .body = with_host(manifest_, server_.url())};
          }
          if (request.target == "/files/setup") {
            return HttpAnswer{
                .status = 200, .body = installer_, .content_type = "application/octet-stream"};
          }
          return HttpAnswer{.status = 404, .body = "{}"};
        }) {
    platform::init_http_client();
  }

  // Replaces what the next manifest request gets. The installer bytes stay as they were, so a test
  // can change the manifest alone.
  void serve(std::string manifest, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
    manifest_status_ = status;
  }
  // Serves `installer` and a manifest of `version` naming it with `digest` (default: its own).
  void serve_installer(std::string installer, std::string version,
                       std::optional<std::string> digest = std::nullopt) {
    // The digest is taken before `installer` is moved from below. Passing another digest makes the
    // manifest disagree with the bytes served.
    const std::string sha = digest.value_or(sha256_hex(installer));
    serve(manifest(version, "{host}/files/setup", sha));
    // Taken only after serve() has returned: serve() locks the same mutex, which is not recursive,
    // so locking earlier would deadlock.
    std::lock_guard lock(mutex_);
    installer_ = std::move(installer);
  }

  // Options for the local host; the start seam records what would start and succeeds.
  UpdaterOptions options(bool store_build = false) {
    UpdaterOptions options;
    options.update_url = server_.url();
    options.updates_dir = updates_dir();
    options.store_build = store_build;
    options.process_id = ::getpid();
    // Both callbacks write into the fixture, so an Updater built from these options must not
    // outlive it. Returning true stands for a successful start, though nothing is launched.
    options.start_process = [this](const std::vector<std::string>& arguments) {
      started_.push_back(arguments);
      return true;
    };
    options.open_url = [this](const std::string& url) { opened_.push_back(url); };
    return options;
  }

  fs::path updates_dir() const { return folder_ / "updates"; }
  // A missing folder counts as empty, since directory_iterator would throw on it and a test may
  // look before anything was downloaded. The order of names is unspecified.
  std::vector<std::string> updates_files() const {
    std::vector<std::string> names;
    if (!fs::exists(updates_dir())) return names;
    for (const auto& entry : fs::directory_iterator(updates_dir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  kavrel::testing::TrustTestAuthority trust_;
  TempFolder folder_;
  std::mutex mutex_;
  std::string manifest_;       // guarded by mutex_
  int manifest_status_ = 200;  // guarded by mutex_
  std::string installer_;      // guarded by mutex_
  LocalHttpServer server_;
  // One argument list per start. Stays empty in tests that clear start_process to use the
  // platform's own start, so those look at the started program's effects instead.
  std::vector<std::vector<std::string>> started_;
  std::vector<std::string> opened_;
};

TEST_F(UpdatesTest, StatusAnswersTheCheckedManifestOrTheCheckFailedCase) {
  const std::string digest = sha256_hex("installer");
  const std::string plain_host = "http" + server_.url().substr(5);  // same host and port, http
  const std::string failed =
      R"({"current_version":"3.2.8","latest_version":null,"update_available":false,)"
      R"("check_failed":true})";
  // Always holds the lower-case digest, so the row with an upper-case digest also checks that the
  // answer is normalised to lower case.
  const auto succeeded = [&](std::string latest, bool available, std::string url) {
    return R"({"current_version":"3.2.8","latest_version":")" + latest +
           R"(","update_available":)" + (available ? "true" : "false") + R"(,"url":")" + url +
           R"(","sha256":")" + digest + R"("})";
  };
  struct Case {
    std::string name;
    std::string manifest;
    int status;
    std::string answer;
  };
  // Each failing row spoils one condition: the digest has 63 characters, or 64 with a "g" among
  // them; the url leaves our scheme, host or port, or has no path. "{host}1/a.exe" turns port 4443
  // into 44431, which a bare prefix comparison would accept; the slash after the host is what
  // rules it out. In the 503 row the manifest itself is valid, so only the status can fail it.
  const Case cases[] = {
      {"equal version, upper-case digest", manifest("3.2.8", "{host}/a.exe", upper(digest)), 200,
       succeeded("3.2.8", false, "{host}/a.exe")},
      {"newer version", manifest("3.10.0", "{host}/dl/a.exe", digest), 200,
       succeeded("3.10.0", true, "{host}/dl/a.exe")},
      {"63-character digest", manifest("3.3", "{host}/a.exe", digest.substr(1)), 200, failed},
      {"non-hex digest", manifest("3.3", "{host}/a.exe", "g" + digest.substr(1)), 200, failed},
      {"another host", manifest("3.3", "https://downloads.example/a.exe", digest), 200, failed},
      {"a port that begins like ours", manifest("3.3", "{host}1/a.exe", digest), 200, failed},
      {"plain http on our host", manifest("3.3", plain_host + "/a.exe", digest), 200, failed},
      {"the host without a slash", manifest("3.3", "{host}", digest), 200, failed},
      {"url missing", R"({"version":"3.3","sha256":")" + digest + R"("})", 200, failed},
      {"not an object", R"(["3.3"])", 200, failed},
      {"not JSON", R"({"version":)", 200, failed},
      {"error status", manifest("3.3", "{host}/a.exe", digest), 503, failed},
  };
  // One updater serves all rows, so an answer remembered from an earlier call would show up as a
  // mismatch in a later row.
  Updater updater(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.manifest, c.status);
    EXPECT_EQ(compact(updater.update_status()), with_host(c.answer, server_.url()));
  }

  const auto seen = server_.requests();
  // Stops the test here, since seen[0] on an empty list would be undefined behaviour.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/download/latest.json");
  EXPECT_NE(std::find(seen[0].headers.begin(), seen[0].headers.end(),
                      std::pair<std::string, std::string>{"User-Agent", "Kavrel/3.2.8"}),
            seen[0].headers.end());
}

TEST_F(UpdatesTest, AnUnreachableHostFailsTheCheck) {
  // A connection that cannot be made gives the same answer as a bad manifest; update_status() does
  // not throw.
  UpdaterOptions unreachable = options();
  unreachable.update_url = kavrel::testing::unreachable_url("https");
  EXPECT_EQ(
      compact(Updater(unreachable).update_status()),
      R"({"current_version":"3.2.8","latest_version":null,"update_available":false,"check_failed":true})");
}

TEST_F(UpdatesTest, AStoreBuildAnswersWithoutAnyRequest) {
  // Version 9.9.9 is on offer, so an updater that did ask the host would answer with it. Instead
  // latest_version repeats the current version, and the install declines with a message rather
  // than an exception.
  serve_installer("#!/bin/sh\n", "9.9.9");
  Updater updater(options(/*store_build=*/true));
  EXPECT_EQ(
      compact(updater.update_status()),
      R"({"current_version":"3.2.8","latest_version":"3.2.8","update_available":false,"store_managed":true})");
  EXPECT_EQ(
      compact(updater.install_update()),
      R"({"started":false,"store_managed":true,"message":"Обновления устанавливаются через Microsoft Store"})");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpdatesTest, InstallWithoutANewerVersionOrWithAFailedCheckDownloadsNothing) {
  Updater updater(options());
  // An equal version is a normal outcome and comes back as an answer with started false; the
  // failed check below is thrown as a Refusal.
  serve_installer("#!/bin/sh\n", "3.2.8");
  EXPECT_EQ(compact(updater.install_update()),
            R"({"started":false,"message":"Установлена последняя версия"})");

  // Valid JSON but not an object, so the check fails on the manifest's form. The installer is
  // still served, and only the request list can show that it was not fetched.
  serve("[]");
  try {
    updater.install_update();
    FAIL() << "the install went on without a manifest";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Не удалось проверить обновление");
  }
  for (const auto& request : server_.requests()) EXPECT_EQ(request.target, "/download/latest.json");
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpdatesTest, ADigestMismatchDeletesTheDownloadAndStartsNothing) {
  // The manifest is well formed and newer, so the install gets as far as the download; only the
  // digest, taken from other bytes, is wrong.
  serve_installer("#!/bin/sh\necho tampered\n", "3.3.0", sha256_hex("the published installer"));
  Updater updater(options());
  try {
    updater.install_update();
    FAIL() << "a tampered installer was accepted";
  } catch (const Refusal& refusal) {
    EXPECT_STREQ(refusal.what(), "Проверка целостности обновления не пройдена");
  }
  // Proves the installer was fetched, so the empty folder below means it was deleted, not that it
  // never arrived. The empty opened_ shows that a mismatch does not fall back to the browser.
  EXPECT_EQ(server_.requests().back().target, "/files/setup");
  EXPECT_TRUE(updates_files().empty());
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdatesTest, AMatchingInstallerIsStartedWithSilentOnly) {
  // The installer writes how many arguments it got and each of them, then moves its report into
  // place, so that the file is whole once it exists.
  const fs::path report = folder_ / "installer-arguments.txt";
  // printf repeats its format for each argument: the count from "$#" comes first, then one line
  // per argument. The large tail served below begins with "# ", so the shell reads it as a
  // comment.
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + report.string() +
                             ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() + "'\n";
  // Some bytes beyond one download piece, so that the digest covers more than one read.
  serve_installer(script + "# " + std::string(1536 * 1024, 'x') + "\n", "v3.3.0");
  // A file of the installer's name from an earlier attempt is replaced.
  kavrel::testing::write_text(updates_dir() / "Kavrel-Setup-vv3.3.0.exe", "an older download");

  UpdaterOptions real_start = options();
  real_start.start_process = {};  // the platform's own start
  Updater updater(real_start);
  EXPECT_EQ(
      compact(updater.install_update()),
      R"({"started":true,"message":"Обновление загружено. Закрываю программу и запускаю установку…"})");

  // install_update() does not wait for the installer to finish, so the report is polled for. The
  // assertion ends the test before a missing file is read.
  ASSERT_TRUE(kavrel::testing::eventually([&] { return fs::exists(report); }));
  // Exactly one argument, and it is /SILENT.
  EXPECT_EQ(read_text(report), "1\n/SILENT\n");
  // The manifest's version goes into the name unchanged: "Kavrel-Setup-v" plus "v3.3.0" gives the
  // double v. A single entry means the older file was replaced and no partial download was left
  // beside it.
  EXPECT_EQ(updates_files(), std::vector<std::string>{"Kavrel-Setup-vv3.3.0.exe"});
  const fs::perms perms = fs::status(updates_dir() / "Kavrel-Setup-vv3.3.0.exe").permissions();
  // The downloaded file needs the execute bit, or the system would refuse to start it directly.
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdatesTest, AnInstallerTheSystemCannotStartIsOpenedInTheBrowser) {
  // No "#!" line and no executable format: the system refuses to start it.
  serve_installer("MZ not a program for this system\n", "3.3.0");
  UpdaterOptions real_start = options();
  real_start.start_process = {};
  Updater updater(real_start);
  // The browser gets the manifest's url, not the path of the downloaded file.
  const std::string url = server_.url() + "/files/setup";
  // A refused start comes back as an answer with manual_download true, not as an exception; the
  // digest had already matched by then.
  EXPECT_EQ(
      compact(updater.install_update()),
      R"({"started":false,"manual_download":true,"url":")" + url +
          R"(","message":"Windows заблокировала автоматический запуск. Установщик открыт для ручного запуска."})");
  EXPECT_EQ(opened_, std::vector<std::string>{url});
}

TEST_F(UpdatesTest, AFailedDownloadFailsTheInstall) {
  // The manifest has to pass its own check, so it carries a well-formed digest and a url on our
  // host. The failure then comes from the 404 for /files/missing.
  serve(manifest("3.3.0", "{host}/files/missing", sha256_hex("")));
  Updater updater(options());
  // An HttpError, unlike the Refusal thrown for a failed check or a digest mismatch.
  EXPECT_THROW(updater.install_update(), HttpError);
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpdatesTest, TheRoutesAnswerTheStatusAndTheInstall) {
  serve_installer("#!/bin/sh\n", "3.2.9");
  Updater updater(options());
  api::Services services;
  services.updater = &updater;
  api::Router router;
  router.token = std::string(64, 'T');
  api::add_update_routes(router, services);
  // Both requests carry the router's token as the session cookie, so they reach the update routes.
  const api::Headers cookie = {{"Cookie", "kvr_session=" + router.token}};

  api::testing::FakeExchange status("GET", "/api/update/status", cookie);
  api::handle_request(status, router);
  EXPECT_EQ(status.status(), 200);
  // The routes write JSON with a space after each colon and comma, while `compact` writes none, so
  // the expected text differs from the earlier tests in spacing.
  EXPECT_EQ(
      status.answer_body(),
      with_host(
          R"({"current_version": "3.2.8", "latest_version": "3.2.9", "update_available": true, )"
          R"("url": "{host}/files/setup", "sha256": ")" +
              sha256_hex("#!/bin/sh\n") + R"("})",
          server_.url()));

  // Without a url and digest the check fails. The install reads the manifest anew instead of
  // relying on the status just answered, and the Refusal reaches the caller as a 400 with its
  // text.
  serve(R"({"version":"3.3"})");
  api::testing::FakeExchange install("POST", "/api/update/install", cookie);
  api::handle_request(install, router);
  EXPECT_EQ(install.status(), 400);
  EXPECT_EQ(install.answer_body(), R"({"error": "Не удалось проверить обновление"})");
}

}  // namespace
}  // namespace kavrel::cloud
