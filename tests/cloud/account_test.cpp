// The cloud account against a local test cloud over TLS.
//   Sign-in and registration: the refusal texts by status, the lost connection, the registration
//     that waits for its e-mail, the payload as the routes build it, the status after sign-in.
//   E-mails: the resend and reset answers and their failure texts.
//   Session file: sealed on disk for the user only, read back after a restart, a changed file or
//     another key giving the empty session, deleted by sign-out even without the service.
//   Refresh: the expired access token, the refused refresh, the kept account cache, the lock held
//     through the request, a service that keeps refusing fresh tokens.
//   Status: the offline and the refused-update warnings; a sign-out during the request.
//   Devices and revoke: signed out, signed in, the route's 502.
//   Device identifier: kept or replaced by its file's content.
#include "cloud/account.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../api/fake_exchange.h"
#include "../support/local_servers.h"
#include "../support/temp_folder.h"
#include "api/account_routes.h"
#include "api/frame.h"
#include "api/routes.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"

namespace kavrel::cloud {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;
using testing::HttpAnswer;
using testing::HttpRequestSeen;
using testing::LocalHttpServer;
using testing::read_text;
using testing::TempFolder;
using testing::Transport;
using testing::write_text;

// The answer to sign-in. The answer to a refresh differs from it in both tokens and in expires_in,
// 900 against 1800, so an assertion can tell which of them a session came from.
constexpr std::string_view kSession =
    R"({"access_token":"access-1","refresh_token":"refresh-1","user":{"email":"trader@example.com","name":"Иван"},"expires_in":900})";
constexpr std::string_view kRefreshed =
    R"({"access_token":"access-2","refresh_token":"refresh-2","user":{"email":"trader@example.com","name":"Иван"},"expires_in":1800})";
// Its user has a plan but no name, while the user in the session has a name but no plan. The user
// shown in a status therefore reveals whether it came from the service just now or from the stored
// session.
constexpr std::string_view kAccount =
    R"({"user":{"email":"trader@example.com","plan":"pro"},"tenant":"t-1","usage":{"analyses":3},"monthly_limit":50})";

// 2023-11-14T22:13:20.25Z
const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1700000000250));

// Gives text that keeps the order of the keys, so comparing two results checks the order as well
// as the values.
std::string compact(const value& json) { return json::write(json, json::kCompact); }

// Header names are compared without regard to case, values are returned unchanged. No value means
// the header was absent, which is different from an empty header.
std::optional<std::string> header_of(const HttpRequestSeen& request, std::string_view name) {
  for (const auto& [key, text] : request.headers) {
    // The sizes are compared first because std::equal reads as many characters from the second
    // text as the first one has and would run past the end of a shorter name. The lambda takes
    // unsigned char because std::tolower is undefined for negative values.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return text;
    }
  }
  return std::nullopt;
}

// The account service: one scripted answer per "METHOD /path", 404 for anything else.
class TestCloud {
 public:
  using Route = std::function<HttpAnswer(const HttpRequestSeen&)>;

  // The handler captures this and runs on the server's threads, so the mutex and the routes must
  // be constructed before the server, as the member order ensures.
  TestCloud()
      : server_(Transport::tls,
                [this](const HttpRequestSeen& request) { return answer(request); }) {}

  // Replaces an earlier handler for the same route. Tests use this to change the behaviour of the
  // service while it is running, hence the lock.
  void on(const std::string& route, Route handler) {
    std::lock_guard lock(mutex_);
    routes_[route] = std::move(handler);
  }
  void on(const std::string& route, int status, std::string body) {
    // The body is captured by value because the handler is stored and runs after this call has
    // returned.
    on(route, [status, body](const HttpRequestSeen&) {
      return HttpAnswer{.status = status, .body = body};
    });
  }
  // Scripts a connection that ends without an answer, so the client meets a lost connection and
  // not an error status.
  void drop(const std::string& route) {
    on(route, [](const HttpRequestSeen&) {
      HttpAnswer answer;
      answer.drop = true;
      return answer;
    });
  }

  std::string url() const { return server_.url(); }
  std::vector<HttpRequestSeen> requests() const { return server_.requests(); }
  // "METHOD /path" of every request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> calls;
    for (const auto& request : server_.requests())
      calls.push_back(request.method + " " + request.target);
    return calls;
  }
  // Searches from the newest request back, so a route called several times gives its latest call.
  // If there is none, the test is marked as failed and an empty request returned, which lets the
  // remaining checks run.
  HttpRequestSeen last(const std::string& route) const {
    const auto seen = server_.requests();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->method + " " + it->target == route) return *it;
    }
    ADD_FAILURE() << "no request " << route;
    return {};
  }

 private:
  HttpAnswer answer(const HttpRequestSeen& request) {
    Route route;
    {
      std::lock_guard lock(mutex_);
      const auto found = routes_.find(request.method + " " + request.target);
      if (found == routes_.end())
        return HttpAnswer{.status = 404, .body = R"({"error":"not found"})"};
      // The handler is copied so that it can run after the lock is released. A handler may take
      // long or call back into the account, and other requests and calls of on() must not wait for
      // it; on() may even replace the route meanwhile.
      route = found->second;
    }
    return route(request);
  }

  std::mutex mutex_;
  std::map<std::string, Route> routes_;  // guarded by mutex_
  LocalHttpServer server_;               // last: its threads call answer() until it is gone
};

// Each test has its own configuration folder and its own cloud. Accounts made within one test
// share both, so making a second account stands for a restart of the program: it knows only what
// the first one left on disk.
class Account : public ::testing::Test {
 protected:
  // Scripts a service where everything succeeds. A test then replaces just the routes it wants to
  // behave differently.
  void SetUp() override {
    cloud_.on("POST /v1/auth/login", 200, std::string(kSession));
    cloud_.on("POST /v1/auth/register", 200, std::string(kSession));
    cloud_.on("POST /v1/auth/refresh", 200, std::string(kRefreshed));
    cloud_.on("POST /v1/auth/logout", 200, "{}");
    cloud_.on("GET /v1/account/me", 200, std::string(kAccount));
  }

  // Without an argument the account talks to the test cloud; the offline tests pass an unreachable
  // address. The callback refers to the fixture, so the account must not outlive it.
  std::unique_ptr<CloudAccount> make_account(std::optional<std::string> base_url = std::nullopt) {
    AccountOptions options;
    options.config_dir = config_.path();
    options.base_url = base_url.value_or(cloud_.url());
    options.device_name = "TRADER-PC";
    options.on_sign_in_or_out = [this] { ++sign_ins_and_outs_; };
    // A fixed clock makes the time stored in the account cache predictable.
    options.now = [] { return kNow; };
    return std::make_unique<CloudAccount>(std::move(options));
  }

  // Signs in (and fetches the account data once, so the session has its `account_cache`).
  std::unique_ptr<CloudAccount> signed_in() {
    auto account = make_account();
    // The third argument selects registration instead of sign-in, the fourth is the name, and the
    // last two are the consents.
    account->login("trader@example.com", "secret-password", false, "", true, true);
    return account;
  }

  // The sealed session and its key are separate files in the same folder. Tests change or remove
  // either one to see how the next account copes.
  fs::path session_file() const { return config_ / ".cloud_session.dpapi"; }
  fs::path key_file() const { return config_ / ".cloud_session.key"; }

  // Declared before the cloud, so it is in place before the server starts and is destroyed after
  // the server has stopped.
  testing::TrustTestAuthority trust_;
  TempFolder config_;
  TestCloud cloud_;
  // Atomic, so the count stays right if the callback comes from another thread.
  std::atomic<int> sign_ins_and_outs_{0};
};

// The Refusal text of the call; a failure of the test when it ends otherwise.
template <typename Call>
std::string refusal_of(Call&& call) {
  // Handlers are tried in order, so the specific one stands before the general one. The other
  // outcomes return texts that match no expected refusal, and the failed comparison then prints
  // what really happened.
  try {
    call();
  } catch (const Refusal& refusal) {
    return refusal.what();
  } catch (const std::exception& other) {
    return std::string("not a refusal: ") + other.what();
  }
  return "no error";
}

// The mask keeps the nine permission bits, so the result can be compared exactly with a constant.
fs::perms permissions(const fs::path& file) {
  return fs::status(file).permissions() & fs::perms::all;
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// ---- Sign-in and registration ----

TEST_F(Account, RefusedSignInOrRegistrationFailsWithTheTextOfItsStatusAndStoresNothing) {
  struct Case {
    std::string_view name;
    bool register_account;
    int status;
    std::string body;
    std::string message;
  };
  // 401, 403, 409 and 429 have fixed texts whatever the body says. For other statuses the error
  // text of the service is shown if it has one: 500 with "x" gives "x", while an empty text or a
  // body that is not JSON gives the general refusal.
  const Case cases[] = {
      {"wrong password", false, 401, R"({"error":"bad credentials"})", "Неверный email или пароль"},
      {"unconfirmed e-mail", false, 403, "", "Сначала подтвердите почту по ссылке из письма"},
      {"taken e-mail, whatever the body", true, 409, R"({"error":"duplicate"})",
       "Аккаунт с таким email уже существует"},
      {"too many attempts", true, 429, "", "Слишком много попыток. Повторите через минуту"},
      {"other status with an error text", false, 500, R"({"error":"x"})", "x"},
      {"other status, body not JSON", true, 502, "<html>bad gateway</html>",
       "Сервер отклонил запрос"},
      {"other status, empty error text", false, 400, R"({"error":""})", "Сервер отклонил запрос"},
  };
  // One account serves all the cases, so anything a refused attempt left in it would show up in a
  // later one.
  auto account = make_account();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.on(c.register_account ? "POST /v1/auth/register" : "POST /v1/auth/login", c.status,
              c.body);
    EXPECT_EQ(
        refusal_of([&] { account->login("a@b.c", "pw", c.register_account, "", true, true); }),
        c.message);
    EXPECT_TRUE(account->session().empty());
    EXPECT_FALSE(fs::exists(session_file()));
  }
  // The callback reports completed sign-ins only; a refused attempt changes nothing that others
  // would have to react to.
  EXPECT_EQ(sign_ins_and_outs_, 0);
}

TEST_F(Account, SignInWithoutTheServiceFailsWithTheConnectionText) {
  // Both calls must give the same text, since the missing connection has nothing to do with which
  // of them was made.
  for (const bool register_account : {false, true}) {
    auto account = make_account(testing::unreachable_url("https"));
    EXPECT_EQ(refusal_of([&] { account->login("a@b.c", "pw", register_account, "", true, true); }),
              "Нет связи с сервером аккаунтов");
    EXPECT_TRUE(account->session().empty());
  }
}

TEST_F(Account, RegistrationAwaitingItsEmailAnswersSoAndStoresNothing) {
  cloud_.on(
      "POST /v1/auth/register", 200,
      R"({"status":"verification_required","email":"a@b.c","email_sent":true,"message":"Письмо отправлено","user_id":7})");
  auto account = make_account();
  // A status of 200 alone does not make a session: this answer has no tokens. It is turned into a
  // reply of its own, in which the status becomes a flag and user_id is left out.
  const object answer = account->login("a@b.c", "pw", true, "Пётр", true, true);
  EXPECT_EQ(
      compact(answer),
      R"({"authenticated":false,"verification_required":true,"email":"a@b.c","email_sent":true,"message":"Письмо отправлено"})");
  EXPECT_TRUE(account->session().empty());
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(sign_ins_and_outs_, 0);
  // The account data is not requested, because there is no token to request it with.
  EXPECT_EQ(cloud_.calls(), std::vector<std::string>{"POST /v1/auth/register"});
}

TEST_F(Account, SignInStoresTheAnswerAndAnswersTheFreshStatus) {
  auto account = make_account();
  const object status =
      account->login("trader@example.com", "secret-password", false, "", true, true);

  // The user with the plan comes from the account data and replaces the one in the sign-in answer,
  // while expires_in is still the 900 of the sign-in. The device identifier is generated, so it is
  // read from the account.
  EXPECT_EQ(
      compact(status),
      R"({"authenticated":true,"device_uid":")" + account->device_uid() +
          R"(","user":{"email":"trader@example.com","plan":"pro"},"expires_in":900,"tenant":"t-1","usage":{"analyses":3},"monthly_limit":50})");
  EXPECT_EQ(sign_ins_and_outs_, 1);
  // Sign-in is two requests: the first brings the token, the second uses it to fetch the account
  // data.
  EXPECT_EQ(cloud_.calls(),
            (std::vector<std::string>{"POST /v1/auth/login", "GET /v1/account/me"}));
  // The sign-in request carries no token, since none exists yet.
  EXPECT_EQ(header_of(cloud_.last("POST /v1/auth/login"), "Authorization"), std::nullopt);
  EXPECT_EQ(header_of(cloud_.last("GET /v1/account/me"), "Authorization"), "Bearer access-1");

  object expected = json::try_parse(kSession)->as_object();
  object cache = json::try_parse(kAccount)->as_object();
  // The clock of 1700000000250 milliseconds is stored as seconds with a fraction. A quarter is
  // exact in binary, so the text comparison below is not upset by rounding.
  cache["verified_at"] = 1700000000.25;
  // The stored session is the answer of the service as it came, with the account data added as its
  // last key.
  expected["account_cache"] = cache;
  EXPECT_EQ(compact(account->session()), compact(expected));
}

// The payload keys in their order, with the consents true only for JSON true and the name empty
// when the body has none; the route's refusal comes back as 400 with its text.
TEST_F(Account, TheRoutesSendTheSignInPayloadInItsOrder) {
  // The expected payload is split around the device identifier, which is generated and known only
  // at run time.
  struct Case {
    std::string_view name;
    std::string target;
    std::string body;
    std::string service_route;
    std::string after_uid;   // the payload after "device_uid"
    std::string before_uid;  // and before it
  };
  // The second body gives its keys in another order and the consents as the text "true" and the
  // number 1. The payload must still have the fixed order, and both consents become false because
  // neither is the JSON value true.
  const Case cases[] = {
      {"sign-in, consents given", "/api/account/login",
       R"({"email":"a@b.c","password":"pw","accepted_offer":true,"accepted_privacy":true})",
       "POST /v1/auth/login",
       R"("device_name":"TRADER-PC","accepted_offer":true,"accepted_privacy":true})",
       R"({"email":"a@b.c","password":"pw","name":"",)"},
      {"registration, consents not JSON true", "/api/account/register",
       R"({"accepted_privacy":"true","name":"Пётр","password":"pw","email":"a@b.c","accepted_offer":1})",
       "POST /v1/auth/register",
       R"("device_name":"TRADER-PC","accepted_offer":false,"accepted_privacy":false})",
       R"({"email":"a@b.c","password":"pw","name":"Пётр",)"},
  };
  auto account = make_account();
  api::Services services;
  services.account = account.get();
  api::Router router;
  router.token = "local-token";
  api::add_account_routes(router, services);
  // The cookie carries the same token as the router, so the request gets past the local session
  // check and reaches the route.
  const api::Headers cookie = {{"Cookie", "kvr_session=local-token"}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::testing::FakeExchange exchange("POST", c.target, cookie, c.body);
    api::handle_request(exchange, router);
    EXPECT_EQ(exchange.status(), 200);
    const HttpRequestSeen sent = cloud_.last(c.service_route);
    // The raw body is compared, not parsed JSON, because the order of the keys is part of what is
    // tested.
    EXPECT_EQ(sent.body,
              c.before_uid + R"("device_uid":")" + account->device_uid() + R"(",)" + c.after_uid);
    EXPECT_EQ(header_of(sent, "Content-Type"), "application/json");
    EXPECT_EQ(header_of(sent, "User-Agent"), "KavrelStudio/3.2.8");
    EXPECT_EQ(json::try_parse(exchange.answer_body())->as_object().at("authenticated"),
              value(true));
  }

  // Replaces the successful answer for the last part. The local route turns the 401 of the service
  // into a 400 with the refusal text.
  cloud_.on("POST /v1/auth/login", 401, "");
  api::testing::FakeExchange refused("POST", "/api/account/login", cookie, R"({"email":"a@b.c"})");
  api::handle_request(refused, router);
  EXPECT_EQ(refused.status(), 400);
  // The local API writes a space after the colon, unlike the compact bodies sent to the service.
  EXPECT_EQ(refused.answer_body(), R"({"error": "Неверный email или пароль"})");
}

// ---- E-mails ----

TEST_F(Account, EmailCallsAnswerTheServiceOrFailWithTheirText) {
  struct Case {
    std::string_view name;
    std::string route;
    std::function<value(CloudAccount&)> call;
    std::string failure;
  };
  // Both calls take an address, send it as the only key and hand back the answer of the service;
  // they differ in route and failure text.
  const Case cases[] = {
      {"resend", "POST /v1/auth/resend-verification",
       [](CloudAccount& account) { return account.resend_verification("a@b.c"); },
       "Не удалось повторно отправить письмо"},
      {"password reset", "POST /v1/auth/request-password-reset",
       [](CloudAccount& account) { return account.request_password_reset("a@b.c"); },
       "Не удалось отправить письмо для восстановления"},
  };
  auto account = make_account();
  auto offline = make_account(testing::unreachable_url("https"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.on(c.route, 200, R"({"email_sent":true,"message":"Отправлено"})");
    EXPECT_EQ(compact(c.call(*account)), R"({"email_sent":true,"message":"Отправлено"})");
    EXPECT_EQ(cloud_.last(c.route).body, R"({"email":"a@b.c"})");
    // Unlike sign-in, these calls have one text for every failure: 429 gets no text of its own,
    // and the "x" from the service is not shown.
    for (const int status : {400, 429, 500}) {
      cloud_.on(c.route, status, R"({"error":"x"})");
      EXPECT_EQ(refusal_of([&] { c.call(*account); }), c.failure) << status;
    }
    // A missing connection gives the same text as a refusal here, not the connection text of the
    // sign-in.
    EXPECT_EQ(refusal_of([&] { c.call(*offline); }), c.failure);
  }
}

// ---- Session file ----

TEST_F(Account, TheSessionFileIsSealedForTheUserAndReadBackAfterARestart) {
  // The account is a temporary and is gone after this line, so everything below depends on what it
  // wrote to disk.
  const object session = signed_in()->session();
  ASSERT_TRUE(fs::exists(session_file()));

  const std::string bytes = read_text(session_file());
  // The list includes a key name and the tenant from the account cache, which shows that the whole
  // document is sealed and not just the tokens.
  for (const std::string_view secret :
       {"access-1", "refresh-1", "trader@example.com", "access_token", "t-1"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(permissions(session_file()), kOwnerOnly);
  EXPECT_EQ(permissions(key_file()), kOwnerOnly);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  // The temporary file must not remain after saving, as it would be a second copy of the session.
  EXPECT_FALSE(fs::exists(config_ / ".cloud_session.tmp"));

  // With an unreachable service the session can only come from the file.
  auto restarted = make_account(testing::unreachable_url("https"));
  EXPECT_EQ(compact(restarted->session()), compact(session));
  EXPECT_EQ(restarted->access_token(), "access-1");
}

TEST_F(Account, ASessionFileThatDoesNotOpenGivesTheEmptySession) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& session, const fs::path& key)> spoil;
  };
  // Changes one bit of one byte, so the file keeps its length and the damage has to be found from
  // the content. The function argument turns the file size into the position to change.
  const auto flip = [](const fs::path& file, std::function<std::size_t(std::size_t)> at) {
    std::string bytes = read_text(file);
    bytes[at(bytes.size())] ^= 0x01;
    write_text(file, bytes);
  };
  // The positions follow the layout of the file: the header at the start, then the nonce, the
  // ciphertext in the middle and the tag at the end. The replacement key has the right length of
  // 32 bytes, so it is not its size that gives it away.
  const Case cases[] = {
      {"a ciphertext byte changed",
       [&](const fs::path& s, const fs::path&) { flip(s, [](std::size_t n) { return n / 2; }); }},
      {"a tag byte changed",
       [&](const fs::path& s, const fs::path&) { flip(s, [](std::size_t n) { return n - 1; }); }},
      {"a nonce byte changed",
       [&](const fs::path& s, const fs::path&) { flip(s, [](std::size_t) { return 7; }); }},
      {"the header changed",
       [&](const fs::path& s, const fs::path&) { flip(s, [](std::size_t) { return 0; }); }},
      {"cut short",
       [](const fs::path& s, const fs::path&) { write_text(s, read_text(s).substr(0, 20)); }},
      {"plain JSON instead",
       [](const fs::path& s, const fs::path&) { write_text(s, std::string(kSession)); }},
      {"another key",
       [](const fs::path&, const fs::path& k) { write_text(k, std::string(32, 'k')); }},
      {"the key missing", [](const fs::path&, const fs::path& k) { fs::remove(k); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs in anew for each case, because the previous one left a spoiled session or key behind.
    signed_in();
    c.spoil(session_file(), key_file());
    auto restarted = make_account();
    // A file that cannot be opened is not an error for the user. The account starts signed out and
    // can sign in again.
    EXPECT_TRUE(restarted->session().empty());
    EXPECT_EQ(compact(restarted->account_status(true)),
              R"({"authenticated":false,"device_uid":")" + restarted->device_uid() + R"("})");
  }
}

TEST_F(Account, SignOutWithoutTheServiceStillDeletesTheSession) {
  signed_in();
  // Signing in has already been counted once; from here on only the sign-out is to count.
  sign_ins_and_outs_ = 0;
  auto offline = make_account(testing::unreachable_url("https"));
  // Makes sure the second account has loaded the session, since otherwise there would be nothing
  // to sign out from.
  ASSERT_FALSE(offline->session().empty());
  offline->logout();
  EXPECT_TRUE(offline->session().empty());
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(sign_ins_and_outs_, 1);
  // An account made afterwards finds nothing either, so the sign-out also holds after a restart.
  EXPECT_TRUE(make_account()->session().empty());
}

TEST_F(Account, SignOutRouteEndsTheSessionAtTheServiceAndAnswersOk) {
  auto account = signed_in();
  // The service refuses the sign-out, yet the local session must go and the route must still
  // answer ok.
  cloud_.on("POST /v1/auth/logout", 500, R"({"error":"x"})");
  api::Services services;
  services.account = account.get();
  api::Router router;
  router.token = "local-token";
  api::add_account_routes(router, services);
  api::testing::FakeExchange exchange("POST", "/api/account/logout",
                                      {{"Cookie", "kvr_session=local-token"}});
  api::handle_request(exchange, router);
  EXPECT_EQ(exchange.status(), 200);
  EXPECT_EQ(exchange.answer_body(), R"({"ok": true})");
  // The refresh token is sent to the service, so it has to be taken from the session before the
  // session is deleted.
  EXPECT_EQ(cloud_.last("POST /v1/auth/logout").body, R"({"refresh_token":"refresh-1"})");
  EXPECT_TRUE(account->session().empty());
  EXPECT_FALSE(fs::exists(session_file()));
}

// ---- Refresh ----

TEST_F(Account, AnExpiredAccessTokenIsRefreshedOnceAndTheFreshStatusAnswered) {
  auto account = signed_in();
  // Answers by token: the old one is refused as expired, the refreshed one is accepted. The answer
  // has no user and no monthly_limit, to show where the status takes missing values from.
  cloud_.on("GET /v1/account/me", [](const HttpRequestSeen& request) {
    if (header_of(request, "Authorization") == "Bearer access-2") {
      return HttpAnswer{.body = R"({"tenant":"t-2","usage":{"analyses":4}})"};
    }
    return HttpAnswer{.status = 401, .body = R"({"error":"expired"})"};
  });
  // Remembers how many requests the sign-in made, so that only the later ones are compared.
  const std::size_t before = cloud_.calls().size();

  const object status = account->account_status(true);
  // The status is put together from three sources: tenant t-2 and 4 analyses from the new answer,
  // monthly_limit 50 from the earlier account cache, and the user and expires_in 1800 from the
  // refreshed session.
  EXPECT_EQ(
      compact(status),
      R"({"authenticated":true,"device_uid":")" + account->device_uid() +
          R"(","user":{"email":"trader@example.com","name":"Иван"},"expires_in":1800,"tenant":"t-2","usage":{"analyses":4},"monthly_limit":50})");
  // Kept in a variable because calls() returns a new vector each time, and both iterators below
  // must belong to the same one.
  const auto calls = cloud_.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"GET /v1/account/me", "POST /v1/auth/refresh",
                                      "GET /v1/account/me"}));
  EXPECT_EQ(cloud_.last("POST /v1/auth/refresh").body, R"({"refresh_token":"refresh-1"})");
  EXPECT_EQ(account->access_token(), "access-2");
  // A second account reads the new token from disk, so the refresh was saved and not just kept in
  // memory.
  EXPECT_EQ(make_account()->access_token(), "access-2");
}

TEST_F(Account, ARefreshKeepsTheAccountCache) {
  auto account = signed_in();
  const value cache = account->session().at("account_cache");
  // Dropped only now, after the sign-in has filled the cache that the status falls back on.
  cloud_.drop("GET /v1/account/me");

  ASSERT_TRUE(account->refresh());
  const object session = account->session();
  EXPECT_EQ(session.at("access_token"), value("access-2"));
  // The refresh answer has no account_cache, so storing it as it came would lose the cache. It has
  // to be carried over from the old session.
  EXPECT_EQ(compact(session.at("account_cache")), compact(cache));
  // Tenant and usage stay visible, also when the service cannot be asked.
  const object status = account->account_status(true);
  EXPECT_EQ(status.at("tenant"), value("t-1"));
  EXPECT_EQ(compact(status.at("usage")), R"({"analyses":3})");
  EXPECT_EQ(status.at("warning"),
            value("Нет связи с сервером; локальный журнал продолжает работать"));
}

TEST_F(Account, ARefusedRefreshSignsOutAfterTheStatusOfThatCall) {
  struct Case {
    std::string_view name;
    int refresh_status;  // 0: the connection drops
    bool signs_out;
  };
  // With 400, 401 and 403 the service rejects the refresh token, so the session is of no more use.
  // A 500 or a lost connection says nothing about the token, and the session stays for a later
  // attempt.
  const Case cases[] = {
      {"400", 400, true},
      {"401", 401, true},
      {"403", 403, true},
      {"500 keeps the session", 500, false},
      {"no answer keeps the session", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The routes keep the script of the previous case, so both are set back before the next
    // sign-in.
    cloud_.on("GET /v1/account/me", 200, std::string(kAccount));
    cloud_.on("POST /v1/auth/refresh", 200, std::string(kRefreshed));
    auto account = signed_in();
    cloud_.on("GET /v1/account/me", 401, "");
    if (c.refresh_status == 0) {
      cloud_.drop("POST /v1/auth/refresh");
    } else {
      cloud_.on("POST /v1/auth/refresh", c.refresh_status, R"({"error":"invalid"})");
    }

    // This status is still built from the session the call began with: signed in, with the cached
    // tenant and a warning. If the refresh was refused, only the next call shows the account as
    // signed out.
    const object status = account->account_status(true);
    EXPECT_EQ(status.at("authenticated"), value(true));
    EXPECT_EQ(status.at("tenant"), value("t-1"));
    EXPECT_EQ(status.at("warning"), value("Не удалось обновить данные аккаунта"));

    EXPECT_EQ(account->session().empty(), c.signs_out);
    EXPECT_EQ(fs::exists(session_file()), !c.signs_out);
    const object next = account->account_status(true);
    EXPECT_EQ(next.at("authenticated"), value(!c.signs_out));
  }
}

TEST_F(Account, AServiceThatKeepsRefusingFreshTokensEndsInTheWarning) {
  auto account = signed_in();
  // Refreshing still succeeds here, but the token it brings is refused as well. Without a limit,
  // refresh and retry would go on forever.
  cloud_.on("GET /v1/account/me", 401, "");
  const std::size_t before = cloud_.requests().size();
  const object status = account->account_status(true);
  EXPECT_EQ(status.at("warning"), value("Не удалось обновить данные аккаунта"));
  const auto calls = cloud_.calls();
  const auto refreshes = std::count(calls.begin() + before, calls.end(), "POST /v1/auth/refresh");
  // Only the bounds are fixed: at least one refresh must be tried, and the attempts must end. The
  // exact number is left to the implementation.
  EXPECT_GE(refreshes, 1);
  EXPECT_LE(refreshes, 5);
}

// A refresh holds the session lock through its request: a token read meanwhile waits for the
// new one instead of handing out the token being replaced.
TEST_F(Account, ATokenReadDuringARefreshWaitsForTheNewSession) {
  auto account = signed_in();
  std::promise<void> arrived;
  std::shared_future<void> arrived_future = arrived.get_future().share();
  std::once_flag once;
  cloud_.on("POST /v1/auth/refresh", [&](const HttpRequestSeen&) {
    // The handler could run more than once, and setting a promise a second time throws, so only
    // the first request sets it.
    std::call_once(once, [&] { arrived.set_value(); });
    // The delay keeps the refresh open for 300 milliseconds, which gives the token read below time
    // to happen in the middle of it.
    return HttpAnswer{.body = std::string(kRefreshed), .delay = std::chrono::milliseconds(300)};
  });
  auto refreshed = std::async(std::launch::async, [&] { return account->refresh(); });
  // Waits until the service has received the request. From then on the refresh is surely under
  // way, and reading the token earlier could return the old one quite correctly.
  arrived_future.wait();
  // Getting access-1 here would mean that the read did not wait for the lock.
  EXPECT_EQ(account->access_token(), "access-2");
  EXPECT_TRUE(refreshed.get());
}

// ---- Status ----

TEST_F(Account, StatusFromTheStoredSessionCarriesTheWarningOfWhatWentWrong) {
  // The account is dropped at once; only its session file matters, and the accounts below start
  // from it.
  signed_in();
  struct Case {
    std::string_view name;
    std::function<void()> break_service;
    std::string warning;
  };
  // A refusal and a missing answer get different warnings, so the user can tell a fault of the
  // service from a lost connection.
  const Case cases[] = {
      {"the service refuses", [&] { cloud_.on("GET /v1/account/me", 500, R"({"error":"x"})"); },
       "Не удалось обновить данные аккаунта"},
      {"no answer", [&] { cloud_.drop("GET /v1/account/me"); },
       "Нет связи с сервером; локальный журнал продолжает работать"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_service();
    auto account = make_account();
    // The user is the one from the stored session, with a name and no plan, while tenant, usage
    // and limit come from the account cache. The warning is the last key.
    EXPECT_EQ(
        compact(account->account_status(true)),
        R"({"authenticated":true,"device_uid":")" + account->device_uid() +
            R"(","user":{"email":"trader@example.com","name":"Иван"},"expires_in":900,"tenant":"t-1","usage":{"analyses":3},"monthly_limit":50,"warning":")" +
            c.warning + R"("})");
  }
  auto offline = make_account(testing::unreachable_url("https"));
  EXPECT_EQ(offline->account_status(true).at("warning"),
            value("Нет связи с сервером; локальный журнал продолжает работать"));
  // With false the service is not asked, so there is no failure to warn about even though it
  // cannot be reached.
  const object local = offline->account_status(false);
  EXPECT_EQ(local.if_contains("warning"), nullptr);
  EXPECT_EQ(local.at("authenticated"), value(true));
}

TEST_F(Account, ASignOutDuringTheStatusRequestIsNotUndoneByTheAccountData) {
  auto account = signed_in();
  // The handler empties the session on a server thread while account_status waits for the answer.
  // The status request must therefore not hold the session lock, unlike a refresh, or the two
  // would wait for each other.
  cloud_.on("GET /v1/account/me", [&](const HttpRequestSeen&) {
    account->save_session({});
    return HttpAnswer{.body = std::string(kAccount)};
  });
  account->account_status(true);
  // The account data arrives after the sign-out. Adding it to the old session and saving that
  // would bring the deleted tokens back.
  EXPECT_TRUE(account->session().empty());
  EXPECT_FALSE(fs::exists(session_file()));
}

// ---- Devices ----

TEST_F(Account, DevicesAndRevokeWhileSignedOut) {
  // Listing gives an empty list, so the page can be shown to a signed-out user, whereas revoking
  // is refused with a text. Neither sends a request.
  auto account = make_account();
  EXPECT_EQ(compact(account->devices()), R"({"devices":[]})");
  EXPECT_EQ(refusal_of([&] { account->revoke_device("d-2"); }), "Сначала войдите в аккаунт");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(Account, DevicesAndRevokeWhileSignedIn) {
  auto account = signed_in();
  constexpr std::string_view kDevices =
      R"({"devices":[{"id":"d-1","name":"TRADER-PC","current":true,"last_seen_at":"2024-01-02T03:04:05Z"}]})";
  cloud_.on("GET /v1/account/devices", 200, std::string(kDevices));
  cloud_.on("POST /v1/account/devices/revoke", 200, R"({"ok":true})");

  api::Services services;
  services.account = account.get();
  api::Router router;
  router.token = "local-token";
  api::add_account_routes(router, services);
  const api::Headers cookie = {{"Cookie", "kvr_session=local-token"}};

  api::testing::FakeExchange list("GET", "/api/account/devices", cookie);
  api::handle_request(list, router);
  EXPECT_EQ(list.status(), 200);
  // The answer is parsed and written again in compact form, because the local API uses other
  // spacing than the service.
  EXPECT_EQ(compact(*json::try_parse(list.answer_body())), kDevices);
  EXPECT_EQ(header_of(cloud_.last("GET /v1/account/devices"), "Authorization"), "Bearer access-1");

  api::testing::FakeExchange revoke("POST", "/api/account/devices/revoke", cookie,
                                    R"({"device_id":"d-2"})");
  api::handle_request(revoke, router);
  EXPECT_EQ(revoke.status(), 200);
  EXPECT_EQ(revoke.answer_body(), R"({"ok": true})");
  // Revoking passes on the identifier from the local request and authenticates with the access
  // token of the session.
  const HttpRequestSeen sent = cloud_.last("POST /v1/account/devices/revoke");
  EXPECT_EQ(sent.body, R"({"device_id":"d-2"})");
  EXPECT_EQ(header_of(sent, "Authorization"), "Bearer access-1");

  // Both kinds of failure give the same 502 and text: for the local caller it is the service
  // behind the route that failed.
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "no answer" : "refused");
    if (drop) {
      cloud_.drop("GET /v1/account/devices");
    } else {
      cloud_.on("GET /v1/account/devices", 500, R"({"error":"x"})");
    }
    api::testing::FakeExchange failed("GET", "/api/account/devices", cookie);
    api::handle_request(failed, router);
    EXPECT_EQ(failed.status(), 502);
    EXPECT_EQ(failed.answer_body(), R"({"error": "Не удалось загрузить устройства"})");
  }
}

// ---- Device identifier ----

TEST_F(Account, TheDeviceIdentifierIsKeptOnlyWhenItsFileHoldsOne) {
  constexpr std::string_view kValid = "0f8c3a52-6d1e-4b7a-9c2d-5e4f3a2b1c0d";
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // nothing: no file
    bool kept;
  };
  // Accepted are 36 characters, each a lowercase hexadecimal digit or a dash, after white space at
  // the ends is removed. Where the dashes stand is not checked, so 36 dashes pass, while 35 or 37
  // characters, an uppercase letter or a "g" do not.
  const Case cases[] = {
      {"valid", std::string(kValid), true},
      {"valid within white space", "  " + std::string(kValid) + "\r\n", true},
      {"36 dashes", std::string(36, '-'), true},
      {"uppercase", "0F8C3A52-6D1E-4B7A-9C2D-5E4F3A2B1C0D", false},
      {"too short", std::string(kValid.substr(1)), false},
      {"too long", std::string(kValid) + "0", false},
      {"not hex", "0f8c3a52-6d1e-4b7a-9c2d-5e4f3a2b1c0g", false},
      {"empty", "", false},
      {"no file", std::nullopt, false},
  };
  // A new identifier is held to a stricter form than a stored one: a random UUID has the version
  // digit 4 and one of 8, 9, a or b at the start of the fourth group.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const fs::path file = config_ / ".device_id";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case has left an identifier in the file, which the case without a file must not
    // find.
    fs::remove(file);
    if (c.content) write_text(file, *c.content);
    const std::string uid = make_account()->device_uid();
    if (c.kept) {
      EXPECT_EQ(uid, std::string(text::trim(*c.content)));
    } else {
      EXPECT_TRUE(std::regex_match(uid, uuid4)) << uid;
      // The new identifier replaces the unusable content completely, with no line end added.
      EXPECT_EQ(read_text(file), uid);
    }
    // A second account must report the same identifier, whether it was kept or newly made;
    // otherwise each start would look like another device to the service.
    EXPECT_EQ(make_account()->device_uid(), uid);
  }
}

}  // namespace
}  // namespace kavrel::cloud
