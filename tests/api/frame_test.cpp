// Covered: the launch link and health answers, the Host, cookie and Origin checks, dispatch order
// and exact POST targets, the error handlers of GET and of POST/PUT routes and their log lines, the
// JSON body reader (lengths, chunked bodies, the limit), uploads without a length, methods without
// a route.
#include "api/frame.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "common/errors.h"
#include "fake_exchange.h"

namespace kavrel::api {
namespace {

using testing::FakeExchange;
using kavrel::testing::read_text;
using kavrel::testing::TempFolder;

const std::string kToken(64, 'T');
// The exact name=value piece expected in a Cookie header; the launch test also expects it at the
// start of Set-Cookie.
const std::string kCookie = "kvr_session=" + kToken;

// Order matters here, because tests compare the complete list of header names position by
// position.
const std::vector<std::string> kSecurityNames = {
    "X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy", "Permissions-Policy",
    "Cross-Origin-Resource-Policy", "Content-Security-Policy"};

// Builds the expected name list with the security headers in the middle: the content type, if
// there is one, comes before them, and caching, cookie, location and length come after.
std::vector<std::string> with_security(std::vector<std::string> before, std::vector<std::string> after) {
  before.insert(before.end(), kSecurityNames.begin(), kSecurityNames.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// Gives each test its own router, log and folder, so routes added or errors logged in one test do
// not show up in another. The handlers store the target they were called with in reached_, which
// lets a test tell a refusal before dispatch from an answer by the handler.
class Frame : public ::testing::Test {
 protected:
  Frame() : log_(folder_ / "logs" / "app-errors.jsonl") {
    router_.token = kToken;
    router_.port = 8765;
    router_.error_log = &log_;
    // GET routes carry a predicate over the path, while the POST routes below carry a literal
    // target and the status for success.
    router_.get.push_back({[](std::string_view path) { return path == "/api/state"; },
                           [this](Exchange& e) {
                             reached_ = std::string(e.target());
                             send_json(e, boost::json::object{{"state", true}});
                           }});
    router_.get.push_back({[](std::string_view path) { return path == "/boom"; },
                           [](Exchange&) -> void { throw std::runtime_error("no answer"); }});
    // Returns the parsed body as the answer, so a test can see both that the reader accepted the
    // body and what it understood.
    router_.post.push_back({"/api/import", 200, [this](Exchange& e) -> boost::json::value {
                              reached_ = std::string(e.target());
                              return read_json(e);
                            }});
    router_.post.push_back({"/api/refuse", 200, [](Exchange&) -> boost::json::value {
                              throw Refusal("Сначала завершите запись");
                            }});
    // The success status 201 differs from the 400 expected after the throw, which shows that the
    // route's status is not used for a failure.
    router_.post.push_back({"/api/fail", 201, [](Exchange&) -> boost::json::value {
                              throw DatabaseError("database is locked");
                            }});
  }

  // Sends one request through the whole frame and returns the exchange with the recorded answer.
  // No cookie is added, so tests that need a session pass it themselves.
  FakeExchange run(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    FakeExchange exchange(std::move(method), std::move(target), std::move(headers), std::move(body));
    handle_request(exchange, router_);
    return exchange;
  }

  // Splits the log file at newlines and parses each piece as one JSON object, in the order
  // written.
  std::vector<boost::json::object> log_entries() const {
    std::vector<boost::json::object> entries;
    const std::string text = read_text(log_.file());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      entries.push_back(boost::json::parse(text.substr(start, end - start)).as_object());
      start = end + 1;
    }
    return entries;
  }

  // Declaration order matters: log_ is built from a path inside folder_, and router_ holds a
  // pointer to log_. Destruction runs in reverse, so the folder outlives both.
  TempFolder folder_;
  app::ErrorLog log_;
  Router router_;
  std::string reached_;
};

// Sent without a cookie, so a 200 shows that the health check is exempt from the session check.
// The body is compared as text, including the spaces after colons and commas, which count towards
// the 59 bytes of Content-Length.
TEST_F(Frame, HealthAnswersWithoutCookieInFixedHeaderOrder) {
  const auto answer = run("GET", "/api/health");
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.answer_body(), R"({"app": "KavrelStudio", "version": "3.2.8", "status": "ok"})");
  EXPECT_EQ(answer.answer_header_names(),
            with_security({"Content-Type"}, {"Cache-Control", "Pragma", "Content-Length"}));
  EXPECT_EQ(answer.answer_header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.answer_header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(answer.answer_header("Content-Length"), "59");
  EXPECT_EQ(answer.answer_header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; media-src 'self'; connect-src 'self'; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

TEST_F(Frame, LaunchLinkSetsTheCookieOnlyForTheRightToken) {
  // The right token answers with a 303 to "/", so the browser moves on to an address without the
  // token in it.
  const auto launch = run("GET", "/launch/" + kToken);
  EXPECT_EQ(launch.status(), 303);
  EXPECT_EQ(launch.answer_header_names(),
            with_security({}, {"Cache-Control", "Set-Cookie", "Location", "Content-Length"}));
  EXPECT_EQ(launch.answer_header("Set-Cookie"), kCookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(launch.answer_header("Location"), "/");
  EXPECT_EQ(launch.answer_header("Cache-Control"), "no-store");
  EXPECT_TRUE(launch.answer_body().empty());

  // Covers a wrong token of the right length, the right token with one more character, no token,
  // and the right token followed by another path segment. Together they require the whole rest of
  // the target to equal the token, not just its start.
  for (const std::string& target : {"/launch/" + std::string(64, 'x'), "/launch/" + kToken + "x",
                                   std::string("/launch/"), "/launch/" + kToken + "/more"}) {
    SCOPED_TRACE(target);
    const auto refused = run("GET", target);
    EXPECT_EQ(refused.status(), 401);
    // This body has no space after the colon, unlike the other JSON errors in these tests, and the
    // comparison is by exact text.
    EXPECT_EQ(refused.answer_body(), R"({"error":"Local session authorization required"})");
    EXPECT_EQ(refused.answer_header_names(),
              with_security({"Content-Type"}, {"Cache-Control", "Content-Length"}));
    EXPECT_EQ(refused.answer_header("Cache-Control"), "no-store");
  }
}

// The cookie pieces are separated by semicolons with optional spaces, and one piece must equal the
// session text completely. A plain substring search would wrongly accept the cases with an extra
// leading letter and with a longer token.
TEST_F(Frame, CookieMustHoldTheSessionPieceExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> cookie;
    bool accepted;
  };
  const Case cases[] = {
      {"alone", kCookie, true},
      {"after another and two spaces", "theme=dark;  " + kCookie, true},
      {"directly followed by another", kCookie + ";lang=ru", true},
      {"extra leading letter", "x" + kCookie, false},
      {"token cut short", kCookie.substr(0, kCookie.size() - 1), false},
      {"token with more", kCookie + "0", false},
      {"other cookies only", "theme=dark; lang=ru", false},
      {"no Cookie header", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    if (c.cookie) headers.push_back({"Cookie", *c.cookie});
    const auto answer = run("GET", "/api/state", headers);
    EXPECT_EQ(answer.status(), c.accepted ? 200 : 401);
  }
}

TEST_F(Frame, GetRoutesMatchThePathWithoutTheQuery) {
  const auto answer = run("GET", "/api/state?period=week", {{"Cookie", kCookie}});
  EXPECT_EQ(answer.status(), 200);
  // The route is chosen by "/api/state" alone, but the handler still receives the full target and
  // can read the query itself.
  EXPECT_EQ(reached_, "/api/state?period=week");
  const auto missing = run("GET", "/api/nothing", {{"Cookie", kCookie}});
  EXPECT_EQ(missing.status(), 404);
  // An unknown path gets the standard error through send_error, not a JSON body.
  EXPECT_TRUE(missing.standard_error());
}

TEST_F(Frame, GetRouteErrorsAreLoggedAndAnswered) {
  // The path is captured by value because the predicate is stored in the router and runs after
  // this helper has returned.
  const auto add_route = [this](std::string path, std::function<void(Exchange&)> handler) {
    router_.get.push_back({[path](std::string_view candidate) { return candidate == path; }, std::move(handler)});
  };
  add_route("/locked", [](Exchange&) { throw DatabaseError("database is locked"); });
  add_route("/refused", [](Exchange&) { throw Refusal("Нет такой записи"); });
  // Errors once the answer is under way: the reading side (a file) and the connection itself.
  add_route("/file-broke", [](Exchange& e) {
    e.write_head(200, {{"Content-Length", "10"}});
    throw FileError("cannot read the recording");
  });
  // A failed write to the connection, reported as HttpError, is neither answered nor logged.
  add_route("/client-left", [](Exchange& e) {
    e.write_head(200, {{"Content-Length", "10"}});
    throw HttpError("writing the answer: Broken pipe");
  });
  // Expresses the rule for GET routes: a Refusal shows its own text with 400, other errors give a
  // generic text with 500, and once a head has been written the answer is left as it is.
  struct Case {
    const char* target;
    int status;
    std::string error_text;  // empty: the route's own answer stays as it began
    const char* logged_type;  // nullptr: not logged
  };
  const std::string generic = "Операция не выполнена. Подробности сохранены локально.";
  const Case cases[] = {
      {"/boom", 500, generic, "std::runtime_error"},
      {"/locked?period=all", 500, generic, "DatabaseError"},
      {"/refused", 400, "Нет такой записи", "Refusal"},
      {"/file-broke", 200, "", "FileError"},
      {"/client-left", 200, "", nullptr},
  };
  // Filled in request order with the full target, so "/locked?period=all" must be logged with its
  // query. Of the five requests, four leave an entry.
  std::vector<std::pair<std::string, std::string>> expected_log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = run("GET", c.target, {{"Cookie", kCookie}});
    EXPECT_EQ(answer.status(), c.status);
    if (!c.error_text.empty()) {
      EXPECT_EQ(answer.answer_body(), R"({"error": ")" + c.error_text + "\"}");
      EXPECT_EQ(answer.answer_header_names(),
                with_security({"Content-Type"}, {"Cache-Control", "Pragma", "Content-Length"}));
    } else {
      EXPECT_EQ(answer.answer_body(), "");
    }
    if (c.logged_type) expected_log.emplace_back(c.target, c.logged_type);
  }
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& entry : log_entries()) {
    logged.emplace_back(entry.at("operation").as_string(), entry.at("error_type").as_string());
  }
  // Comparing the two lists whole also catches an extra entry, a missing one or a changed order.
  EXPECT_EQ(logged, expected_log);
}

TEST_F(Frame, OnlyThisMachinesNamesAreServed) {
  struct Case {
    std::optional<std::string> host;
    bool served;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8765", true},
      {"localhost", true},
      {"localhost:8765", true},
      {"LOCALHOST:8765", true},
      {"[::1]", true},
      {"[::1]:8765", true},
      {"example.org", false},
      {"127.0.0.1.evil.com", false},
      {"127.0.0.1.", false},
      {"localhost.", false},
      {"localhost:8766", false},
      {"localhost:other-port", false},
      {"localhost:08765", false},
      {"localhost:", false},
      {"127.0.0.1@x", false},
      {"x@127.0.0.1", false},
      {"127.0.0.1:8765@evil.com", false},
      {"127.0.0.1:8765:8765", false},
      {"[::1", false},
      {"::1", false},
      {"[::1]8765", false},
      {"[::2]:8765", false},
      {"127.1", false},
      {"2130706433", false},
      {" 127.0.0.1", false},
      {std::string("localhost\0", 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no Host)"));
    // The cookie is valid throughout, so a refusal here can come only from the Host value.
    Headers headers = {{"Cookie", kCookie}};
    if (c.host) headers.push_back({"Host", *c.host});
    const auto health = run("GET", "/api/health", headers);
    EXPECT_EQ(health.status(), c.served ? 200 : 403);
    if (!c.served) {
      EXPECT_EQ(health.answer_body(), R"({"error": "Недопустимый адрес сервера"})");
      EXPECT_EQ(run("POST", "/api/import", headers, "{}").status(), 403);
      // An unknown method would otherwise get 501, so the 403 shows that Host is checked before
      // the method is looked at.
      EXPECT_EQ(run("BREW", "/", headers).status(), 403);
    }
  }
  // The served requests went to the health address, so a target recorded here would mean a refused
  // POST had still run its handler.
  EXPECT_TRUE(reached_.empty());
}

TEST_F(Frame, AnUploadNeedsAnAnnouncedLength) {
  // The length rule depends on the target: other tests send chunked bodies to "/small" and have
  // them read normally.
  router_.post.push_back({"/api/videos", 201, [this](Exchange& e) -> boost::json::value {
                            reached_ = std::string(e.target());
                            return boost::json::object{{"id", "v"}};
                          }});
  const auto chunked = run("POST", "/api/videos", {{"Cookie", kCookie}, {"Transfer-Encoding", "chunked"}}, "data");
  EXPECT_EQ(chunked.status(), 411);
  EXPECT_EQ(chunked.answer_body(), R"({"error": "Не указана длина запроса"})");
  // The 411 has to come before the handler, so an upload of unknown size never starts.
  EXPECT_TRUE(reached_.empty());
  // FakeExchange adds Content-Length 4 for "data" here, since neither length header is given.
  EXPECT_EQ(run("POST", "/api/videos", {{"Cookie", kCookie}}, "data").status(), 201);
  EXPECT_EQ(reached_, "/api/videos");
}

TEST_F(Frame, ChangingRequestsNeedTheCookieAndAnAllowedOrigin) {
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    int status;
  };
  // The origin must match as a whole string: scheme, name and port, with no trailing slash. A
  // missing or empty Origin passes, but the literal "null" does not.
  const Case cases[] = {
      {"no Origin", std::nullopt, 200},
      {"empty Origin", "", 200},
      {"127.0.0.1", "http://127.0.0.1:8765", 200},
      {"localhost", "http://localhost:8765", 200},
      {"null", "null", 403},
      {"other port", "http://127.0.0.1:8766", 403},
      {"trailing slash", "http://127.0.0.1:8765/", 403},
      {"https", "https://localhost:8765", 403},
      {"other site", "https://example.org", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = {{"Cookie", kCookie}};
    if (c.origin) headers.push_back({"Origin", *c.origin});
    const auto answer = run("POST", "/api/import", headers, "{}");
    EXPECT_EQ(answer.status(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.answer_body(), R"({"error": "Недопустимый источник запроса"})");
    }
  }
  // Both the cookie and the origin are wrong here, and the 401 shows that the cookie is checked
  // first.
  EXPECT_EQ(run("POST", "/api/import", {{"Origin", "null"}}, "{}").status(), 401);
  // No PUT route is set at this point, so a 401 in place of 404 shows that the cookie check also
  // comes before the route lookup.
  EXPECT_EQ(run("PUT", "/api/reviews/abc", {{"Origin", "null"}}, "{}").status(), 401);
  // Refusals by the frame itself are answered without an entry; the log is for errors thrown by
  // handlers.
  EXPECT_TRUE(log_entries().empty());
}

// Unlike GET routes, POST routes compare the complete target, so even a query or a trailing slash
// gives 404 and the handler is not run.
TEST_F(Frame, PostTargetsCompareWholeWithTheQuery) {
  EXPECT_EQ(run("POST", "/api/import?x=1", {{"Cookie", kCookie}}, "{}").status(), 404);
  EXPECT_EQ(run("POST", "/api/import/", {{"Cookie", kCookie}}, "{}").status(), 404);
  EXPECT_TRUE(reached_.empty());
  // The semicolon inside the string must survive, and the answer must keep the space after the
  // colon.
  const auto answer = run("POST", "/api/import", {{"Cookie", kCookie}}, R"({"text": "a;b"})");
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.answer_body(), R"({"text": "a;b"})");
}

// POST errors answer 400 even for a DatabaseError, which gives 500 on a GET route. The client sees
// the generic text in that case, while the log keeps the original message.
TEST_F(Frame, CommandErrorsAreLoggedThenAnswered400) {
  struct Case {
    const char* target;
    std::string body;
    std::string error_text;
    const char* error_type;
  };
  const Case cases[] = {
      {"/api/refuse", "", "Сначала завершите запись", "Refusal"},
      {"/api/fail", "", "Операция не выполнена. Подробности сохранены локально.", "DatabaseError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = run("POST", c.target, {{"Cookie", kCookie}}, c.body);
    EXPECT_EQ(answer.status(), 400);
    // Compared as parsed JSON, so spacing does not matter in this check.
    EXPECT_EQ(boost::json::parse(answer.answer_body()), (boost::json::object{{"error", c.error_text}}));
  }
  const auto entries = log_entries();
  // Stops the test if an entry is missing, since the lines below index into the vector.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("operation"), "/api/refuse");
  EXPECT_EQ(entries[0].at("error_type"), "Refusal");
  EXPECT_EQ(entries[0].at("message"), "Сначала завершите запись");
  EXPECT_EQ(entries[1].at("error_type"), "DatabaseError");
  EXPECT_EQ(entries[1].at("message"), "database is locked");
  EXPECT_EQ(entries[1].at("details"), boost::json::object{});
}

TEST_F(Frame, MalformedBodiesAreRefusalsWithTheReadersDescription) {
  // An unclosed object, an empty body, a trailing comma, and a second value after a complete one.
  // The empty body counts as malformed, not as an empty object.
  for (const char* body : {"{", "", "{\"a\": 1,}", "[1] 2"}) {
    SCOPED_TRACE(body);
    const auto answer = run("POST", "/api/import", {{"Cookie", kCookie}}, body);
    EXPECT_EQ(answer.status(), 400);
    const auto error = boost::json::parse(answer.answer_body()).at("error").as_string();
    // Position 0 means the text starts with the prefix; the "at char" check then asks for the
    // reader's position in the message.
    EXPECT_EQ(error.find("Некорректный JSON: "), 0u) << error;
    EXPECT_NE(error.find("at char"), boost::json::string::npos) << error;
  }
  const auto entries = log_entries();
  // One entry for each of the four bodies, because a malformed body surfaces as a Refusal thrown
  // inside the handler.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].at("operation"), "/api/import");
  EXPECT_EQ(entries[0].at("error_type"), "Refusal");
}

TEST_F(Frame, JsonBodiesAreReadAsTheyArriveWithinTheLimit) {
  // A limit of 16 bytes keeps the edge cases short enough to count by hand.
  router_.post.push_back({"/small", 200, [](Exchange& e) { return read_json(e, 16); }});
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    std::string answer;
  };
  const std::string too_large = R"({"error": "Слишком большой запрос"})";
  // The 13-byte body announced as 17 must be refused on its announced length alone. Without a
  // length the reader has to count what arrives: the 19-byte body is refused, while {"abcdefghi":
  // 1} is exactly 16 bytes and passes, so the limit is inclusive.
  const Case cases[] = {
      {"announced length", {}, R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
      {"chunked, no length", {{"Transfer-Encoding", "chunked"}}, R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
      {"announced above the limit", {{"Content-Length", "17"}}, R"({"a": [1, 2]})", too_large},
      {"chunked above the limit", {{"Transfer-Encoding", "chunked"}}, R"({"a": [1, 2, 3, 4]})", too_large},
      {"chunked at the limit", {{"Transfer-Encoding", "chunked"}}, R"({"abcdefghi": 1})", R"({"abcdefghi": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = c.headers;
    headers.push_back({"Cookie", kCookie});
    const auto answer = run("POST", "/small", headers, c.body);
    // Only the body is compared: success echoes the JSON that was sent, and a refusal gives the
    // error text.
    EXPECT_EQ(answer.answer_body(), c.answer);
  }
}

TEST_F(Frame, PutGoesToTheReviewRouteByPrefixOnly) {
  // With no PUT route set, even the review address gives 404.
  EXPECT_EQ(run("PUT", "/api/reviews/abc", {{"Cookie", kCookie}}, "{}").status(), 404);
  // For PUT the route's target acts as a prefix, so the handler has to take the identifier from
  // the full target. The trailing slash belongs to the prefix, and "/api/review/abc" does not
  // match it.
  router_.put = {CommandRoute{"/api/reviews/", 200, [this](Exchange& e) -> boost::json::value {
                               reached_ = std::string(e.target());
                               return boost::json::object{{"ok", true}};
                             }}};
  EXPECT_EQ(run("PUT", "/api/reviews/abc", {{"Cookie", kCookie}}, "{}").status(), 200);
  EXPECT_EQ(reached_, "/api/reviews/abc");
  EXPECT_EQ(run("PUT", "/api/review/abc", {{"Cookie", kCookie}}, "{}").status(), 404);
}

// The address is one that GET answers and the cookie is valid, so the 501 is due to the method
// alone. HEAD is included: it is not treated as a GET without a body.
TEST_F(Frame, OtherMethodsGetTheStandard501) {
  for (const char* method : {"HEAD", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    SCOPED_TRACE(method);
    const auto answer = run(method, "/api/health", {{"Cookie", kCookie}});
    EXPECT_EQ(answer.status(), 501);
    EXPECT_TRUE(answer.standard_error());
  }
}

}  // namespace
}  // namespace kavrel::api
