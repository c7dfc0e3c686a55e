// The local server under hostile input and load, through the real program:
// - journal errors on GET routes (a data folder gone, a journal locked by another writer) are
//   answered 500 with the generic text and written to the error log, and nothing is lost;
// - request bodies: memory follows the bytes that arrived, not the announced length; chunked
//   bodies; Expect: 100-continue; a refused oversized body still gets its answer;
// - many connections trickling their heads do not delay a fresh request;
// - only this machine's names in Host reach the program.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal/database.h"
#include "program_fixture.h"

namespace kavrel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kGenericFailure =
    "Операция не выполнена. Подробности сохранены локально.";

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Reads until `end` has arrived (and returns everything read so far), or until the time-out.
std::string read_until(const Socket& socket, std::string_view end, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string received;
  char buffer[4096];
  while (received.find(end) == std::string::npos) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd waiting{socket.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// True when the server has neither written to the socket nor closed it.
bool quiet_and_open(const Socket& socket) {
  pollfd waiting{socket.fd(), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 0;
}

// Sends `count` bytes of filler in pieces; returns how many went out before the server closed or
// reset the connection.
std::size_t send_filler(const Socket& socket, std::size_t count) {
  const std::string piece(1 << 20, ' ');
  std::size_t sent = 0;
  while (sent < count) {
    const ssize_t wrote =
        ::send(socket.fd(), piece.data(), std::min(count - sent, piece.size()), MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  return sent;
}

// Raises this process's soft descriptor limit to at least `wanted`; false when the hard limit is
// lower.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class ProgramUnderAttack : public ProgramTest {
 protected:
  void SetUp() override {
    program_ = &start_healthy();
    token_ = program_->token();
  }
  Fields session(Fields more = {}) const {
    more.insert(more.begin(), session_cookie(token_));
    return more;
  }
  fs::path journal_file() { return workspace().default_data_dir() / "kavrel.sqlite3"; }

  std::vector<boost::json::object> log_entries() {
    std::vector<boost::json::object> entries;
    std::istringstream lines(read_text(workspace().error_log()));
    for (std::string line; std::getline(lines, line);)
      entries.push_back(boost::json::parse(line).as_object());
    return entries;
  }

  // The two journal reads of the page, each answered 500 with the generic text; the error log
  // then holds a line for each, of the given kind.
  void expect_failures_answered_and_logged(std::string_view kind) {
    auto state = std::async(std::launch::async, [&] {
      return request(port(), "GET", "/api/state", session(), {}, 30s);
    });
    auto dataset = std::async(std::launch::async, [&] {
      return request(port(), "GET", "/api/dataset.csv", session(), {}, 30s);
    });
    for (auto* answer : {&state, &dataset}) {
      const HttpResponse response = answer->get();
      EXPECT_EQ(response.status_line, "HTTP/1.0 500 Internal Server Error");
      EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
      expect_security_headers(response);
      EXPECT_EQ(boost::json::parse(response.body),
                (boost::json::object{{"error", kGenericFailure}}));
    }
    std::vector<std::string> operations;
    for (const auto& entry : log_entries()) {
      EXPECT_EQ(std::string(entry.at("error_type").as_string()), kind)
          << boost::json::serialize(entry);
      operations.emplace_back(entry.at("operation").as_string());
    }
    std::sort(operations.begin(), operations.end());
    EXPECT_EQ(operations, (std::vector<std::string>{"/api/dataset.csv", "/api/state"}));
  }

  Program* program_ = nullptr;
  std::string token_;
};

TEST_F(ProgramUnderAttack, JournalErrorsOnGetRoutesAreAnswered500AndLogged) {
  ASSERT_EQ(request(port(), "GET", "/api/state", session()).status, 200);
  {
    SCOPED_TRACE("data folder gone");
    const fs::path moved = workspace() / "data-moved-away";
    fs::rename(workspace().default_data_dir(), moved);
    expect_failures_answered_and_logged("DatabaseError");
    fs::rename(moved, workspace().default_data_dir());
    EXPECT_EQ(request(port(), "GET", "/api/state", session()).status, 200);
  }
  fs::remove(workspace().error_log());
  {
    SCOPED_TRACE("journal locked by another writer");
    // Exclusive locking mode keeps readers out in rollback and in WAL mode alike.
    journal::Connection holder =
        journal::Connection::open(journal_file(), journal::OpenMode::ReadWriteCreate);
    holder.execute("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE lock_holder (x)");
    expect_failures_answered_and_logged("DatabaseError");
    holder.execute("ROLLBACK");
    holder.close();
    const HttpResponse after = request(port(), "GET", "/api/state", session(), {}, 30s);
    EXPECT_EQ(after.status, 200) << after.body;
  }
  EXPECT_TRUE(program_->running());
}

TEST_F(ProgramUnderAttack, AnnouncedBodiesTakeMemoryOnlyAsTheyArrive) {
  constexpr int kConnections = 16;
  const long before_kb = program_->status_field("VmRSS").value_or(0);
  std::vector<Socket> senders;
  for (int i = 0; i < kConnections; ++i) {
    senders.push_back(connect_loopback(port()));
    senders.back().send_all(
        format_request("POST", "/api/import",
                       session({{"Content-Length", std::to_string(128 << 20)}})) +
        "{");
  }
  // Sampled for a while: the routes meet the bodies within milliseconds of the heads.
  long peak_kb = before_kb;
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    peak_kb = std::max(peak_kb, program_->status_field("VmRSS").value_or(0));
    std::this_thread::sleep_for(20ms);
  }
  std::printf(
      "[ figures ] VmRSS before %.1f MB, peak with %d bodies of 128 MiB announced and 1 byte sent: "
      "%.1f MB\n",
      before_kb / 1024.0, kConnections, peak_kb / 1024.0);
  EXPECT_LT(peak_kb - before_kb, 100 * 1024)
      << "the announced bodies were allocated before they arrived";
  for (const Socket& sender : senders)
    EXPECT_TRUE(quiet_and_open(sender)) << "a waiting body was answered";
  senders.clear();
  EXPECT_EQ(request(port(), "GET", "/api/health").status, 200);
}

// A chunked body: the JSON text in pieces, then the last chunk.
std::string chunked(std::string_view method, std::string_view target, const Fields& headers,
                    const std::vector<std::string>& pieces) {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  for (const std::string& piece : pieces) {
    std::ostringstream size;
    size << std::hex << piece.size();
    text += size.str() + "\r\n" + piece + "\r\n";
  }
  return text + "0\r\n\r\n";
}

TEST_F(ProgramUnderAttack, ChunkedBodiesAreReadOrRefusedWithAClearAnswer) {
  const HttpResponse stored =
      parse_response(send_raw(port(), chunked("PUT", "/api/point-values/SIH5", session(),
                                              {"{\"point_", "value\": 1", "2.5}"})));
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, R"({"ok": true})");

  const HttpResponse malformed = parse_response(send_raw(
      port(), chunked("PUT", "/api/point-values/SIH5", session(), {"{\"point_value\": "})));
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(std::string(boost::json::parse(malformed.body).at("error").as_string())
                .rfind("Некорректный JSON: ", 0),
            0u)
      << malformed.body;

  // An upload is stored as a file of the announced length; without a length it is refused.
  const HttpResponse upload = parse_response(send_raw(
      port(), chunked("POST", "/api/videos", session({{"X-Filename", "a.mp4"}}), {"not a video"})));
  EXPECT_EQ(upload.status_line, "HTTP/1.0 411 Length Required");
  EXPECT_EQ(boost::json::parse(upload.body),
            (boost::json::object{{"error", "Не указана длина запроса"}}));
  EXPECT_FALSE(fs::exists(workspace().default_data_dir() / "media") &&
               !fs::is_empty(workspace().default_data_dir() / "media"));

  // A chunk size no parser can read is a malformed request.
  const std::string bad =
      "PUT /api/point-values/SIH5 HTTP/1.1\r\nTransfer-Encoding: chunked\r\nCookie: kvr_session=" +
      token_ + "\r\n\r\nzz\r\n{}\r\n0\r\n\r\n";
  EXPECT_EQ(parse_response(send_raw(port(), bad)).status, 400);
}

TEST_F(ProgramUnderAttack, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  const std::string body = R"({"point_value": 7})";
  const auto head = [&](const Fields& headers, std::size_t length) {
    std::string text = "PUT /api/point-values/SIH5 HTTP/1.1\r\nExpect: 100-continue\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  const Socket accepted = connect_loopback(port());
  accepted.send_all(head(session(), body.size()));
  EXPECT_EQ(read_until(accepted, "\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  accepted.send_all(body);
  const HttpResponse stored = parse_response(accepted.read_all());
  EXPECT_EQ(stored.status, 200) << stored.body;

  // A request refused before its body is read gets its final answer at once, without the 100.
  struct Case {
    std::string name;
    Fields headers;
    std::size_t length;
    int status;
  };
  const std::vector<Case> cases = {
      {"no session", {}, body.size(), 401},
      {"larger than a request may be", session(), (128u << 20) + 1, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket refused = connect_loopback(port());
    refused.send_all(head(c.headers, c.length));
    const HttpResponse answer = parse_response(refused.read_all(5s));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.status_line.find("100"), std::string::npos);
  }
}

TEST_F(ProgramUnderAttack, ARefusedOversizedBodyStillGetsItsAnswer) {
  // The client sends the whole body before it reads, as simple clients do; the refusal was
  // written at the head, and closing on the unread body would reset it away.
  const std::size_t length = (128u << 20) + 1;
  const Socket client = connect_loopback(port());
  client.send_all(format_request("PUT", "/api/point-values/SIH5",
                                 session({{"Content-Length", std::to_string(length)}})));
  EXPECT_EQ(send_filler(client, length), length)
      << "the server broke the connection while the body was sent";
  const HttpResponse answer = parse_response(client.read_all());
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(boost::json::parse(answer.body),
            (boost::json::object{{"error", "Слишком большой запрос"}}));
}

TEST_F(ProgramUnderAttack, TricklingHeadsDoNotDelayAFreshRequest) {
  constexpr int kSlow = 1000;
  if (!allow_descriptors(kSlow + 256))
    GTEST_SKIP() << "the descriptor limit allows fewer than " << kSlow << " connections";
  std::vector<Socket> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(connect_loopback(port()));
    slow.back().send_all("GET /api/health HTTP/1.0\r\nX-Slow: ");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One more byte of the header value on each connection, round after round.
    while (!stop) {
      for (const Socket& socket : slow) {
        if (stop) break;
        socket.send_all("a");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  std::this_thread::sleep_for(500ms);

  std::vector<double> times_ms;
  for (int i = 0; i < 5; ++i) {
    const auto started = Clock::now();
    int status = 0;
    try {
      status = request(port(), "GET", "/api/health", {}, {}, 20s).status;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    times_ms.push_back(elapsed_ms(started));
    EXPECT_EQ(status, 200);
  }
  stop = true;
  trickle.join();
  std::sort(times_ms.begin(), times_ms.end());
  int still_open = 0;
  for (const Socket& socket : slow) still_open += quiet_and_open(socket) ? 1 : 0;
  std::printf(
      "[ figures ] fresh GET /api/health with %d connections trickling their heads: median %.1f "
      "ms, "
      "slowest %.1f ms; %d of them still open\n",
      kSlow, times_ms[times_ms.size() / 2], times_ms.back(), still_open);
  EXPECT_LT(times_ms.back(), 1000.0);
  slow.clear();
  EXPECT_TRUE(program_->running());
}

TEST_F(ProgramUnderAttack, OnlyThisMachinesNamesReachTheProgram) {
  const std::string own = std::to_string(port());
  const std::string other = std::to_string(port() == 65535 ? port() - 1 : port() + 1);
  struct Case {
    std::optional<std::string> host;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200},
      {"127.0.0.1", 200},
      {"127.0.0.1:" + own, 200},
      {"localhost:" + own, 200},
      {"LocalHost", 200},
      {"[::1]:" + own, 200},
      {"kavrel.attacker.invalid:" + own, 403},
      {"127.0.0.1.attacker.invalid", 403},
      {"localhost:" + other, 403},
      {"127.0.0.1@attacker.invalid", 403},
      {"127.0.0.2:" + own, 403},
      {"[::1]x", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no Host)"));
    Fields headers = session();
    if (c.host) headers.emplace_back("Host", *c.host);
    EXPECT_EQ(request(port(), "GET", "/api/health", headers).status, c.status);
    const HttpResponse page = request(port(), "GET", "/", headers);
    EXPECT_EQ(page.status, c.status);
    if (c.status == 403 && page.status == 403) {
      EXPECT_EQ(page.body, R"({"error": "Недопустимый адрес сервера"})");
      expect_security_headers(page);
    }
  }
  // The session cookie does not help a page that reached the port under another name.
  const HttpResponse shutdown =
      request(port(), "POST", "/api/shutdown",
              session({{"Host", "rebound.attacker.invalid:" + own}, {"Content-Length", "0"}}));
  EXPECT_EQ(shutdown.status, 403);
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace kavrel::e2e
