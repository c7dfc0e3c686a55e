// Covered: HTTP/1.0 framing on a real socket, standard 400 answers for malformed, oversized and
// ambiguous heads, clients that stay silent or trickle their heads (and the oldest of them shed at
// the limit of open connections), bodies read in pieces, chunked and cut short, Expect:
// 100-continue, the limit of requests served at once, handler errors, the shutdown, a port that is
// taken.
#include "api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kavrel::api {
namespace {

using namespace std::chrono_literals;

// A plain client socket with a receive time-out, so a broken server fails the test, not hangs it.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Five seconds bound each single recv, not a whole read: a peer that keeps sending small
    // pieces restarts the wait every time.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is stored, not asserted, because the shutdown test expects a refused connection.
    // The kernel completes the handshake for a listening socket, so success does not mean the
    // server has accepted the connection yet; tests that depend on that call wait_open.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // Loops because one send may take only part of the bytes. A server may answer and close before
  // it has read everything, as with an oversized head, so a failed send just ends the loop and the
  // test judges the answer. MSG_NOSIGNAL turns a write to a closed peer into an error where
  // SIGPIPE would kill the test process.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Closes only the sending half: the server reads end of stream, while this side can still
  // receive the answer.
  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  // What arrives until `end` has (or the server closes, or the time-out).
  std::string receive_until(std::string_view end) {
    std::string out;
    char buffer[4096];
    // Searches the whole text again after each piece, so an end mark split over two receives is
    // still found. Bytes that arrived together with the mark are returned too.
    while (out.find(end) == std::string::npos) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the server has neither written nor closed within `wait`.
  bool quiet_for(std::chrono::milliseconds wait) {
    pollfd waiting{fd_, POLLIN, 0};
    // Zero from poll means the time ran out. Data, end of stream and socket errors all give
    // another value, and a wait of 0 ms just samples the present state.
    return ::poll(&waiting, 1, static_cast<int>(wait.count())) == 0;
  }
  // Everything until the server closes (or the time-out).
  std::string receive_all() {
    std::string out;
    char buffer[65536];
    while (true) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      // End of stream, a reset and the time-out end the loop alike, so an empty result says only
      // that no byte arrived.
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One connection per call. The sending side stays open, so the return depends on the server
// closing after its answer; otherwise the call lasts until the receive time-out.
std::string exchange(std::uint16_t port, std::string_view request) {
  Client client(port);
  client.send(request);
  return client.receive_all();
}

// Runs an AppServer on a thread of its own while the test body plays the clients. Call start()
// first: port() and wait_open() dereference server_, which is null until then.
class Server : public ::testing::Test {
 protected:
  void start(RequestHandler handler, ServerLimits limits = {}) {
    // Port 0 lets the kernel choose a free port, so tests cannot collide on a fixed one. The
    // server is built before the thread starts, which makes port() usable as soon as start()
    // returns.
    server_ = std::make_unique<AppServer>("127.0.0.1", 0, std::move(handler), limits);
    loop_ = std::thread([this] { server_->serve_forever(); });
  }
  // The shutdown has to precede the join, or the join would wait for a loop nobody stops. The
  // joinable check covers tests that never started the loop or have already joined it; destroying
  // a thread that is still joinable would end the process.
  void TearDown() override {
    if (server_) server_->shutdown();
    if (loop_.joinable()) loop_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  // Waits (bounded) until the server holds `count` connections open.
  void wait_open(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_->open_connections() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server_->open_connections(), count);
  }

  std::unique_ptr<AppServer> server_;
  std::thread loop_;
};

// The body repeats what the server parsed, so a test can check method and target from the answer:
// "GET /a?b=1" is 10 bytes, hence Content-Length: 10.
RequestHandler echo_target() {
  return [](Exchange& exchange) {
    const std::string body = std::string(exchange.method()) + " " + std::string(exchange.target());
    exchange.write_head(200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}});
    exchange.write_body(body);
  };
}

TEST_F(Server, AnswersOneRequestPerConnectionInHttp10) {
  start(echo_target());
  // The request asks for HTTP/1.1 and keep-alive; the answer must still be HTTP/1.0.
  const std::string answer = exchange(port(), "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  // rfind with position 0 can match only at the start, so this is a prefix test; the other tests
  // use the same idiom. The Date value varies, so the check stops before it and resumes at GMT.
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nServer: KavrelStudio/3.2.8\r\nDate: ", 0), 0u) << answer;
  EXPECT_NE(answer.find(" GMT\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nGET /a?b=1"),
            std::string::npos)
      << answer;
}

TEST_F(Server, MalformedAndOversizedHeadsGetTheStandard400) {
  // The X-Big value alone is 8192 bytes, twice this limit, so that request fails on size while the
  // other three are short but malformed.
  start(echo_target(), ServerLimits{.max_head_bytes = 4096});
  for (const std::string& request :
       {std::string("NOT A REQUEST\r\n\r\n"), std::string("GET / HTTP/9\r\n\r\n"),
        "GET / HTTP/1.0\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n",
        std::string("GET / HTTP/1.0\r\nContent-Length: abc\r\n\r\n")}) {
    // Cut to 30 characters to keep the 8 KiB field out of the failure output.
    SCOPED_TRACE(request.substr(0, 30));
    const std::string answer = exchange(port(), request);
    EXPECT_EQ(answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Type: text/html;charset=utf-8"), std::string::npos);
  }
}

TEST_F(Server, SilentClientsAreDroppedAndDoNotHoldOthersUp) {
  // 300 ms lies far below the client's 5 s receive time-out, so the server's deadline comes first.
  start(echo_target(), ServerLimits{.head_timeout = 300ms});
  Client silent(port());
  Client half(port());
  // No blank line ends this head, so it stays incomplete just like that of the client that sends
  // nothing.
  half.send("GET / HTTP/1.0\r\nHost:");
  EXPECT_EQ(exchange(port(), "GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
  // Both are closed by the server after the head time-out, without an answer.
  EXPECT_EQ(silent.receive_all(), "");
  EXPECT_EQ(half.receive_all(), "");
}

// Holds each request to /hold until release(); answers everything else at once.
class Gate {
 public:
  // The handler keeps a pointer to this gate, so the gate must outlive the held requests. Tests
  // release it and read the held answers before it leaves scope; the lock is dropped before the
  // head is written, so an answered request no longer touches the gate.
  RequestHandler handler() {
    return [this](Exchange& exchange) {
      if (exchange.target() == "/hold") {
        std::unique_lock lock(mutex_);
        ++held_;
        // One condition variable serves both the test waiting for arrivals and the handlers
        // waiting for release, hence notify_all: a single wake-up could reach the wrong waiter.
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      exchange.write_head(200, {{"Content-Length", "0"}});
    };
  }
  // Gives up after 5 s without reporting it; the caller's later checks have to show the failure.
  // held_ only grows, so it counts arrivals, not requests held at this moment.
  void wait_held(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return held_ >= count; });
  }
  // Opens the gate for good: requests to /hold that come later pass straight through.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

TEST_F(Server, RequestsBeyondTheServedLimitWaitForAFreeThread) {
  Gate gate;
  start(gate.handler(), ServerLimits{.max_connections = 2});
  Client first(port());
  Client second(port());
  first.send("GET /hold HTTP/1.0\r\n\r\n");
  second.send("GET /hold HTTP/1.0\r\n\r\n");
  // Both places must be taken before the third client connects, or it might be served in place of
  // one of them.
  gate.wait_held(2);
  Client third(port());
  third.send("GET /third HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(third.quiet_for(200ms)) << "served beyond the limit";
  gate.release();
  for (Client* client : {&first, &second, &third}) {
    EXPECT_EQ(client->receive_all().rfind("HTTP/1.0 200 OK", 0), 0u);
  }
  // Three requests were answered, yet the peak stayed at 2: the third ran only after a place came
  // free.
  EXPECT_EQ(server_->peak_connections(), 2u);
}

TEST_F(Server, HeadsStillArrivingTakeNoServedPlace) {
  start(echo_target(), ServerLimits{.max_connections = 2});
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Client>(port()));
    slow.back()->send("GET /slow HTTP/1.0\r\nX-Slow: a");
  }
  // All 20 unfinished heads, ten times the served limit, must be open at the server before the
  // timed request; otherwise that request might simply overtake them.
  wait_open(20);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(port(), "GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Still open and unanswered: serving the other request cost none of the slow clients its
  // connection.
  for (const auto& client : slow) EXPECT_TRUE(client->quiet_for(0ms));
}

TEST_F(Server, AtTheOpenLimitTheOldestUnfinishedHeadIsShed) {
  Gate gate;
  start(gate.handler(), ServerLimits{.max_open_connections = 8});
  // The oldest connection of all has sent its whole head: it is being served and stays.
  Client held(port());
  held.send("GET /hold HTTP/1.0\r\n\r\n");
  gate.wait_held(1);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 7; ++i) {
    slow.push_back(std::make_unique<Client>(port()));
    slow.back()->send("GET /slow HTTP/1.0\r\nX-Slow: a");
    // Waiting after each connect makes the server's order of age equal the index in slow. The
    // expected count is the held connection plus i + 1 slow ones: 2 for the first, 8, the limit,
    // for the last.
    wait_open(static_cast<std::size_t>(i) + 2);
  }
  for (std::size_t fresh = 0; fresh < 3; ++fresh) {
    SCOPED_TRACE(fresh);
    // This is the ninth connection, so room must be made for it by dropping slow[fresh].
    EXPECT_EQ(exchange(port(), "GET /fresh HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
    // Closed without an answer, oldest first; the younger ones wait on.
    EXPECT_EQ(slow[fresh]->receive_all(), "");
    EXPECT_TRUE(slow[fresh + 1]->quiet_for(0ms));
    // After the shed head and the finished request are gone, the held connection and six slow ones
    // remain. The new slow client below restores 8, so each round starts at the limit again.
    wait_open(7);
    slow.push_back(std::make_unique<Client>(port()));
    slow.back()->send("GET /slow HTTP/1.0\r\nX-Slow: a");
    wait_open(8);
  }
  // Seven clients started and three were added, so slow holds ten; indexes 0 to 2 were shed and 3
  // to 9 must be untouched.
  for (std::size_t younger = 3; younger < slow.size(); ++younger) EXPECT_TRUE(slow[younger]->quiet_for(0ms));
  EXPECT_TRUE(held.quiet_for(0ms));
  gate.release();
  EXPECT_EQ(held.receive_all().rfind("HTTP/1.0 200 OK", 0), 0u);
}

TEST_F(Server, BodiesAreReadInPiecesAndACutBodyIsAnError) {
  // Atomic because the handler writes these on a server thread while the test reads them.
  std::atomic<std::size_t> total{0};
  std::atomic<bool> failed{false};
  start([&](Exchange& exchange) {
    char piece[65536];
    try {
      while (const std::size_t got = exchange.read_body(piece, sizeof piece)) total += got;
    } catch (const HttpError&) {
      failed = true;
    }
    exchange.write_head(200, {{"Content-Length", "0"}});
  });
  // The extra 17 bytes keep the length from being a multiple of the 65536-byte buffer, so the end
  // of the body falls inside a piece.
  const std::string body(3 * 1024 * 1024 + 17, 'b');
  const std::string answer =
      exchange(port(), "POST /u HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(total.load(), body.size());
  EXPECT_FALSE(failed.load());

  total = 0;
  Client cut(port());
  cut.send("POST /u HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789");
  cut.close_sending();
  // Waits for the answer, which the handler writes after its read loop, so failed and total are
  // final when checked.
  cut.receive_all();
  EXPECT_TRUE(failed.load());
  // The ten bytes that did arrive were handed over before the error was raised.
  EXPECT_EQ(total.load(), 10u);
}

TEST_F(Server, AnErrorInTheHandlerGetsTheStandard500UnlessTheAnswerBegan) {
  start([](Exchange& exchange) {
    // Once a 200 head is out the status cannot change, so the later throw must not add a second
    // answer; the client gets the head without the promised 100 bytes.
    if (exchange.target() == "/began") exchange.write_head(200, {{"Content-Length", "100"}});
    throw std::runtime_error("route failed");
  });
  // The second round shows that a throwing handler does not stop the server from answering the
  // next request.
  for (int i = 0; i < 2; ++i) {
    const std::string answer = exchange(port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/html;charset=utf-8"), std::string::npos);
  }
  const std::string began = exchange(port(), "GET /began HTTP/1.0\r\n\r\n");
  EXPECT_EQ(began.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(began.find("500"), std::string::npos);
}

// Answers the number of body bytes read, or the error that ended the reading.
RequestHandler count_body() {
  return [](Exchange& exchange) {
    std::string answer;
    try {
      std::size_t total = 0;
      // Seven bytes do not line up with the 5- and 16-byte chunks used below, so reads have to
      // cope with chunk borders.
      char piece[7];
      while (const std::size_t got = exchange.read_body(piece, sizeof piece)) total += got;
      answer = std::to_string(total);
    } catch (const HttpError& error) {
      // A reading error is sent as the body of a 200 answer, so a 400 status in these tests comes
      // from the server and not from this handler.
      answer = error.what();
    }
    exchange.write_head(200, {{"Content-Length", std::to_string(answer.size())}});
    exchange.write_body(answer);
  };
}

// The first blank line ends the head; the 4 skips its two CRLF pairs. Text without one gives an
// empty string.
std::string body_of(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST_F(Server, ChunkedBodiesAreReadAndAmbiguousFramingIsRefused) {
  start(count_body());
  // Chunk sizes are hexadecimal: 5 plus 0x10 = 16 gives the expected 21. The extension after the
  // semicolon and the trailer field must not be counted as body.
  const std::string chunked =
      "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n10;ext=1\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n";
  EXPECT_EQ(body_of(exchange(port(), chunked)), "21");
  // The head is valid, so the request reaches the handler; the bad chunk size "zz" shows up only
  // when the body is read.
  const std::string cut = exchange(port(), "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_NE(body_of(cut).find("reading the request body"), std::string::npos) << cut;

  struct Case {
    const char* name;
    std::string request;
  };
  // Each head leaves the end of the body or the addressed host open to more than one reading, or
  // names a coding other than chunked, so it must be refused before the handler runs.
  const Case refused[] = {
      {"length and chunked", "POST /u HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"coding other than chunked", "POST /u HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
      {"chunked not last", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc"},
      {"two lengths", "POST /u HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(port(), c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << answer.substr(0, 200);
  }
}

TEST_F(Server, ExpectContinueIsAnsweredWhenTheBodyIsFirstRead) {
  start([](Exchange& exchange) {
    if (exchange.target() == "/refuse") {
      // Answers without touching the body, so no interim 100 may be sent: the client must see the
      // 403 as the very first line.
      exchange.write_head(403, {{"Content-Length", "0"}});
      return;
    }
    count_body()(exchange);
  });
  {
    SCOPED_TRACE("read");
    Client client(port());
    client.send("POST /u HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n");
    // The body is held back until this arrives. The mixed-case value shows that letter case does
    // not matter, and the exact comparison shows that nothing follows the interim head yet.
    EXPECT_EQ(client.receive_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("abcd");
    const std::string answer = client.receive_all();
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(body_of(answer), "4");
  }
  {
    SCOPED_TRACE("refused without reading");
    Client client(port());
    client.send("POST /refuse HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(client.receive_all().rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
  }
  {
    SCOPED_TRACE("HTTP/1.0 client: the expectation is ignored");
    const std::string answer = exchange(port(), "POST /u HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nabcd");
    // The answer must start with the 200, which proves that no interim 100 was sent to the
    // HTTP/1.0 client.
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  }
  {
    SCOPED_TRACE("an expectation of another kind");
    const std::string answer = exchange(port(), "POST /u HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 4\r\n\r\nabcd");
    EXPECT_EQ(answer.rfind("HTTP/1.0 417 Expectation Failed\r\n", 0), 0u) << answer;
  }
}

TEST_F(Server, ShutdownStopsTheLoopAndClosesTheSocket) {
  start(echo_target());
  // Read now, since the port is needed after the socket has been closed.
  const std::uint16_t bound = port();
  server_->shutdown();
  // The loop has to be finished before server_close() takes the listening socket away.
  loop_.join();
  server_->server_close();
  EXPECT_FALSE(Client(bound).connected());
  // Shutting down a stopped server returns at once.
  server_->shutdown();
}

TEST(AppServerLifecycle, ShutdownBeforeTheLoopAndATakenPort) {
  AppServer server("127.0.0.1", 0, echo_target());
  // The request to stop must be remembered although no loop is running. There is no second thread
  // here, so if it were lost, serve_forever() would block the test.
  server.shutdown();
  server.serve_forever();  // returns at once
  // The first server has stopped its loop but not closed its socket, so its port is still taken
  // and the constructor itself must throw.
  EXPECT_THROW(AppServer("127.0.0.1", server.port(), echo_target()), BindError);
}

}  // namespace
}  // namespace kavrel::api
