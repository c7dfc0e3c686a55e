// The WebSocket client against the local ws/wss server.
//   Messages: text in order and binary skipped over ws and wss, the upgrade target and request.
//   Failures before the open: bad URLs, refused connection, silent server, refused upgrade,
//     certificates that do not verify.
//   Keep-alive: answered pings keep the connection, unanswered ones end it.
//   Gathering: a quiet stream read in bursts, a busy one without pauses.
//   Endings: close() from another thread or before run(), what arrived before a close still
//     handed over, the server's close frame or drop,
//     a throwing handler, a message over the limit.
#include "platform/websocket.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../support/local_servers.h"
#include "common/errors.h"

namespace kavrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::LocalWebSocketServer;
using testing::Transport;
using testing::WebSocketPeer;

// Generous for the sanitizer build: these bound behaviour, they do not measure it.
constexpr milliseconds kPatience{5000};

struct Outcome {
  bool opened = false;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  int closes = 0;
  milliseconds took{0};
};

// Runs a client to its end on this thread; `on_message` may act on the client after each message.
Outcome run_client(WebSocketClient& client,
                   const std::function<void(WebSocketClient&, const Outcome&)>& on_message = {},
                   const std::function<void()>& on_open = {}) {
  Outcome outcome;
  WebSocketHandlers handlers;
  handlers.on_open = [&] {
    outcome.opened = true;
    if (on_open) on_open();
  };
  handlers.on_message = [&](std::string_view text) {
    outcome.messages.emplace_back(text);
    if (on_message) on_message(client, outcome);
  };
  handlers.on_error = [&](const std::string& error) { outcome.errors.push_back(error); };
  handlers.on_close = [&] { ++outcome.closes; };
  const auto started = steady_clock::now();
  client.run(handlers);
  outcome.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  return outcome;
}

Outcome run_client(const std::string& url, WebSocketOptions options = {}) {
  WebSocketClient client(url, options);
  return run_client(client);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += "[" + text + "]";
  return all;
}

// ---------------------------------------------------------------------------------------------
// Messages

class Messages : public ::testing::TestWithParam<Transport> {
 protected:
  testing::TrustTestAuthority trust_;
};

TEST_P(Messages, TextArrivesInOrderBinaryIsSkippedAndTheServerSeesTheClose) {
  std::promise<bool> server_saw_close;
  LocalWebSocketServer server(GetParam(), [&](WebSocketPeer& peer) {
    peer.send("one");
    peer.send_binary("binary");
    peer.send("two");
    peer.send(std::string(100000, 'x'));
    server_saw_close.set_value(peer.wait_closed(kPatience));
  });

  WebSocketClient client(server.url() + "/stream?streams=btcusdt@aggTrade");
  const Outcome outcome = run_client(client, [](WebSocketClient& running, const Outcome& seen) {
    if (seen.messages.size() == 3) running.close();
  });

  EXPECT_TRUE(outcome.opened);
  ASSERT_EQ(outcome.messages.size(), 3u) << joined(outcome.messages);
  EXPECT_EQ(outcome.messages[0], "one");
  EXPECT_EQ(outcome.messages[1], "two");
  EXPECT_EQ(outcome.messages[2], std::string(100000, 'x'));
  EXPECT_EQ(outcome.errors, std::vector<std::string>{});
  EXPECT_EQ(outcome.closes, 1);
  EXPECT_TRUE(server_saw_close.get_future().get());
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/stream?streams=btcusdt@aggTrade"});
}

INSTANTIATE_TEST_SUITE_P(Transports, Messages, ::testing::Values(Transport::plain, Transport::tls),
                         [](const auto& info) {
                           return std::string(info.param == Transport::plain ? "ws" : "wss");
                         });

TEST(WebSocketUrl, RefusesWhatIsNotAWebSocketUrl) {
  for (const char* url : {"http://127.0.0.1/", "wss://", "no url at all", "ws://127.0.0.1:99999/",
                          "ws://127.0.0.1:0/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(WebSocketClient client(url), HttpError);
  }
}

// ---------------------------------------------------------------------------------------------
// Failures before the open

// A port that completes TCP connections in the kernel's backlog and then never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string without_scheme(const std::string& url) { return url.substr(url.find("://") + 3); }

TEST(WebSocketConnect, FailuresEndTheRunWithTheReason) {
  testing::TrustTestAuthority trust;
  const SilentListener silent;
  testing::LocalHttpServer http(Transport::plain, [](const testing::HttpRequestSeen&) {
    return testing::HttpAnswer{.status = 404, .body = "{}"};
  });
  const std::string refused = testing::unreachable_url("ws");
  const std::string refused_tls = testing::unreachable_url("wss");
  const std::string http_authority = without_scheme(http.url());

  struct Case {
    std::string name;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"refused", refused, "connect " + without_scheme(refused) + ": Connection refused"},
      {"refused TLS", refused_tls,
       "connect " + without_scheme(refused_tls) + ": Connection refused"},
      {"silent server", "wss://" + silent.authority(),
       "connect " + silent.authority() + ": no connection within 300 ms"},
      {"upgrade refused", "ws://" + http_authority + "/ws?x=1",
       "WebSocket upgrade refused: HTTP 404 Not Found"},
  };
  WebSocketOptions options;
  options.connect_timeout = milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_client(c.url, options);
    EXPECT_FALSE(outcome.opened);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(outcome.closes, 1);
    EXPECT_LT(outcome.took, milliseconds(2000));
  }

  // The refused upgrade shows the request as the client sent it.
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ws?x=1");
  std::map<std::string, std::string> headers(requests[0].headers.begin(),
                                             requests[0].headers.end());
  EXPECT_EQ(headers["Host"], http_authority);
  EXPECT_EQ(headers["User-Agent"], "Kavrel/1.1");
  EXPECT_EQ(headers["Upgrade"], "websocket");
}

TEST(WebSocketConnect, CertificatesThatDoNotVerifyEndTheRunBeforeTheOpen) {
  struct Case {
    std::string name;
    Transport transport;
    bool trusted;
  };
  const Case cases[] = {
      {"signed by an unknown authority", Transport::tls_untrusted, true},
      {"test authority not trusted", Transport::tls, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::TrustTestAuthority> trust;
    if (c.trusted) trust.emplace();
    bool session_ran = false;
    LocalWebSocketServer server(c.transport, [&](WebSocketPeer&) { session_ran = true; });
    const Outcome outcome = run_client(server.url());
    EXPECT_FALSE(outcome.opened);
    EXPECT_EQ(
        outcome.errors,
        std::vector<std::string>{
            "TLS handshake: certificate verify failed: unable to get local issuer certificate"});
    EXPECT_EQ(outcome.closes, 1);
    EXPECT_EQ(server.accepted().size(), 1u);
    EXPECT_EQ(server.targets(), std::vector<std::string>{});
    EXPECT_FALSE(session_ran);
  }
}

// Another name of 127.0.0.1 in the hosts file, which the test certificate does not carry.
std::optional<std::string> other_loopback_name() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(words >> address) || address != "127.0.0.1") continue;
    while (words >> name) {
      if (name != "localhost") return name;
    }
  }
  return std::nullopt;
}

TEST(WebSocketConnect, CertificateForAnotherNameDoesNotVerify) {
  const auto name = other_loopback_name();
  if (!name) GTEST_SKIP() << "the hosts file gives 127.0.0.1 no name besides localhost";
  testing::TrustTestAuthority trust;
  LocalWebSocketServer server(Transport::tls, [](WebSocketPeer&) {});
  const std::string port = server.url().substr(server.url().rfind(':') + 1);

  const Outcome outcome = run_client("wss://" + *name + ":" + port + "/");
  EXPECT_FALSE(outcome.opened);
  EXPECT_EQ(outcome.errors, std::vector<std::string>{
                                "TLS handshake: certificate verify failed: hostname mismatch"});
  EXPECT_EQ(outcome.closes, 1);
}

// ---------------------------------------------------------------------------------------------
// Keep-alive

TEST(WebSocketPing, AnsweredPingsKeepTheConnectionAndUnansweredOnesEndIt) {
  std::atomic<int> pings_answered{0};
  std::atomic<bool> open_after_a_while{false};
  std::promise<steady_clock::time_point> stopped;
  LocalWebSocketServer server(Transport::plain, [&](WebSocketPeer& peer) {
    open_after_a_while = !peer.wait_closed(milliseconds(1200));
    pings_answered = peer.pings();
    peer.stop_answering_pings();
    stopped.set_value(steady_clock::now());
  });

  WebSocketOptions options;
  options.ping_interval = milliseconds(200);
  options.ping_timeout = milliseconds(300);
  const Outcome outcome = run_client(server.url(), options);
  const auto ended = steady_clock::now();

  EXPECT_TRUE(outcome.opened);
  EXPECT_TRUE(open_after_a_while);
  EXPECT_GE(pings_answered, 3);
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"ping timed out: no answer within 300 ms"});
  EXPECT_EQ(outcome.closes, 1);
  // No sooner than one time-out after the last answer, no later than an interval and a time-out
  // (with room for a slow build).
  const auto after_stop = ended - stopped.get_future().get();
  EXPECT_GE(after_stop, milliseconds(200));
  EXPECT_LT(after_stop, milliseconds(1500));
}

// ---------------------------------------------------------------------------------------------
// Endings

TEST(WebSocketGather, AQuietStreamIsReadInBurstsAndABusyOneWithoutPauses) {
  // 40 messages 10 ms apart: read in a few bursts, each message still there and in order.
  LocalWebSocketServer trickle(Transport::tls, [](WebSocketPeer& peer) {
    for (int n = 0; n < 40; ++n) {
      peer.send(std::to_string(n));
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  testing::TrustTestAuthority trust;
  WebSocketOptions options;
  options.read_gather = milliseconds(200);
  std::vector<steady_clock::time_point> arrivals;
  {
    WebSocketClient client(trickle.url(), options);
    const Outcome outcome = run_client(client, [&](WebSocketClient& self, const Outcome& so_far) {
      arrivals.push_back(steady_clock::now());
      if (so_far.messages.size() == 40) self.close();
    });
    ASSERT_EQ(outcome.messages.size(), 40u) << joined(outcome.errors);
    for (int n = 0; n < 40; ++n) EXPECT_EQ(outcome.messages[n], std::to_string(n));
  }
  // Messages of one burst follow each other at once; read one by one they would be 10 ms apart.
  // About 3 bursts are expected; a loaded machine may pause a burst's hand-over now and then, so
  // the bound only tells gathered reads (a dozen at most) from one wake-up per message (40).
  int bursts = 1;
  for (std::size_t i = 1; i < arrivals.size(); ++i) bursts += arrivals[i] - arrivals[i - 1] > milliseconds(5);
  EXPECT_LE(bursts, 12) << "one wake-up per message would make about 40";

  // A server sending as fast as it can is read on at once.
  constexpr int kBusy = 5000;
  LocalWebSocketServer busy(Transport::plain, [](WebSocketPeer& peer) {
    const std::string text(300, 'x');
    for (int n = 0; n < kBusy; ++n) peer.send(text);
  });
  options.read_gather = milliseconds(250);
  WebSocketClient client(busy.url(), options);
  const Outcome outcome = run_client(client, [&](WebSocketClient& self, const Outcome& so_far) {
    if (so_far.messages.size() == kBusy) self.close();
  });
  EXPECT_EQ(outcome.messages.size(), static_cast<std::size_t>(kBusy));
  EXPECT_LT(outcome.took, milliseconds(3000));
}

TEST(WebSocketClose, CloseFromAnotherThreadEndsTheRunAtOnceWhenTheServerNoLongerReads) {
  std::promise<void> deaf;
  std::promise<void> opened;
  LocalWebSocketServer server(Transport::tls, [&](WebSocketPeer& peer) {
    peer.stop_answering_pings();
    deaf.set_value();
  });
  testing::TrustTestAuthority trust;
  WebSocketClient client(server.url());
  Outcome outcome;
  std::thread runner([&] { outcome = run_client(client, {}, [&] { opened.set_value(); }); });

  ASSERT_EQ(deaf.get_future().wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(opened.get_future().wait_for(kPatience), std::future_status::ready);
  const auto asked = steady_clock::now();
  client.close();
  runner.join();
  const auto took = steady_clock::now() - asked;

  EXPECT_TRUE(outcome.opened);
  EXPECT_EQ(outcome.errors, std::vector<std::string>{});
  EXPECT_EQ(outcome.closes, 1);
  EXPECT_GE(took, milliseconds(200));  // the close frame went unanswered for its moment
  EXPECT_LT(took, milliseconds(1000));
  client.close();  // after the run: nothing happens
}

// What reached the socket before close() is still handed over, whether the client was reading
// or waiting out its gathering interval; a stream that keeps sending does not hold the close up.
TEST(WebSocketClose, CloseHandsOverWhatHasArrivedAndWaitsForNothingMore) {
  testing::TrustTestAuthority trust;
  struct Case {
    std::string name;
    Transport transport;
    milliseconds gather;
  };
  const Case cases[] = {
      {"reading", Transport::plain, milliseconds(0)},
      {"reading over TLS", Transport::tls, milliseconds(0)},
      // Far longer than the steps below: the two messages can only come out of the socket by the
      // close.
      {"gathering", Transport::plain, milliseconds(1000)},
      {"gathering over TLS", Transport::tls, milliseconds(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> first_read, go, sent;
    LocalWebSocketServer server(c.transport, [&](WebSocketPeer& peer) {
      peer.send("first");
      go.get_future().wait_for(kPatience);
      peer.send("a");
      peer.send("b");
      sent.set_value();
    });
    WebSocketOptions options;
    options.read_gather = c.gather;
    WebSocketClient client(server.url(), options);
    Outcome outcome;
    std::thread runner([&] {
      outcome = run_client(client, [&](WebSocketClient&, const Outcome& seen) {
        if (seen.messages.size() == 1) first_read.set_value();
      });
    });
    EXPECT_EQ(first_read.get_future().wait_for(kPatience), std::future_status::ready);
    go.set_value();
    EXPECT_EQ(sent.get_future().wait_for(kPatience), std::future_status::ready);
    std::this_thread::sleep_for(milliseconds(50));  // on loopback the bytes are here by now
    const auto asked = steady_clock::now();
    client.close();
    runner.join();
    EXPECT_EQ(outcome.messages, (std::vector<std::string>{"first", "a", "b"}));
    EXPECT_EQ(outcome.errors, std::vector<std::string>{});
    EXPECT_EQ(outcome.closes, 1);
    EXPECT_LT(steady_clock::now() - asked, milliseconds(1000));
  }

  // A server that never stops sending: the close reads no further than what was there.
  std::atomic<bool> sending{true};
  LocalWebSocketServer endless(Transport::plain, [&](WebSocketPeer& peer) {
    const std::string text(300, 'x');
    while (sending && peer.send(text)) {
    }
  });
  WebSocketOptions options;
  options.read_gather = milliseconds(250);
  WebSocketClient client(endless.url(), options);
  std::promise<void> flowing;
  Outcome outcome;
  std::thread runner([&] {
    outcome = run_client(client, [&](WebSocketClient&, const Outcome& seen) {
      if (seen.messages.size() == 100) flowing.set_value();
    });
  });
  EXPECT_EQ(flowing.get_future().wait_for(kPatience), std::future_status::ready);
  const auto asked = steady_clock::now();
  client.close();
  runner.join();
  sending = false;
  EXPECT_LT(steady_clock::now() - asked, milliseconds(1000));
  EXPECT_EQ(outcome.errors, std::vector<std::string>{});
  EXPECT_EQ(outcome.closes, 1);
}

TEST(WebSocketClose, CloseBeforeRunReturnsWithoutConnecting) {
  LocalWebSocketServer server(Transport::plain, [](WebSocketPeer&) {});
  WebSocketClient client(server.url());
  client.close();
  const Outcome outcome = run_client(client);
  EXPECT_FALSE(outcome.opened);
  EXPECT_EQ(outcome.errors, std::vector<std::string>{});
  EXPECT_EQ(outcome.closes, 1);
  EXPECT_LT(outcome.took, milliseconds(100));
  EXPECT_EQ(server.accepted().size(), 0u);
}

TEST(WebSocketClose, TheServerEndingTheConnectionEndsTheRunWithTheReason) {
  testing::TrustTestAuthority trust;
  struct Case {
    std::string name;
    Transport transport;
    bool drop;
    std::string error;
  };
  const Case cases[] = {
      {"close frame", Transport::plain, false, "closed by the server: 1000"},
      {"close frame over TLS", Transport::tls, false, "closed by the server: 1000"},
      {"dropped", Transport::plain, true,
       "read: the server ended the connection without a close frame (End of file)"},
      {"dropped over TLS", Transport::tls, true,
       "read: the server ended the connection without a close frame (stream truncated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalWebSocketServer server(c.transport, [&](WebSocketPeer& peer) {
      peer.send("last");
      c.drop ? peer.drop() : peer.close();
    });
    const Outcome outcome = run_client(server.url());
    EXPECT_TRUE(outcome.opened);
    EXPECT_EQ(outcome.messages, std::vector<std::string>{"last"});
    EXPECT_EQ(outcome.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(outcome.closes, 1);
    EXPECT_LT(outcome.took, kPatience);
  }
}

TEST(WebSocketClose, AThrowingHandlerOrALongMessageEndsTheConnection) {
  std::promise<bool> server_saw_close;
  LocalWebSocketServer throwing_server(Transport::plain, [&](WebSocketPeer& peer) {
    peer.send("bad");
    peer.send("never read");
    server_saw_close.set_value(peer.wait_closed(kPatience));
  });
  {
    WebSocketClient client(throwing_server.url());
    const Outcome outcome = run_client(client, [](WebSocketClient&, const Outcome&) {
      throw std::runtime_error("the message could not be read");
    });
    EXPECT_EQ(outcome.messages, std::vector<std::string>{"bad"});
    EXPECT_EQ(outcome.errors, std::vector<std::string>{"the message could not be read"});
    EXPECT_EQ(outcome.closes, 1);
    EXPECT_TRUE(server_saw_close.get_future().get());
  }

  LocalWebSocketServer long_server(Transport::plain, [](WebSocketPeer& peer) {
    peer.send(std::string(1024, 'a'));
    peer.send(std::string(1025, 'b'));
  });
  WebSocketOptions options;
  options.max_message_bytes = 1024;
  const Outcome outcome = run_client(long_server.url(), options);
  EXPECT_EQ(outcome.messages, std::vector<std::string>{std::string(1024, 'a')});
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"read: a message longer than 1024 bytes"});
  EXPECT_EQ(outcome.closes, 1);
}

}  // namespace
}  // namespace kavrel::platform
