// The local server as a browser or a hostile page sees it: the fixed headers, the session, the
// Origin check, the parser's refusals, many connections at once, the shutdown command and the
// program's own GET routes.
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

// The refusal bodies are compared as text, not as parsed JSON, so spacing matters: this one has no
// space after the colon, the 403 body below has one.
constexpr std::string_view kUnauthorizedBody = R"({"error":"Local session authorization required"})";
constexpr std::string_view kForbiddenBody = R"({"error": "Недопустимый источник запроса"})";

// A program that is up, with its session token.
class ProgramFrame : public ProgramTest {
 protected:
  // Runs before each test of this class, so each test gets a program started for it. The token is
  // copied out because the tests cut and alter it to build wrong ones.
  void SetUp() override {
    program_ = &start_healthy();
    token_ = program_->token();
  }

  // Puts the session cookie in front of the given headers. The list is taken by value because it
  // is changed and returned, so the caller's own list stays as it was.
  Fields session(Fields more = {}) const {
    more.insert(more.begin(), session_cookie(token_));
    return more;
  }
  HttpResponse get(std::string_view target, const Fields& headers = {}) {
    return request(port(), "GET", target, headers);
  }
  // The process is asked first so that, if it has ended, its stderr is already in the report when
  // the request after it throws on the refused connection.
  void expect_still_serving() {
    EXPECT_TRUE(program_->running()) << program_->stderr_text();
    EXPECT_EQ(get("/api/health").status, 200);
  }

  Program* program_ = nullptr;
  std::string token_;
};

TEST_F(ProgramFrame, HealthAnswersWithoutSessionWithTheFixedHeadersInOrder) {
  const HttpResponse health = get("/api/health");
  EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(health.body, R"({"app": "KavrelStudio", "version": "3.2.8", "status": "ok"})");

  // header_names() keeps the order sent, the spelling and any repeats, so one comparison catches a
  // header that is missing, doubled, moved or new.
  const std::vector<std::string> order = {
      "Server", "Date", "Content-Type", "X-Content-Type-Options", "X-Frame-Options",
      "Referrer-Policy", "Permissions-Policy", "Cross-Origin-Resource-Policy",
      "Content-Security-Policy", "Cache-Control", "Pragma", "Content-Length"};
  EXPECT_EQ(health.header_names(), order);
  EXPECT_EQ(health.header("Server"), "KavrelStudio/3.2.8");
  EXPECT_TRUE(has_shape(health.header("Date").value_or(""), "@@@, ## @@@ #### ##:##:## GMT"))
      << health.header("Date").value_or("(none)");
  EXPECT_EQ(health.header("Content-Type"), "application/json; charset=utf-8");
  expect_security_headers(health);
  EXPECT_EQ(health.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(health.header("Pragma"), "no-cache");
  EXPECT_EQ(health.header("Content-Length"), std::to_string(health.body.size()));
}

TEST_F(ProgramFrame, EveryOtherGetNeedsTheSession) {
  // Unknown paths too: without a session nothing tells which routes exist.
  for (const char* target : {"/", "/assets/kavrel-logo.png", "/api/diagnostics", "/api/nothing",
                             "/?x=1"}) {
    SCOPED_TRACE(target);
    const HttpResponse answer = get(target);
    EXPECT_EQ(answer.status_line, "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(answer.body, kUnauthorizedBody);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    expect_security_headers(answer);
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(kUnauthorizedBody.size()));
  }
}

TEST_F(ProgramFrame, LaunchLinkSetsTheSessionOnlyForTheExactToken) {
  struct Case {
    std::string target;
    int status;
  };
  // A token of the right length that is sure to be wrong, since its first letter is chosen to
  // differ from the real one: for a token Ab3 it is BBB, for xY7 it is AAA.
  const std::string wrong(token_.size(), token_[0] == 'A' ? 'B' : 'A');
  const std::vector<Case> cases = {
      {"/launch/" + wrong, 401},
      {"/launch/", 401},
      {"/launch/" + token_.substr(0, token_.size() - 1), 401},
      {"/launch/" + token_ + "x", 401},
      {"/launch/" + token_ + "/", 401},
      {"/launch/" + token_, 303},
      {"/launch/" + token_ + "?from=desktop", 303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse answer = get(c.target);
    ASSERT_EQ(answer.status, c.status);
    if (c.status != 303) continue;
    EXPECT_EQ(answer.status_line, "HTTP/1.0 303 See Other");
    EXPECT_EQ(answer.header("Location"), "/");
    EXPECT_EQ(answer.header("Set-Cookie"), "kvr_session=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    expect_security_headers(answer);
    EXPECT_EQ(answer.header("Content-Length"), "0");
    EXPECT_EQ(answer.body, "");
  }

  // The cookie the launch link set opens the page.
  const std::string set_cookie = get("/launch/" + token_).header("Set-Cookie").value_or("");
  // A client sends back just the name=value pair, so the attributes are cut off at the first
  // semicolon: "kvr_session=T; Path=/; HttpOnly" becomes "kvr_session=T".
  const HttpResponse page = get("/", {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  expect_security_headers(page);
  EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u) << page.body.substr(0, 100);
  // Every placeholder was stamped at start-up.
  EXPECT_NE(page.body.find("DESKTOP · v3.2.8"), std::string::npos);
  // A double underscore anywhere in the page counts as an unfilled placeholder, so page text and
  // scripts may not contain one. The substr in the message runs on failure alone, when find has a
  // position; with npos it would throw.
  EXPECT_EQ(page.body.find("__"), std::string::npos) << page.body.substr(page.body.find("__"), 40);
  EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
}

TEST_F(ProgramFrame, SessionCookieIsFoundAmongOtherCookies) {
  struct Case {
    // nullopt sends no Cookie header at all, while an empty string sends one with an empty value;
    // both must be refused.
    std::optional<std::string> cookie;
    int status;
  };
  // The accepted cases vary the spaces around the pair and its neighbours. The refused ones are
  // near misses: a longer name on either side, or a value one character too long, one too short or
  // empty.
  const std::vector<Case> cases = {
      {"kvr_session=" + token_, 200},
      {"other=1;  kvr_session=" + token_, 200},
      {"kvr_session=" + token_ + ";other=2", 200},
      {"a=1; kvr_session=" + token_ + " ; b=2", 200},
      {"xkvr_session=" + token_, 401},
      {"kvr_session=" + token_ + "x", 401},
      {"kvr_session=" + token_.substr(1), 401},
      {"kvr_session=", 401},
      {"kvr_session_other=" + token_, 401},
      {"", 401},
      {std::nullopt, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie.value_or("(no Cookie header)"));
    Fields headers;
    if (c.cookie) headers.emplace_back("Cookie", *c.cookie);
    EXPECT_EQ(get("/", headers).status, c.status);
  }
}

TEST_F(ProgramFrame, MutationsNeedTheSessionAndALocalOrigin) {
  struct Case {
    std::string method;
    bool with_session;
    std::optional<std::string> origin;
    int status;
  };
  const std::string own = std::to_string(port());
  // A neighbouring port, for origins that differ in the port alone. It steps down from 65535
  // because 65536 is no valid port: 20000 gives 20001, 65535 gives 65534.
  const std::string other = std::to_string(port() == 65535 ? port() - 1 : port() + 1);
  // An absent or empty Origin passes; otherwise the whole text has to match a local form, so
  // https, a missing port or a trailing slash is refused.
  const std::vector<Case> cases = {
      // Past the checks a target without a route is 404.
      {"POST", true, std::nullopt, 404},
      {"POST", true, "", 404},
      {"POST", true, "http://127.0.0.1:" + own, 404},
      {"POST", true, "http://localhost:" + own, 404},
      {"PUT", true, "http://127.0.0.1:" + own, 404},
      {"POST", true, "null", 403},
      {"POST", true, "http://127.0.0.1:" + other, 403},
      {"POST", true, "http://localhost:" + other, 403},
      {"POST", true, "https://127.0.0.1:" + own, 403},
      {"POST", true, "http://127.0.0.1:" + own + "/", 403},
      {"POST", true, "http://127.0.0.1", 403},
      {"POST", true, "http://attacker.invalid", 403},
      {"PUT", true, "null", 403},
      // The session is checked first.
      {"POST", false, std::nullopt, 401},
      {"POST", false, "null", 401},
      {"PUT", false, std::nullopt, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.with_session ? " with session" : " without session") +
                 ", Origin " + c.origin.value_or("(absent)"));
    Fields headers = c.with_session ? session() : Fields{};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    const HttpResponse answer = request(port(), c.method, "/api/nothing", headers, "{}");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, kForbiddenBody);
      EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
      expect_security_headers(answer);
    }
    if (c.status == 401) {
      EXPECT_EQ(answer.body, kUnauthorizedBody);
    }
  }
}

TEST_F(ProgramFrame, EarlyRefusalOfALargeBodyStillReachesTheClient) {
  // The refusal is written before the body is read; closing with the body unread would reset the
  // connection and destroy the answer before the client has read it.
  const std::string body(512 * 1024, 'x');
  struct Case {
    std::string name;
    Fields headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no session", {}, 401},
      {"foreign origin", session({{"Origin", "null"}}), 403},
      {"no route", session(), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // send_all() returns quietly if the server closes while the body is still going out, and
    // read_all() then takes what has arrived. An answer lost to a reset would make
    // parse_response() throw for want of a head, which fails the test.
    EXPECT_EQ(request(port(), "POST", "/api/import-everything", c.headers, body).status, c.status);
  }
}

TEST_F(ProgramFrame, CommandTargetsMatchExactly) {
  // format_request() writes the target as given, so the query, the slash, the capital letter and
  // even the fragment reach the server untouched.
  for (const char* target : {"/api/shutdown?x=1", "/api/shutdown/", "/api/Shutdown", "/api/shutdown#x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request(port(), "POST", target, session()).status, 404);
  }
  // A shutdown that had been scheduled would have ended the program by now.
  std::this_thread::sleep_for(600ms);
  expect_still_serving();
}

TEST_F(ProgramFrame, UnsupportedMethodsAre501) {
  for (const char* method : {"DELETE", "HEAD", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    const HttpResponse answer = request(port(), method, "/", session());
    EXPECT_EQ(answer.status_line, "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(answer.header("Content-Type"), "text/html;charset=utf-8");
  }
}

TEST_F(ProgramFrame, MalformedRequestHeadsAre400) {
  const std::string huge_header = "X-Filler: " + std::string(64 * 1024, 'a') + "\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage request line", "HELLO\r\n\r\n"},
      {"no version", "GET /api/health\r\n\r\n"},
      {"bad version", "GET /api/health HTTX/1.0\r\n\r\n"},
      {"header without colon", "GET /api/health HTTP/1.0\r\nNo colon here\r\n\r\n"},
      {"space in method", "G ET /api/health HTTP/1.0\r\n\r\n"},
      {"64 KiB header", "GET /api/health HTTP/1.0\r\n" + huge_header + "\r\n"},
      {"bad Content-Length", "POST /api/shutdown HTTP/1.0\r\nContent-Length: x\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The bytes go out raw because format_request() would add a version and proper line ends. The
    // last case carries no session and still expects 400, so the head is judged before the
    // session.
    const HttpResponse answer = parse_response(send_raw(port(), bytes));
    EXPECT_EQ(answer.status_line, "HTTP/1.0 400 Bad Request");
  }
  expect_still_serving();
}

TEST_F(ProgramFrame, SilentAndSlowClientsDoNotHoldUpOthers) {
  std::vector<Socket> stalled;
  // Five connections stay open during the requests below: four that send nothing and one that
  // stops in mid-line. A server that handled clients one after another would be stuck on the
  // first.
  for (int i = 0; i < 4; ++i) stalled.push_back(connect_loopback(port()));
  stalled.push_back(connect_loopback(port()));
  stalled.back().send_all("GET /api/he");  // half a request line, then nothing
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/health").status, 200);
  stalled.clear();
  expect_still_serving();
}

TEST_F(ProgramFrame, BurstOfConnectionsIsServed) {
  constexpr int kConnections = 300;
  std::vector<Socket> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(connect_loopback(port()));
    // Odd connections send a request and even ones stay silent, so 150 of the 300 are answered
    // while the rest hang open between them. No answer is read until all are connected.
    if (i % 2 == 1) sockets.back().send_all(format_request("GET", "/api/health"));
  }
  for (int i = 1; i < kConnections; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parse_response(sockets[i].read_all(20s)).status, 200);
  }
  sockets.clear();
  expect_still_serving();
}

TEST_F(ProgramFrame, SilentConnectionsBeyondTheServedLimitHoldNoThreads) {
  // More silent connections than the server serves at once (512): their heads are awaited without
  // a thread each, and requests sent meanwhile are answered at once.
  constexpr int kSilent = 530;
  // The count stands eighteen above the limit and is tied to it: with a limit of 530 or more these
  // connections would no longer exceed it.
  std::vector<Socket> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(connect_loopback(port()));
  std::vector<Socket> queued;
  for (int i = 0; i < 10; ++i) {
    queued.push_back(connect_loopback(port()));
    queued.back().send_all(format_request("GET", "/api/health"));
  }
  for (const Socket& socket : queued) EXPECT_EQ(parse_response(socket.read_all(5s)).status, 200);
  // Read while the silent sockets are still open: with a thread for each, the count would be above
  // 530. Once the list is cleared the number would prove nothing.
  EXPECT_LT(program_->status_field("Threads").value_or(0), 100);
  silent.clear();
  expect_still_serving();
}

TEST_F(ProgramFrame, ShutdownAnswersThenTheProgramEnds) {
  const HttpResponse answer = request(port(), "POST", "/api/shutdown", session({{"Content-Length", "0"}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok": true})");
  EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");

  const auto status = program_->wait_exit(10s);
  ASSERT_TRUE(status) << "still running after the shutdown command";
  // Both fields are needed, since a program killed by a signal also has code 0.
  EXPECT_TRUE(status->exited && status->code == 0) << describe(*status);
  // The process is gone by now, so a port that still accepts would mean that something else holds
  // the listening socket, such as a child that inherited it.
  EXPECT_FALSE(port_accepts_connections(port()));
}

TEST_F(ProgramFrame, LogoIsTheEmbeddedPng) {
  const HttpResponse logo = get("/assets/kavrel-logo.png", session());
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header("Content-Type"), "image/png");
  EXPECT_EQ(logo.header("Cache-Control"), "public, max-age=86400");
  expect_security_headers(logo);
  EXPECT_EQ(logo.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(logo.body, read_text(KAVREL_LOGO_FILE));
  EXPECT_EQ(logo.header("Content-Length"), std::to_string(logo.body.size()));
}

using ProgramDiagnostics = ProgramTest;

TEST_F(ProgramDiagnostics, ReportIsADownloadWithTheRecentErrors) {
  const std::vector<std::string> logged = {
      R"({"at": "2026-03-01T09:00:00+00:00", "version": "3.2.8", "operation": "/api/import", "error_type": "Refusal", "message": "Нет файла", "details": {}})",
      R"({"at": "2026-03-01T09:05:00+00:00", "version": "3.2.8", "operation": "/api/review", "error_type": "DatabaseError", "message": "locked", "details": {"trade_id": "t1"}})",
      R"({"at": "2026-03-01T09:10:00+00:00", "version": "3.2.8", "operation": "/api/export", "error_type": "FileError", "message": "disk full", "details": {}})",
  };
  // Between the three good lines stand a line cut off in the middle, an empty one and an array,
  // which is valid JSON but not an object. The report has to leave these out and keep the rest in
  // file order.
  write_text(workspace().error_log(), logged[0] + "\n" + "{\"at\": \"2026-03-01T09:02:00+00:00\", \"operat\n" +
                                          logged[1] + "\n\n[1, 2]\n" + logged[2] + "\n");
  Program& program = start_healthy();

  const HttpResponse report = request(port(), "GET", "/api/diagnostics", {session_cookie(program.token())});
  ASSERT_EQ(report.status, 200);
  EXPECT_EQ(report.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(report.header("Content-Disposition"), "attachment; filename=\"kavrel-diagnostics.json\"");
  expect_security_headers(report);
  EXPECT_EQ(report.header("Content-Length"), std::to_string(report.body.size()));

  const boost::json::object body = boost::json::parse(report.body).as_object();
  std::vector<std::string> keys;
  // boost::json::object iterates in order of insertion, so the comparison below checks the order
  // of the keys as well as their names.
  for (const auto& entry : body) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "generated_at", "windows", "storage",
                                            "ffmpeg_available", "recording", "recent_errors"}));
  EXPECT_EQ(body.at("app"), "Kavrel Studio");
  EXPECT_EQ(body.at("version"), "3.2.8");
  const std::string generated_at(body.at("generated_at").as_string());
  EXPECT_TRUE(has_shape(generated_at, "####-##-##T##:##:##+00:00") ||
              has_shape(generated_at, "####-##-##T##:##:##.######+00:00"))
      << generated_at;
  const auto& storage = body.at("storage").as_object();
  EXPECT_EQ(std::string(storage.at("path").as_string()), workspace().default_data_dir().string());
  EXPECT_GT(storage.at("total_bytes").to_number<double>(), 0);
  EXPECT_TRUE(body.at("ffmpeg_available").is_bool());
  EXPECT_EQ(body.at("recording"), (boost::json::object{{"active", false}}));

  boost::json::array expected;
  for (const std::string& line : logged) expected.push_back(boost::json::parse(line));
  EXPECT_EQ(body.at("recent_errors"), expected);
}

}  // namespace
}  // namespace kavrel::e2e
