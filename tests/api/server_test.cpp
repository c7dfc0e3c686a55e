// Covered: HTTP/1.0 framing on a real socket, standard 400 answers for malformed and oversized
// heads, clients that stay silent, bodies read in pieces and cut short, the connection limit, the
// shutdown, a port that is taken.
#include "api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes (or the time-out).
  std::string receive_all() {
    std::string out;
    char buffer[65536];
    while (true) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string exchange(std::uint16_t port, std::string_view request) {
  Client client(port);
  client.send(request);
  return client.receive_all();
}

class Server : public ::testing::Test {
 protected:
  void start(RequestHandler handler, ServerLimits limits = {}) {
    server_ = std::make_unique<AppServer>("127.0.0.1", 0, std::move(handler), limits);
    loop_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    if (server_) server_->shutdown();
    if (loop_.joinable()) loop_.join();
  }
  std::uint16_t port() const { return server_->port(); }

  std::unique_ptr<AppServer> server_;
  std::thread loop_;
};

RequestHandler echo_target() {
  return [](Exchange& exchange) {
    const std::string body = std::string(exchange.method()) + " " + std::string(exchange.target());
    exchange.write_head(200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}});
    exchange.write_body(body);
  };
}

TEST_F(Server, AnswersOneRequestPerConnectionInHttp10) {
  start(echo_target());
  const std::string answer = exchange(port(), "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nServer: KavrelStudio/3.2.8\r\nDate: ", 0), 0u) << answer;
  EXPECT_NE(answer.find(" GMT\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nGET /a?b=1"),
            std::string::npos)
      << answer;
}

TEST_F(Server, MalformedAndOversizedHeadsGetTheStandard400) {
  start(echo_target(), ServerLimits{.max_head_bytes = 4096});
  for (const std::string& request :
       {std::string("NOT A REQUEST\r\n\r\n"), std::string("GET / HTTP/9\r\n\r\n"),
        "GET / HTTP/1.0\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n",
        std::string("GET / HTTP/1.0\r\nContent-Length: abc\r\n\r\n")}) {
    SCOPED_TRACE(request.substr(0, 30));
    const std::string answer = exchange(port(), request);
    EXPECT_EQ(answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Type: text/html;charset=utf-8"), std::string::npos);
  }
}

TEST_F(Server, SilentClientsAreDroppedAndDoNotHoldOthersUp) {
  start(echo_target(), ServerLimits{.head_timeout = 300ms});
  Client silent(port());
  Client half(port());
  half.send("GET / HTTP/1.0\r\nHost:");
  EXPECT_EQ(exchange(port(), "GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
  // Both are closed by the server after the head time-out, without an answer.
  EXPECT_EQ(silent.receive_all(), "");
  EXPECT_EQ(half.receive_all(), "");
}

TEST_F(Server, ConnectionsBeyondTheLimitWaitForAFreeThread) {
  start(echo_target(), ServerLimits{.head_timeout = 300ms, .max_connections = 2});
  Client first(port());
  Client second(port());
  std::this_thread::sleep_for(50ms);
  // Accepted only once a silent client has been dropped; it is answered all the same.
  EXPECT_EQ(exchange(port(), "GET /third HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_LE(server_->peak_connections(), 2u);
}

TEST_F(Server, BodiesAreReadInPiecesAndACutBodyIsAnError) {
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
  cut.receive_all();
  EXPECT_TRUE(failed.load());
  EXPECT_EQ(total.load(), 10u);
}

TEST_F(Server, AnErrorInTheHandlerClosesWithoutAnAnswer) {
  start([](Exchange&) { throw std::runtime_error("route failed"); });
  EXPECT_EQ(exchange(port(), "GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(exchange(port(), "GET / HTTP/1.0\r\n\r\n"), "");
}

TEST_F(Server, ShutdownStopsTheLoopAndClosesTheSocket) {
  start(echo_target());
  const std::uint16_t bound = port();
  server_->shutdown();
  loop_.join();
  server_->server_close();
  EXPECT_FALSE(Client(bound).connected());
  // Shutting down a stopped server returns at once.
  server_->shutdown();
}

TEST(AppServerLifecycle, ShutdownBeforeTheLoopAndATakenPort) {
  AppServer server("127.0.0.1", 0, echo_target());
  server.shutdown();
  server.serve_forever();  // returns at once
  EXPECT_THROW(AppServer("127.0.0.1", server.port(), echo_target()), BindError);
}

}  // namespace
}  // namespace kavrel::api
