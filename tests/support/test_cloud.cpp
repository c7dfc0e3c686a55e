/*
 * Plays a cloud service in memory over a local TLS server: accounts, devices, sessions, support
 * tickets, trade analysis and update downloads. Each request enters through answer(), which sends
 * paths under /test/ to the control calls and passes the others first to scripted overrides and
 * then to State::service(). Tests steer the same state either by calling the public methods or by
 * posting to those control paths. One mutex guards the state; the public methods lock it
 * themselves, while the State methods expect it to be held already. Sessions refer to accounts by
 * lower-cased e-mail and to devices by id, so those keys must stay in step.
 */
#include "test_cloud.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kavrel::testing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

HttpAnswer json_answer(int status, const json::value& body) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = json::serialize(body);
  return answer;
}

HttpAnswer error_answer(int status, std::string_view text) {
  return json_answer(status, json::object{{"error", text}});
}

std::string path_of(std::string_view target) {
  // Without a query find() gives npos and substr keeps the whole target; "/v1/train?x=1" becomes
  // "/v1/train".
  return std::string(target.substr(0, target.find('?')));
}

std::string lower(std::string_view text) {
  std::string result(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be in a signed char.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// An empty body counts as {}, so a GET without a body passes the same check as a POST. Broken JSON
// and values other than objects, such as a list, give nullopt.
std::optional<json::object> parse_object(std::string_view text) {
  boost::system::error_code error;
  json::value parsed = json::parse(text.empty() ? std::string_view("{}") : text, error);
  if (error || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.get_object());
}

// A missing key and a value of another type both read as an empty string, so callers need only one
// test for "not given".
std::string text_of(const json::object& body, std::string_view key) {
  const json::value* found = body.if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : std::string();
}

// Only a JSON true counts; a missing key, the number 1 or the string "true" is false.
bool flag_of(const json::object& body, std::string_view key) {
  const json::value* found = body.if_contains(key);
  return found != nullptr && found->is_bool() && found->get_bool();
}

// Takes the pointer from if_contains() directly, so a missing key and a value that is not a number
// both end as nullopt and the caller picks the default with value_or().
std::optional<double> number_of(const json::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

// The moment as the service writes it: UTC, whole seconds, "Z".
std::string utc_iso(SystemClock::time_point at) {
  const std::time_t seconds = SystemClock::to_time_t(at);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // A four-digit year gives 20 characters plus the terminating zero, which fits the 32 bytes.
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text.data();
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest sets length to the bytes really written, 32 for SHA-256, while the buffer has room
  // for the largest digest. The loop below follows length, so the result has 64 digits.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xa7 becomes "a7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

// Holds the whole service behind the server, with one method per call. The methods take no lock
// themselves, and std::mutex is not recursive, so they must not call the public TestCloud methods
// that lock it.
struct TestCloud::State {
  struct Account {
    std::string id, email, password, name;
    bool verified = false;
    // Counts successful analyze() calls and is compared with config.monthly_limit; only clearing
    // the accounts sets it back.
    int analyses = 0;
  };
  struct Device {
    std::string id, email, uid, name;
    SystemClock::time_point last_seen;
  };
  struct Session {
    std::string email, device_id, access_token, refresh_token;
    // Measured on the steady clock, so a change of the system time neither ends nor prolongs a
    // token. Device::last_seen uses the system clock because it is shown as a date.
    Clock::time_point access_expires;
  };
  struct Update {
    std::string version, path, installer;
  };

  // Everything below is protected by mutex; the handler holds it for the whole answer.
  mutable std::mutex mutex;
  // Set once by the constructor after the server has its port; publish_update() stores only a
  // path, and the manifest joins the two.
  std::string base_url;
  Config config;
  std::map<std::string, Account> accounts;  // by lower-cased e-mail
  std::vector<Device> devices;
  std::vector<Session> sessions;
  // Searched from the front, so of several entries for one path the oldest is used first.
  std::vector<Override> overrides;
  std::vector<HttpRequestSeen> seen;
  std::vector<std::string> tickets;
  std::optional<Update> update;
  int next_id = 1;
  std::mt19937_64 random{std::random_device{}()};

  // base_url, next_id and random are left alone: the server keeps its address, and ids handed out
  // before a reset are not given out again after it.
  void clear() {
    config = Config{};
    accounts.clear();
    devices.clear();
    sessions.clear();
    overrides.clear();
    seen.clear();
    tickets.clear();
    update.reset();
  }

  std::string new_id(std::string_view prefix) {
    return std::string(prefix) + std::to_string(next_id++);
  }

  std::string new_token(std::string_view prefix) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token(prefix);
    // Adds 32 random hex digits to the prefix, so "at-" gives a token of 35 characters. The prefix
    // keeps access and refresh tokens from ever being equal.
    for (int i = 0; i < 32; ++i) token.push_back(kHex[random() % 16]);
    return token;
  }

  static json::object user_of(const Account& account) {
    return {{"id", account.id}, {"email", account.email}, {"name", account.name}};
  }

  // Replaces both tokens together, so after a refresh the earlier access token stops working too,
  // even if it had time left.
  void issue_tokens(Session& session) {
    session.access_token = new_token("at-");
    session.refresh_token = new_token("rt-");
    session.access_expires = Clock::now() + config.access_lifetime;
  }

  // expires_in is the full configured lifetime, not the time left, so this must follow
  // issue_tokens() directly, as it does in both callers. accounts.at() would throw for a missing
  // account; accounts go only in clear(), which drops the sessions as well.
  json::object session_answer(const Session& session) const {
    return {{"access_token", session.access_token},
            {"refresh_token", session.refresh_token},
            {"token_type", "Bearer"},
            {"expires_in", config.access_lifetime.count()},
            {"user", user_of(accounts.at(session.email))}};
  }

  // A new session for the account on the device the payload names (a known device is reused).
  json::object open_session(const Account& account, const json::object& payload) {
    const std::string uid = text_of(payload, "device_uid");
    // The e-mail is part of the match, so one device_uid used by two accounts makes two devices. A
    // payload without device_uid matches on the empty string, and such sign-ins of one account
    // share a single device, which keeps the name it was first given.
    auto device = std::find_if(devices.begin(), devices.end(), [&](const Device& d) {
      return d.email == account.email && d.uid == uid;
    });
    if (device == devices.end()) {
      devices.push_back(
          {new_id("device-"), account.email, uid, text_of(payload, "device_name"), {}});
      // push_back may move the vector's storage and invalidate the old iterator, so the new
      // element is looked up again from the end.
      device = devices.end() - 1;
    }
    device->last_seen = SystemClock::now();
    Session session{account.email, device->id, {}, {}, {}};
    issue_tokens(session);
    // The stored session is a copy; tokens must be issued before this line or the list would hold
    // empty ones.
    sessions.push_back(session);
    return session_answer(session);
  }

  // The session whose unexpired access token the request carries; the device is seen now.
  Session* authorized(const HttpRequestSeen& request) {
    const std::optional<std::string> header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return nullptr;
    // 7 is the length of "Bearer ", which starts_with has just checked, so substr cannot run past
    // the end.
    const std::string token = header->substr(7);
    for (Session& session : sessions) {
      // The comparison is >= so that a token whose expiry was set to the present moment is refused
      // at once, which expire_access_tokens() relies on.
      if (session.access_token != token || Clock::now() >= session.access_expires) continue;
      for (Device& device : devices) {
        if (device.id == session.device_id) device.last_seen = SystemClock::now();
      }
      // The pointer leads into the sessions vector and holds only until that vector is changed, as
      // revoke() does.
      return &session;
    }
    return nullptr;
  }

  HttpAnswer sign_in(const json::object& payload, bool register_account) {
    const std::string email = lower(text_of(payload, "email"));
    const std::string password = text_of(payload, "password");
    if (email.find('@') == std::string::npos || password.empty()) {
      return error_answer(400, "Укажите email и пароль");
    }
    if (!register_account) {
      const auto found = accounts.find(email);
      // An unknown e-mail and a wrong password get the same answer. The 403 for an unverified
      // address comes after this, so it is seen only with the right password.
      if (found == accounts.end() || found->second.password != password) {
        return error_answer(401, "invalid credentials");
      }
      if (!found->second.verified) return error_answer(403, "email not verified");
      return json_answer(200, open_session(found->second, payload));
    }
    if (password.size() < 10) return error_answer(422, "Пароль короче 10 символов");
    if (!flag_of(payload, "accepted_offer") || !flag_of(payload, "accepted_privacy")) {
      return error_answer(422, "Примите оферту и политику конфиденциальности");
    }
    // Checked before accounts[email], which would otherwise return the existing entry and let the
    // assignment overwrite it.
    if (accounts.contains(email)) return error_answer(409, "account exists");
    Account& account = accounts[email];
    account = {new_id("user-"),
               email,
               password,
               text_of(payload, "name"),
               !config.verification_required,
               0};
    // No session is opened here, so the client gets no tokens; it has to log in after
    // verify_email() has marked the account.
    if (config.verification_required) {
      return json_answer(202, json::object{{"status", "verification_required"},
                                           {"email", email},
                                           {"email_sent", config.email_sent},
                                           {"message", "Письмо с подтверждением отправлено"}});
    }
    return json_answer(201, open_session(account, payload));
  }

  HttpAnswer refresh(const json::object& payload) {
    const std::string token = text_of(payload, "refresh_token");
    for (Session& session : sessions) {
      // An empty token is skipped, so a payload without refresh_token always ends in the 401.
      if (token.empty() || session.refresh_token != token) continue;
      issue_tokens(session);  // the old refresh token is spent
      return json_answer(200, session_answer(session));
    }
    return error_answer(401, "refresh token is not valid");
  }

  HttpAnswer logout(const json::object& payload) {
    const std::string token = text_of(payload, "refresh_token");
    // Logging out with an unknown or already spent token removes nothing and still answers 200.
    // The device stays in the list, ready to be reused at the next sign-in.
    std::erase_if(sessions, [&](const Session& s) { return s.refresh_token == token; });
    return json_answer(200, json::object{{"ok", true}});
  }

  HttpAnswer me(const Session& session) const {
    const Account& account = accounts.at(session.email);
    json::object answer{{"user", user_of(account)},
                        {"tenant",
                         {{"id", "tenant-" + account.id},
                          {"name", account.name.empty() ? account.email : account.name},
                          {"plan", "personal"}}},
                        {"usage", {{"analyses", account.analyses}}}};
    // The key is left out when no limit is set, rather than sent as null.
    if (config.monthly_limit) answer["monthly_limit"] = *config.monthly_limit;
    return json_answer(200, answer);
  }

  HttpAnswer device_list(const Session& session) const {
    json::array list;
    for (const Device& device : devices) {
      if (device.email != session.email) continue;
      list.push_back(json::object{{"id", device.id},
                                  {"name", device.name},
                                  {"current", device.id == session.device_id},
                                  {"last_seen_at", utc_iso(device.last_seen)}});
    }
    return json_answer(200, json::object{{"devices", std::move(list)}});
  }

  HttpAnswer revoke(const Session& session, const json::object& payload) {
    const std::string id = text_of(payload, "device_id");
    const std::string email = session.email;  // the session may be the one revoked
    const auto removed =
        std::erase_if(devices, [&](const Device& d) { return d.id == id && d.email == email; });
    if (removed == 0) return error_answer(404, "Устройство не найдено");
    // Ends all sessions on the device. If the caller's own was among them, its session reference
    // is no longer usable, so the answer is built from the id copied above.
    std::erase_if(sessions, [&](const Session& s) { return s.device_id == id; });
    return json_answer(200, json::object{{"ok", true}, {"revoked", id}});
  }

  HttpAnswer support_ticket(const HttpRequestSeen& request, const json::object& payload) {
    if (text_of(payload, "message").empty()) return error_answer(422, "Пустое обращение");
    // The raw body is kept, already known to parse as a JSON object because service() checked it;
    // /test/tickets depends on that when it parses the text again. It is stored before numbering,
    // so the first ticket is KVR-0001.
    tickets.push_back(request.body);
    char number[16];
    std::snprintf(number, sizeof number, "KVR-%04zu", tickets.size());
    return json_answer(201,
                       json::object{{"ticket_id", number}, {"delivered", config.ticket_delivered}});
  }

  // What the analysis sees of the trades sent.
  struct Sample {
    int trades = 0, reviewed = 0, losses = 0;
  };

  // One entry that is not an object rejects the whole list, while an empty list is a valid sample
  // of zeros.
  static std::optional<Sample> sample_of(const json::object& payload) {
    const json::value* trades = payload.if_contains("trades");
    if (trades == nullptr || !trades->is_array()) return std::nullopt;
    Sample sample;
    for (const json::value& trade : trades->get_array()) {
      if (!trade.is_object()) return std::nullopt;
      ++sample.trades;
      if (const json::value* review = trade.get_object().if_contains("review");
          review != nullptr && review->is_object()) {
        const json::value* pattern = review->get_object().if_contains("pattern");
        // A trade counts as reviewed only with a non-empty pattern string; a review object alone
        // is not enough.
        if (pattern != nullptr && pattern->is_string() && !pattern->get_string().empty()) {
          ++sample.reviewed;
        }
      }
      // A missing or non-numeric net_pnl reads as 0 and is not a loss.
      if (number_of(trade.get_object().if_contains("net_pnl")).value_or(0) < 0) ++sample.losses;
    }
    return sample;
  }

  bool is_ready(const Sample& sample) const {
    return sample.trades >= config.min_trades && sample.reviewed >= config.min_reviewed;
  }

  json::object training_of(const Sample& sample) const {
    const auto share = [](int value, int target) {
      // A target of zero or less counts as fully met, which also avoids dividing by zero. The cap
      // at 1 stops a surplus of trades from making up for missing reviews.
      return target <= 0 ? 1.0 : std::min(1.0, static_cast<double>(value) / target);
    };
    const bool ready = is_ready(sample);
    // Each share is worth up to 50 points. With 15 trades of 30 and 10 reviewed of 40 the sum is
    // 50 * (0.5 + 0.25) = 37.5, rounded to 38; 60 trades of 30 and no reviews give 50.
    const double score = std::round(50 * (share(sample.trades, config.min_trades) +
                                          share(sample.reviewed, config.min_reviewed)));
    return {{"ready", ready},
            {"score", static_cast<int>(score)},
            {"message", ready ? "Данных достаточно для обучения персональной модели"
                              : "Нужно больше сделок и разметки"},
            {"checks", json::array{json::object{{"ok", sample.trades >= config.min_trades},
                                                {"name", "Сделок в журнале"},
                                                {"value", sample.trades},
                                                {"target", config.min_trades}},
                                   json::object{{"ok", sample.reviewed >= config.min_reviewed},
                                                {"name", "Размеченных сделок"},
                                                {"value", sample.reviewed},
                                                {"target", config.min_reviewed}}}}};
  }

  HttpAnswer analyze(const Session& session, const json::object& payload) {
    const std::optional<Sample> sample = sample_of(payload);
    if (!sample) return error_answer(400, "trades must be a list of objects");
    Account& account = accounts.at(session.email);
    // Comes after the payload check and before the count, so neither a malformed nor a refused
    // request uses up the limit. With a limit of 2 the third valid call gets 429.
    if (config.monthly_limit && account.analyses >= *config.monthly_limit) {
      return error_answer(429, "monthly limit reached");
    }
    ++account.analyses;
    const std::string confidence = sample->trades >= config.min_trades ? "средняя" : "низкая";
    // Percentage of losing trades: 3 of 8 is 37.5 and becomes 38. An empty sample divides 0 by 1
    // and gives 0. The role below changes only above 50, so exactly 50 still has the milder one.
    const int risk =
        static_cast<int>(std::round(100.0 * sample->losses / std::max(1, sample->trades)));
    return json_answer(
        200,
        json::object{
            {"training", training_of(*sample)},
            {"agents",
             json::array{
                 json::object{{"name", "Риск-менеджер"},
                              {"summary", "Убыточных сделок: " + std::to_string(sample->losses) +
                                              " из " + std::to_string(sample->trades)},
                              {"confidence", confidence}},
                 json::object{{"name", "Дисциплина"},
                              {"summary", "Размечено сделок: " + std::to_string(sample->reviewed) +
                                              " из " + std::to_string(sample->trades)},
                              {"confidence", confidence}}}},
            {"risk_profile",
             {{"role", risk > 50 ? "Агрессивный" : "Сдержанный"},
              {"score", risk},
              {"confidence", confidence},
              {"sample", sample->trades},
              {"interpretation", "Оценка по доле убыточных сделок."},
              {"warning",
               sample->trades < config.min_trades ? "Выборка мала для уверенных выводов" : ""},
              {"components", json::array{json::object{{"name", "Убыточные сделки"},
                                                      {"points", sample->losses},
                                                      {"max_points", sample->trades},
                                                      {"evidence", "net_pnl < 0"}}}},
              {"recommendations", json::array{"Размечайте каждую сделку сразу после выхода."}}}},
            {"verdict", "Проверено сделок: " + std::to_string(sample->trades)},
            {"disclaimer", "Ответ тестового облачного сервиса."}});
  }

  HttpAnswer train(const json::object& payload) {
    const std::optional<Sample> sample = sample_of(payload);
    if (!sample) return error_answer(400, "trades must be a list of objects");
    // Uses the same test as the "ready" field of analyze(), so a client told that it is ready can
    // train with the same trades.
    if (!is_ready(*sample)) return error_answer(422, "not enough data to train");
    // Integer division rounds the test part down and the rest goes to training, so the two always
    // add up: 23 trades give 4 and 19.
    const int test_count = sample->trades / 5;
    return json_answer(200,
                       json::object{{"model_id", new_id("model-")},
                                    {"metrics", {{"accuracy", 0.61}, {"trades", sample->trades}}},
                                    {"status", "trained"},
                                    {"train_count", sample->trades - test_count},
                                    {"test_count", test_count},
                                    {"engine_version", "test-cloud 1"}});
  }

  // The order of the checks decides which error a client sees: downloads first, then the body, the
  // calls that need no token, unknown paths, the token and last the method.
  HttpAnswer service(const HttpRequestSeen& request, const std::string& path) {
    const bool post = request.method == "POST";
    if (request.method == "GET" && path == "/download/latest.json") {
      if (!update) return error_answer(404, "nothing published");
      return json_answer(200, json::object{{"version", update->version},
                                           {"url", base_url + update->path},
                                           {"sha256", sha256_hex(update->installer)}});
    }
    if (request.method == "GET" && update && path == update->path) {
      HttpAnswer file;
      file.body = update->installer;
      file.content_type = "application/octet-stream";
      return file;
    }
    // Applies to GET as well, where an empty body passes as {}. From here on the payload is known
    // to be an object.
    const std::optional<json::object> payload = parse_object(request.body);
    if (!payload) return error_answer(400, "the body is not a JSON object");
    if (post && path == "/v1/auth/login") return sign_in(*payload, false);
    if (post && path == "/v1/auth/register") return sign_in(*payload, true);
    // Both calls give one answer whether or not the account exists, and change nothing.
    if (post &&
        (path == "/v1/auth/resend-verification" || path == "/v1/auth/request-password-reset")) {
      return json_answer(200, json::object{{"email_sent", config.email_sent},
                                           {"message", "Если аккаунт есть, письмо отправлено"}});
    }
    if (post && path == "/v1/auth/refresh") return refresh(*payload);
    if (post && path == "/v1/auth/logout") return logout(*payload);

    // Unknown paths are sorted out before the token check, so they give 404 even without a token,
    // while a known path with the wrong method gives 401 first and 405 only once signed in.
    const bool known = path == "/v1/account/me" || path == "/v1/account/devices" ||
                       path == "/v1/account/devices/revoke" || path == "/v1/support/tickets" ||
                       path == "/v1/analyze" || path == "/v1/train";
    if (!known) return error_answer(404, "no such call");
    Session* session = authorized(request);
    if (session == nullptr) return error_answer(401, "access token missing or expired");
    // Everything but POST is taken as a read here, not only GET.
    if (!post && path == "/v1/account/me") return me(*session);
    if (!post && path == "/v1/account/devices") return device_list(*session);
    if (post && path == "/v1/account/devices/revoke") return revoke(*session, *payload);
    if (post && path == "/v1/support/tickets") return support_ticket(request, *payload);
    if (post && path == "/v1/analyze") return analyze(*session, *payload);
    // Training needs a valid session but is not counted against the account, so no session is
    // passed on.
    if (post && path == "/v1/train") return train(*payload);
    return error_answer(405, "method not allowed");
  }
};

TestCloud::TestCloud() : state_(std::make_unique<State>()) {
  // The state must exist before the server starts, because the handler uses it from the server's
  // threads and a request could come at once. For the same reason base_url is set under the lock.
  server_ = std::make_unique<LocalHttpServer>(
      Transport::tls, [this](const HttpRequestSeen& request) { return answer(request); });
  std::lock_guard lock(state_->mutex);
  state_->base_url = server_->url();
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
TestCloud::~TestCloud() = default;

std::string TestCloud::url() const { return server_->url(); }

void TestCloud::configure(const Config& config) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole configuration. A new access_lifetime applies to tokens issued later;
  // existing ones keep the expiry they were given.
  state_->config = config;
}

void TestCloud::override_path(Override scripted) {
  std::lock_guard lock(state_->mutex);
  state_->overrides.push_back(std::move(scripted));
}

void TestCloud::clear_overrides(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  // Removes all overrides for the path, however many uses they have left.
  std::erase_if(state_->overrides, [&](const Override& o) { return o.path == path; });
}

bool TestCloud::verify_email(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  // Lower-cased like the key that sign_in() stores, or an address with capitals would not be
  // found.
  const auto found = state_->accounts.find(lower(email));
  if (found == state_->accounts.end()) return false;
  found->second.verified = true;
  return true;
}

void TestCloud::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  // Refresh tokens are untouched, so a client can still get a new pair.
  for (State::Session& session : state_->sessions) session.access_expires = Clock::now();
}

void TestCloud::publish_update(const std::string& version, const std::string& installer) {
  std::lock_guard lock(state_->mutex);
  // Only one update is held at a time; publishing another makes the earlier installer's path
  // answer 404, unless the version is the same.
  state_->update = State::Update{version, "/download/Kavrel-Setup-v" + version + ".exe", installer};
}

void TestCloud::reset() {
  std::lock_guard lock(state_->mutex);
  state_->clear();
}

std::vector<HttpRequestSeen> TestCloud::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so the caller can go through it while new requests arrive.
  return state_->seen;
}

std::string TestCloud::requests_json() const {
  json::array list;
  // The lock is taken inside requests() and released before the JSON is built, so this must not be
  // called with the mutex held.
  for (const HttpRequestSeen& request : requests()) {
    json::object headers;
    // Names become lower-case keys of one object, so of several headers with the same name the
    // last value stays.
    for (const auto& [name, value] : request.headers) headers[lower(name)] = value;
    list.push_back(json::object{{"method", request.method},
                                {"target", request.target},
                                {"headers", std::move(headers)},
                                {"body", request.body}});
  }
  return json::serialize(list);
}

std::vector<std::string> TestCloud::tickets() const {
  std::lock_guard lock(state_->mutex);
  return state_->tickets;
}

HttpAnswer TestCloud::answer(const HttpRequestSeen& request) {
  const std::string path = path_of(request.target);
  // Control calls are handled before the lock below, because the methods they use take it
  // themselves and would deadlock otherwise. They are also not recorded, so the list of requests
  // shows only the client's own traffic.
  if (path.starts_with("/test/")) {
    const std::optional<json::object> body = parse_object(request.body);
    if (!body) return error_answer(400, "the body is not a JSON object");
    if (path == "/test/requests") {
      HttpAnswer list;
      list.body = requests_json();
      return list;
    }
    if (path == "/test/tickets") {
      json::array list;
      // tickets() returns a copy, so parsing runs without the lock.
      for (const std::string& ticket : tickets()) list.push_back(json::parse(ticket));
      return json_answer(200, list);
    }
    // Has to stand before the general override branch, which would add a new entry for the same
    // path.
    if (path == "/test/override" && flag_of(*body, "clear")) {
      clear_overrides(text_of(*body, "path"));
      return json_answer(200, json::object{{"ok", true}});
    }
    if (path == "/test/override") {
      Override scripted;
      scripted.path = text_of(*body, "path");
      scripted.status = static_cast<int>(number_of(body->if_contains("status")).value_or(200));
      if (const json::value* given = body->if_contains("body")) {
        // A string is sent exactly as given, so a test can script a body that is not JSON; other
        // values are serialized. The string "oops" is answered as oops without quotes.
        scripted.body =
            given->is_string() ? std::string(given->get_string()) : json::serialize(*given);
      }
      // Without "times" the override answers one request and is then gone; 0 keeps it until it is
      // cleared.
      scripted.times = static_cast<int>(number_of(body->if_contains("times")).value_or(1));
      scripted.drop = flag_of(*body, "drop");
      scripted.delay = std::chrono::milliseconds(
          static_cast<long>(number_of(body->if_contains("delay_ms")).value_or(0)));
      override_path(std::move(scripted));
      return json_answer(200, json::object{{"ok", true}});
    }
    if (path == "/test/config") {
      // Starts from the current settings, so keys not given keep their values. The inner block
      // frees the mutex before configure() locks it again.
      Config config;
      {
        std::lock_guard lock(state_->mutex);
        config = state_->config;
      }
      if (body->contains("verification_required")) {
        config.verification_required = flag_of(*body, "verification_required");
      }
      if (body->contains("email_sent")) config.email_sent = flag_of(*body, "email_sent");
      if (body->contains("ticket_delivered")) {
        config.ticket_delivered = flag_of(*body, "ticket_delivered");
      }
      if (const auto seconds = number_of(body->if_contains("access_lifetime_s"))) {
        config.access_lifetime = std::chrono::seconds(static_cast<long>(*seconds));
      }
      if (const json::value* limit = body->if_contains("monthly_limit")) {
        // A number sets the limit and null removes it, while leaving the key out changes nothing.
        config.monthly_limit =
            limit->is_number() ? std::optional<int>(limit->to_number<int>()) : std::nullopt;
      }
      if (const auto count = number_of(body->if_contains("min_trades"))) {
        config.min_trades = static_cast<int>(*count);
      }
      if (const auto count = number_of(body->if_contains("min_reviewed"))) {
        config.min_reviewed = static_cast<int>(*count);
      }
      configure(config);
      return json_answer(200, json::object{{"ok", true}});
    }
    if (path == "/test/verify") {
      if (!verify_email(text_of(*body, "email"))) return error_answer(404, "no such account");
      return json_answer(200, json::object{{"ok", true}});
    }
    if (path == "/test/expire") {
      expire_access_tokens();
      return json_answer(200, json::object{{"ok", true}});
    }
    if (path == "/test/manifest") {
      publish_update(text_of(*body, "version"), text_of(*body, "installer"));
      return json_answer(200, json::object{{"ok", true}});
    }
    if (path == "/test/reset") {
      reset();
      return json_answer(200, json::object{{"ok", true}});
    }
    return error_answer(404, "no such control");
  }

  // Held until the answer is ready, which the State methods need. A scripted delay is only noted
  // in the reply and waited by the server after this returns, so it does not block other requests
  // here.
  std::lock_guard lock(state_->mutex);
  // Recorded before the overrides are looked up, so requests that are dropped or given a scripted
  // answer are listed as well.
  state_->seen.push_back(request);
  const auto scripted = std::find_if(state_->overrides.begin(), state_->overrides.end(),
                                     [&](const Override& o) { return o.path == path; });
  if (scripted != state_->overrides.end()) {
    HttpAnswer reply;
    reply.status = scripted->status;
    reply.body = scripted->body;
    reply.drop = scripted->drop;
    reply.delay = scripted->delay;
    // The reply is filled before this line because erase() ends the entry's life. With times = 2
    // the first request lowers it to 1 and the second to 0, which removes it; 0 or less is not
    // counted down.
    if (scripted->times > 0 && --scripted->times == 0) state_->overrides.erase(scripted);
    return reply;
  }
  // Reached only without an override, so a scripted answer to a login, for example, opens no
  // session and leaves the accounts as they were.
  return state_->service(request, path);
}

}  // namespace kavrel::testing
