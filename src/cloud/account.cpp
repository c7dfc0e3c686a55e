/*
 * Keeps one signed-in session as a JSON object, in memory and in a protected file, and makes the
 * requests that create, renew, read and end it. Construction settles the device identifier and
 * loads the stored session; after that login, refresh, logout and a remote account_status change
 * it through save_session, which updates memory and file under one recursive lock. Requests are
 * built by account_call and sent by cloud_http, and their errors come out as a Refusal for the
 * trader, as a warning in the status, or unchanged. Only refresh keeps the lock during its
 * request.
 */
#include "cloud/account.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>

#include "cloud/client.h"
#include "common/errors.h"
#include "common/hex_id.h"
#include "common/json_text.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/protect.h"

namespace kavrel::cloud {
namespace fs = std::filesystem;
namespace {

using boost::json::object;
using boost::json::value;

constexpr std::string_view kDeviceIdFile = ".device_id";
constexpr std::string_view kSessionFile = ".cloud_session.dpapi";
constexpr std::string_view kSessionTemp = ".cloud_session.tmp";
constexpr std::string_view kSessionKeyFile = ".cloud_session.key";

// Also bounds how long refresh can keep other threads waiting for the session, since it holds the
// lock during its request.
constexpr std::chrono::milliseconds kAccountTimeout{12000};

// A status call starts over after each successful refresh that followed a 401; a service that
// keeps refusing fresh tokens gets this many refreshes, then the status carries the warning.
constexpr int kMaxRefreshesPerStatus = 3;

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Tests the length and the alphabet, not where the dashes stand. Uppercase digits are refused, and
// read_or_make_device_uid then replaces the identifier.
bool is_device_uid(std::string_view text) {
  if (text.size() != 36) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// A random UUID version 4 in its canonical lowercase form with dashes.
std::string new_device_uid() {
  // The slices take 8, 4, 4, 4 and 12 of the 32 digits; with four dashes that makes the 36
  // characters is_device_uid asks for.
  const std::string hex = uuid4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string read_or_make_device_uid(const fs::path& config_dir) {
  const fs::path file = config_dir / kDeviceIdFile;
  // Trimming lets a file that ends in a line break still count. A missing or malformed file falls
  // through to a new identifier, so the service then sees a different device_uid.
  if (const auto content = platform::read_file(file)) {
    const std::string_view trimmed = text::trim(*content);
    if (is_device_uid(trimmed)) return std::string(trimmed);
  }
  std::string uid = new_device_uid();
  std::error_code ignored;
  fs::create_directories(config_dir, ignored);
  // Gives `.device_id.tmp` in the same folder, so that replacing the file stays within one file
  // system.
  fs::path temp = file;
  temp += ".tmp";
  platform::write_file_atomic(file, temp, uid);
  return uid;
}

// The session of the file; any failure (missing file, protection, JSON) gives the empty session.
object load_session(const fs::path& session_file, const fs::path& key_file) {
  try {
    const auto sealed = platform::read_file(session_file);
    if (!sealed) return {};
    auto parsed = json::try_parse(platform::unprotect_for_user(*sealed, key_file));
    if (!parsed || !parsed->is_object()) return {};
    return std::move(parsed->as_object());
  } catch (const std::exception&) {
    return {};
  }
}

// A non-empty text of the session, or nothing.
std::optional<std::string> session_text(const object& session, std::string_view key) {
  const value* field = session.if_contains(key);
  if (field == nullptr || !field->is_string() || field->get_string().empty()) return std::nullopt;
  return std::string(field->get_string());
}

// Turns a missing key into JSON null, so that the answers built from it carry the same keys
// whatever the service sent.
value field_or_null(const object& record, std::string_view key) {
  const value* field = record.if_contains(key);
  return field == nullptr ? value(nullptr) : *field;
}

// Seconds since the Unix epoch with their fraction. Whole seconds and the rest are converted
// apart, so that the result is the double nearest the moment (a count of nanoseconds is too long
// for a double's mantissa).
double epoch_seconds(Clock::time_point moment) {
  const auto since_epoch = moment.time_since_epoch();
  // floor rounds towards the past, so the rest is never negative: a moment 0.25 s before the epoch
  // gives -1 whole second and 0.75, which add up to -0.25.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return static_cast<double>(whole.count()) +
         std::chrono::duration<double>(since_epoch - whole).count();
}

// The payload comes as a pointer, null for the GET calls; callers keep the object in a local
// variable until cloud_http has returned. Without the last two arguments the call is a POST that
// carries no token.
CloudCall account_call(const std::string& base_url, std::string endpoint, const object* payload,
                       std::optional<std::string> token = std::nullopt,
                       std::string method = "POST") {
  CloudCall call;
  call.base_url = base_url;
  call.endpoint = std::move(endpoint);
  call.payload = payload;
  call.token = std::move(token);
  call.timeout = kAccountTimeout;
  call.method = std::move(method);
  return call;
}

// The trader's message for a refused sign-in or registration.
std::string login_refusal_text(const CloudStatusError& error) {
  switch (error.status()) {
    case 401:
      return "Неверный email или пароль";
    case 403:
      return "Сначала подтвердите почту по ссылке из письма";
    case 409:
      return "Аккаунт с таким email уже существует";
    case 429:
      return "Слишком много попыток. Повторите через минуту";
    default:
      // For other statuses the service's own text is shown, and the fixed sentence only when it
      // sent none.
      return error.error_text().value_or("Сервер отклонил запрос");
  }
}

}  // namespace

// options_ is declared before the three paths in the class, so it is already filled when they are
// built from it; the member order must stay that way.
CloudAccount::CloudAccount(AccountOptions options)
    : options_(std::move(options)),
      session_file_(options_.config_dir / kSessionFile),
      session_temp_(options_.config_dir / kSessionTemp),
      key_file_(options_.config_dir / kSessionKeyFile) {
  device_uid_ = read_or_make_device_uid(options_.config_dir);
  session_ = load_session(session_file_, key_file_);
}

object CloudAccount::session() const {
  std::lock_guard lock(lock_);
  return session_;
}

// Memory is replaced before the file is touched, so a throw from below leaves the new session in
// use. The lock is taken again here although refresh and account_status already hold it, which
// works only because the mutex is recursive.
void CloudAccount::save_session(object session) {
  std::lock_guard lock(lock_);
  session_ = std::move(session);
  if (session_.empty()) {
    std::error_code error;
    // Removing a file that does not exist sets no error, so signing out twice is no failure.
    fs::remove(session_file_, error);
    if (error) throw FileError("cannot delete " + session_file_.string() + ": " + error.message());
    return;
  }
  std::string sealed;
  try {
    sealed = platform::protect_for_user(json::write(session_, json::kCompactAscii), key_file_);
  } catch (const std::exception&) {
    throw FileError("Windows DPAPI failed");
  }
  platform::write_file_atomic(session_file_, session_temp_, sealed, kOwnerOnly);
}

std::optional<std::string> CloudAccount::access_token() const {
  std::lock_guard lock(lock_);
  return session_text(session_, "access_token");
}

bool CloudAccount::refresh() {
  // The lock is held through the request, so that no one reads or replaces the session while
  // its refresh token is being spent.
  std::lock_guard lock(lock_);
  // Read only once the lock is held: a caller that waited for another refresh gets the token that
  // one stored, not the one it has just spent.
  const std::optional<std::string> refresh_token = session_text(session_, "refresh_token");
  if (!refresh_token) return false;
  // The answer replaces the whole session, so the cache is carried over by hand; otherwise a local
  // status would lose `tenant`, `usage` and `monthly_limit` until the next successful remote one.
  std::optional<value> account_cache;
  if (const value* cache = session_.if_contains("account_cache")) account_cache = *cache;

  const object payload{{"refresh_token", *refresh_token}};
  try {
    value answer = cloud_http(account_call(options_.base_url, "/v1/auth/refresh", &payload));
    if (!answer.is_object()) return false;
    object& fresh = answer.as_object();
    if (account_cache) fresh["account_cache"] = std::move(*account_cache);
    save_session(std::move(fresh));
    return true;
  } catch (const CloudStatusError& error) {
    // These statuses mean the refresh token itself is refused. Others, such as 500, keep the
    // session so that a later call can try again.
    if (error.status() == 400 || error.status() == 401 || error.status() == 403) {
      // Signed out: what the analysis cache holds belongs to the session that ended.
      save_session({});
      // Unlike in login and logout, the callback runs here with the session lock held: it may call
      // this account on the same thread, but must not wait for another thread that needs the
      // session.
      if (options_.on_sign_in_or_out) options_.on_sign_in_or_out();
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

object CloudAccount::login(const std::string& email, const std::string& password,
                           bool register_account, const std::string& name, bool accepted_offer,
                           bool accepted_privacy) {
  const object payload{{"email", email},
                       {"password", password},
                       {"name", name},
                       {"device_uid", device_uid_},
                       {"device_name", options_.device_name},
                       {"accepted_offer", accepted_offer},
                       {"accepted_privacy", accepted_privacy}};
  value answer;
  try {
    // Sent without the lock, so other threads can go on reading the current session meanwhile.
    answer = cloud_http(account_call(
        options_.base_url, register_account ? "/v1/auth/register" : "/v1/auth/login", &payload));
  } catch (const CloudStatusError& error) {
    throw Refusal(login_refusal_text(error));
  } catch (const CloudConnectionError&) {
    throw Refusal("Нет связи с сервером аккаунтов");
  }
  if (!answer.is_object()) throw FormatError("the sign-in answer is not a JSON object");
  object& session = answer.as_object();

  if (register_account) {
    const value* status = session.if_contains("status");
    if (status != nullptr && status->is_string() &&
        status->get_string() == "verification_required") {
      // Returns before save_session and the callback, so a session that was already there stays as
      // it is.
      return object{{"authenticated", false},
                    {"verification_required", true},
                    {"email", field_or_null(session, "email")},
                    {"email_sent", field_or_null(session, "email_sent")},
                    {"message", field_or_null(session, "message")}};
    }
  }
  // The answer becomes the session as a whole, and an earlier `account_cache` goes with the old
  // one. Saving must come before account_status, which takes its access token from the stored
  // session and fills the cache anew.
  save_session(std::move(session));
  if (options_.on_sign_in_or_out) options_.on_sign_in_or_out();
  return account_status(true);
}

value CloudAccount::resend_verification(const std::string& email) {
  const object payload{{"email", email}};
  try {
    return cloud_http(account_call(options_.base_url, "/v1/auth/resend-verification", &payload));
  } catch (const HttpError&) {
    // The service's own error text is not passed on here, unlike in login.
    throw Refusal("Не удалось повторно отправить письмо");
  }
}

value CloudAccount::request_password_reset(const std::string& email) {
  const object payload{{"email", email}};
  try {
    return cloud_http(account_call(options_.base_url, "/v1/auth/request-password-reset", &payload));
  } catch (const HttpError&) {
    throw Refusal("Не удалось отправить письмо для восстановления");
  }
}

void CloudAccount::logout() {
  // The lock covers only the copying of the token, so a slow or unreachable service does not block
  // the readers of the session.
  const std::optional<std::string> refresh_token = [this] {
    std::lock_guard lock(lock_);
    return session_text(session_, "refresh_token");
  }();
  if (refresh_token) {
    // The local session ends whatever the service says, also when it cannot be reached.
    const object payload{{"refresh_token", *refresh_token}};
    try {
      cloud_http(account_call(options_.base_url, "/v1/auth/logout", &payload));
    } catch (const std::exception&) {
    }
  }
  // Also reached without a refresh token, and before the callback, which therefore finds the
  // account signed out.
  save_session({});
  if (options_.on_sign_in_or_out) options_.on_sign_in_or_out();
}

object CloudAccount::account_status(bool remote) {
  // Each pass starts again from the current session, because a refresh has replaced the tokens. If
  // every call gets 401 and every refresh succeeds, passes 0, 1 and 2 refresh and pass 3 ends with
  // the warning: four requests, three refreshes.
  for (int refreshes = 0;; ++refreshes) {
    const object session = this->session();
    object status;
    status["authenticated"] = !session.empty();
    status["device_uid"] = device_uid_;
    if (session.empty()) return status;

    const value* user = session.if_contains("user");
    status["user"] = user == nullptr || user->is_null() ? value(object{}) : *user;
    status["expires_in"] = field_or_null(session, "expires_in");
    if (const value* cache = session.if_contains("account_cache");
        cache != nullptr && cache->is_object()) {
      // Only these three cached fields are shown without the service; a remote answer below
      // overwrites them and any other field of the same name.
      for (const std::string_view key : {"tenant", "usage", "monthly_limit"}) {
        if (const value* field = cache->get_object().if_contains(key)) status[key] = *field;
      }
    }
    if (!remote) return status;

    try {
      value answer = cloud_http(account_call(options_.base_url, "/v1/account/me", nullptr,
                                             session_text(session, "access_token"), "GET"));
      if (!answer.is_object())
        throw FormatError("the answer of /v1/account/me is not a JSON object");
      object& account = answer.as_object();
      for (const auto& field : account) status[field.key()] = field.value();
      // Set after the fields were copied, so the time goes into the cache but not into the
      // returned status.
      account["verified_at"] = epoch_seconds(options_.now());
      std::lock_guard lock(lock_);
      // A sign-out while the request ran leaves nothing to attach the data to; storing it would
      // make a session out of the cache alone.
      if (!session_.empty()) {
        // Starts from the current session, not the copy made at the top of the pass: another
        // thread may have refreshed meanwhile, and writing the copy back would restore spent
        // tokens.
        object updated = session_;
        updated["account_cache"] = std::move(account);
        save_session(std::move(updated));
      }
    } catch (const CloudStatusError& error) {
      // The order of the tests matters: refresh spends a token, so it runs last, only for a 401
      // and only while passes remain.
      if (error.status() == 401 && refreshes < kMaxRefreshesPerStatus && refresh()) continue;
      status["warning"] = "Не удалось обновить данные аккаунта";
    } catch (const std::exception&) {
      // What the status already holds from the session and its cache is still returned beside the
      // warning.
      status["warning"] = "Нет связи с сервером; локальный журнал продолжает работать";
    }
    return status;
  }
}

// Neither this nor revoke_device calls refresh, so an expired access token reaches the caller as
// the service's error.
value CloudAccount::devices() {
  const std::optional<std::string> token = access_token();
  if (!token) return object{{"devices", boost::json::array{}}};
  return cloud_http(account_call(options_.base_url, "/v1/account/devices", nullptr, token, "GET"));
}

value CloudAccount::revoke_device(const std::string& device_id) {
  const std::optional<std::string> token = access_token();
  if (!token) throw Refusal("Сначала войдите в аккаунт");
  const object payload{{"device_id", device_id}};
  return cloud_http(account_call(options_.base_url, "/v1/account/devices/revoke", &payload, token));
}

}  // namespace kavrel::cloud
