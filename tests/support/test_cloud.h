// A stand-in for the maker's cloud service on 127.0.0.1 over TLS (signed by the test authority of
// local_servers.h): accounts with e-mail confirmation, access and refresh tokens (a refresh
// replaces both tokens of its session), the account's data and devices, support tickets, the
// analysis and training calls, and the update manifest with its installer, all kept in memory.
// Any answer of a path can be scripted, and every request to the service is recorded.
//
// The same server also answers the control requests under "/test/" (never recorded), so that a
// test in another process can drive it through HTTP:
//   POST /test/override {"path", "status", "body", "times", "drop", "delay_ms"}  see Override;
//                       {"path", "clear": true} removes the path's overrides
//   POST /test/config   any of "verification_required", "email_sent", "access_lifetime_s",
//                       "monthly_limit" (null: none), "min_trades", "min_reviewed",
//                       "ticket_delivered"                                         see Config
//   POST /test/verify   {"email"}                confirms the account's e-mail
//   POST /test/expire   {}                       every access token issued so far has expired
//   POST /test/manifest {"version", "installer"} publishes an update (installer: the file's text)
//   POST /test/reset    {}                       back to the state of a fresh service
//   GET  /test/requests                          the recorded requests (see requests_json)
//   GET  /test/tickets                           the support tickets' bodies, oldest first
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_servers.h"

namespace kavrel::testing {

class TestCloud {
 public:
  // How the service behaves; a reset brings back these defaults.
  struct Config {
    bool verification_required = false;  // registrations wait for a confirmed e-mail
    bool email_sent = true;              // what the confirmation and reset calls report
    std::chrono::seconds access_lifetime{3600};
    std::optional<int> monthly_limit = 100;  // none: /v1/account/me leaves the key out
    int min_trades = 20;                     // readiness: trades sent
    int min_reviewed = 5;                    // readiness: trades whose review names a pattern
    bool ticket_delivered = true;            // the `delivered` of a support ticket's answer
  };

  // The next `times` answers of `path` (the target without its query), or every answer while
  // `times` is 0, are this one instead of the service's own.
  struct Override {
    std::string path;
    int status = 200;
    std::string body;
    int times = 1;
    bool drop = false;  // the connection is closed without an answer
    std::chrono::milliseconds delay{0};
  };

  TestCloud();
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  // "https://127.0.0.1:PORT", without a trailing slash: the base of every call and of the update
  // manifest's installer address.
  std::string url() const;

  // Each of these is safe from any thread, also while requests are being answered.
  void configure(const Config& config);
  void override_path(Override scripted);
  void clear_overrides(const std::string& path);
  bool verify_email(const std::string& email);  // false when no such account exists
  void expire_access_tokens();
  // Publishes the manifest of `version` and the installer file it names, whose digest it gives.
  void publish_update(const std::string& version, const std::string& installer);
  void reset();

  // The service's requests so far (control requests left out), oldest first.
  std::vector<HttpRequestSeen> requests() const;
  // The same as a JSON list of {"method", "target", "headers": {name: value}, "body"}.
  std::string requests_json() const;
  // The request bodies of the support tickets received, oldest first.
  std::vector<std::string> tickets() const;

 private:
  struct State;
  HttpAnswer answer(const HttpRequestSeen& request);

  std::unique_ptr<State> state_;
  std::unique_ptr<LocalHttpServer> server_;  // last: stopped before the state it serves goes
};

}  // namespace kavrel::testing
