// The account of the cloud service: the device identifier, the session (the service's tokens) in
// memory and in its protected file, every account call, the refresh of an expired access token,
// sign-out and the account status the page shows.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/local_time.h"

namespace kavrel::cloud {

// What the analysis and support clients need of the account: the access token and its refresh.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The session's access token, read under the session lock; nothing when signed out.
  virtual std::optional<std::string> access_token() const = 0;
  // Obtains a new session with the refresh token; true when one was obtained.
  virtual bool refresh() = 0;
};

struct AccountOptions {
  std::filesystem::path config_dir;  // .device_id, .cloud_session.dpapi (+ .tmp) and the key file
  std::string base_url;              // the cloud service base URL, without a trailing "/"
  std::string device_name = "Windows PC";  // COMPUTERNAME when set
  // Called after every sign-in and sign-out (the analysis cache is emptied there).
  std::function<void()> on_sign_in_or_out = {};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class CloudAccount final : public TokenSource {
 public:
  // Reads (or makes and writes) the device identifier and reads the session file; a session file
  // that cannot be read gives the empty session.
  explicit CloudAccount(AccountOptions options);

  const std::string& device_uid() const { return device_uid_; }
  const std::string& base_url() const { return options_.base_url; }

  // A copy of the session; empty when signed out.
  boost::json::object session() const;
  // Replaces the session and writes its file (deletes it for the empty session). Throws
  // FileError "Windows DPAPI failed" when the protection fails.
  void save_session(boost::json::object session);

  std::optional<std::string> access_token() const override;
  // Spends the refresh token on a new session, keeping `account_cache`. Holds the lock for the
  // whole request (up to 12 s). A refusal with 400, 401 or 403 signs out; any other failure keeps
  // the session. Never throws for the service's answers.
  bool refresh() override;

  // Sign-in, or registration when `register_account`. Answers the account status, or for a
  // registration awaiting its e-mail confirmation `authenticated` false, `verification_required`
  // true, `email`, `email_sent`, `message` (nothing stored). Throws Refusal with the trader's text.
  boost::json::object login(const std::string& email, const std::string& password,
                            bool register_account, const std::string& name, bool accepted_offer,
                            bool accepted_privacy);
  // The service's answers; any HTTP error or lost connection is a Refusal with the trader's text.
  boost::json::value resend_verification(const std::string& email);
  boost::json::value request_password_reset(const std::string& email);
  // Ends the session at the service (failures ignored) and locally, deleting the session file.
  void logout();
  // `authenticated`, `device_uid`, and when signed in `user`, `expires_in` and the cached account
  // fields; `remote` also asks the service (refreshing once per 401) and stores its answer as
  // `account_cache`. The service's failures become a `warning`, never an exception.
  boost::json::object account_status(bool remote);
  // The service's device list; {"devices": []} without an access token. Errors pass through.
  boost::json::value devices();
  // Throws Refusal "Сначала войдите в аккаунт" when signed out; the service's errors pass through.
  boost::json::value revoke_device(const std::string& device_id);

 private:
  AccountOptions options_;
  std::filesystem::path session_file_;  // config_dir/.cloud_session.dpapi
  std::filesystem::path session_temp_;  // config_dir/.cloud_session.tmp, renamed over the file
  std::filesystem::path key_file_;      // config_dir/.cloud_session.key, the protection key
  std::string device_uid_;
  // Re-entrant, so that a refresh can save the session while it holds the lock for its request.
  mutable std::recursive_mutex lock_;  // guards session_ and the session file
  boost::json::object session_;
};

}  // namespace kavrel::cloud
