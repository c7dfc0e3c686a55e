// Covered: the ticket payload with and without the diagnostic report, the signed-out refusal that
// sends nothing, the service's refusals and a missing connection as the trader's texts, and the
// support route over a real account session.
#include "cloud/support.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "../api/fake_exchange.h"
#include "../support/temp_folder.h"
#include "api/cloud_routes.h"
#include "app/error_log.h"
#include "app/paths.h"
#include "cloud/account.h"
#include "common/errors.h"
#include "fake_tokens.h"
#include "local_servers.h"

namespace kavrel::cloud {
namespace {

using boost::json::object;
using boost::json::parse;
using kavrel::testing::HttpAnswer;
using kavrel::testing::HttpRequestSeen;
using kavrel::testing::LocalHttpServer;
using kavrel::testing::Transport;
using testing::FakeTokens;

// Runs `action` and gives back the text of the Refusal it throws. A normal return gives the marker
// "no refusal", so a missing refusal shows as a plain text mismatch; an exception of another type
// passes through and fails the test.
std::string refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Refusal& refusal) {
    return refusal.what();
  }
  return "no refusal";
}

HttpAnswer dropped() {
  HttpAnswer answer;
  answer.drop = true;
  return answer;
}

class SupportTicket : public ::testing::Test {
 protected:
  // The report callback counts its calls in reports_, which lets a test tell whether a report was
  // made at all, not merely left out of the body. It captures `this`, so a client must not outlive
  // the fixture.
  SupportClient client_for(const TokenSource& tokens, const std::string& url) {
    return SupportClient(url, tokens, [this] {
      ++reports_;
      return object{{"app", "Kavrel Studio"}, {"recording", {{"active", false}}}};
    });
  }

  kavrel::testing::TrustTestAuthority trust_;
  // Answers 201 to any request until a test installs another handler. trust_ stands above it so
  // that it is constructed first and destroyed last.
  LocalHttpServer server_{Transport::tls, [](const HttpRequestSeen&) {
                            return HttpAnswer{201, R"({"ticket_id": "T-1", "delivered": true})"};
                          }};
  // Signed in with "tok" and no further tokens: refresh() would count the call and return false.
  FakeTokens tokens_{"tok"};
  int reports_ = 0;
};

TEST_F(SupportTicket, SignedOutSendsNothing) {
  const FakeTokens signed_out;
  const SupportClient client = client_for(signed_out, server_.url());
  EXPECT_EQ(refusal_of([&] { client.cloud_support_ticket("s", "m"); }),
            "Сначала войдите в аккаунт");
  EXPECT_TRUE(server_.requests().empty());
  // Zero calls show that the refusal comes before the report is built, not just before the
  // request.
  EXPECT_EQ(reports_, 0);
}

TEST_F(SupportTicket, CarriesTheReportMadeNowUnlessLeftOut) {
  const SupportClient client = client_for(tokens_, server_.url());
  struct Case {
    bool include_diagnostics;
    std::string body;
    int reports;
  };
  // Bodies are compared as text, so key order, spacing and unescaped Cyrillic count too. `reports`
  // is a running total: the first case makes one report and the second must leave the count at 1.
  const Case cases[] = {
      {true,
       R"({"subject":"Не пишется видео","message":"Пустой файл","app_version":"3.2.8",)"
       R"("diagnostics":{"app":"Kavrel Studio","recording":{"active":false}}})",
       1},
      {false, R"({"subject":"Не пишется видео","message":"Пустой файл","app_version":"3.2.8"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include_diagnostics);
    EXPECT_EQ(client.cloud_support_ticket("Не пишется видео", "Пустой файл", c.include_diagnostics),
              parse(R"({"ticket_id": "T-1", "delivered": true})"));
    const HttpRequestSeen sent = server_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/support/tickets");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.header("User-Agent"), "KavrelStudio/3.2.8");
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(reports_, c.reports);
  }
}

TEST_F(SupportTicket, RefusalsCarryTheServicesTextOrTheGenericOne) {
  struct Case {
    std::string_view name;
    HttpAnswer answer;
    bool reachable;
    std::string text;
  };
  // A non-empty "error" text from the service is passed on whatever the status; an empty one or a
  // body that is not JSON gives the generic text. A lost connection has its own text. The last
  // row's answer is never served, because its client gets an address nobody answers at.
  const Case cases[] = {
      {"422 with its text",
       {422, R"({"error": "Тема слишком длинная"})"},
       true,
       "Тема слишком длинная"},
      {"expired token, no refresh", {401, R"({"error": "Токен истёк"})"}, true, "Токен истёк"},
      {"500 without JSON",
       {500, "Internal Server Error", "text/plain"},
       true,
       "Не удалось отправить обращение"},
      {"error that is not a text",
       {400, R"({"error": ""})"},
       true,
       "Не удалось отправить обращение"},
      {"connection dropped", dropped(), true, "Нет связи с сервером поддержки"},
      {"unreachable", {}, false, "Нет связи с сервером поддержки"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler stays installed after the loop, so it holds its own copy of the answer instead
    // of a reference into `cases`.
    server_.set_handler([answer = c.answer](const HttpRequestSeen&) { return answer; });
    const SupportClient client = client_for(
        tokens_, c.reachable ? server_.url() : kavrel::testing::unreachable_url("https"));
    EXPECT_EQ(refusal_of([&] { client.cloud_support_ticket("s", "m", false); }), c.text);
  }
  // Covers the 401 row above all: the client reports the service's text without asking the token
  // source for a new token.
  EXPECT_EQ(tokens_.refreshes(), 0);
}

TEST_F(SupportTicket, RouteAnswers201AndLeavesTheReportOutOnlyForFalse) {
  kavrel::testing::TempFolder folder;
  const app::Paths paths = app::make_paths(folder / "app", folder / "config", {});
  std::filesystem::create_directories(paths.data);
  AccountOptions options;
  options.config_dir = paths.config_dir;
  options.base_url = server_.url();
  CloudAccount account(options);
  const app::ErrorLog log(paths.app_log);
  // Services and the router take plain pointers to these locals, so what they point to is declared
  // before them and outlives them.
  api::Services services;
  services.paths = &paths;
  services.account = &account;
  // The local API's session token, sent back in the kvr_session cookie; it has nothing to do with
  // the account's access token.
  const std::string session_token(64, 'T');
  api::Router router;
  router.token = session_token;
  router.error_log = &log;
  api::add_cloud_routes(router, services);
  const auto post = [&](std::string body) {
    api::testing::FakeExchange exchange(
        "POST", "/api/support", {{"Cookie", "kvr_session=" + session_token}}, std::move(body));
    api::handle_request(exchange, router);
    return exchange;
  };

  // Must run before save_session: the same account and router serve the signed-out request first,
  // and the empty request list holds only until the first ticket is sent.
  const auto signed_out = post(R"({"subject": "s", "message": "m"})");
  EXPECT_EQ(signed_out.status(), 400);
  EXPECT_EQ(parse(signed_out.answer_body()), parse(R"({"error": "Сначала войдите в аккаунт"})"));
  EXPECT_TRUE(server_.requests().empty());

  account.save_session(object{{"access_token", "tok"}, {"refresh_token", "r"}});
  struct Case {
    std::string body;
    bool diagnostics;
    std::string subject;
  };
  // Only a JSON false leaves the report out; null, the text "false" and a missing key keep it. A
  // missing subject is sent as an empty text and the number 7 as "7".
  const Case cases[] = {
      {R"({"subject": "Тема", "message": "m"})", true, "Тема"},
      {R"({"include_diagnostics": null})", true, ""},
      {R"({"include_diagnostics": "false", "subject": 7})", true, "7"},
      {R"({"include_diagnostics": false})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answered = post(c.body);
    EXPECT_EQ(answered.status(), 201);
    EXPECT_EQ(parse(answered.answer_body()), parse(R"({"ticket_id": "T-1", "delivered": true})"));
    const object sent = parse(server_.requests().back().body).as_object();
    EXPECT_EQ(sent.at("subject").as_string(), c.subject);
    EXPECT_EQ(sent.contains("diagnostics"), c.diagnostics);
    if (c.diagnostics) {
      // The path ties the report to the Paths given to the services, so it is the route's own
      // report and not the fixture's callback, whose object has no "storage".
      EXPECT_EQ(sent.at("diagnostics").at("storage").at("path").as_string(), paths.data.string());
      EXPECT_EQ(sent.at("diagnostics").at("recording"), parse(R"({"active": false})"));
    }
  }
}

}  // namespace
}  // namespace kavrel::cloud
