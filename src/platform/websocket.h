// A WebSocket client for ws:// and wss:// URLs (Boost.Beast over OpenSSL). One connection per run:
// the caller's thread connects, reads and calls the handlers; any other thread may end the
// connection at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavrel::platform {

struct WebSocketOptions {
  // A ping goes out this long after the connection opened and after each answer; the connection
  // ends when no pong arrives within ping_timeout of a ping.
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds ping_timeout{10000};
  // Name resolution, TCP connect, TLS and the upgrade together must end within this time.
  std::chrono::milliseconds connect_timeout{10000};
  // A longer message ends the connection with an error.
  std::size_t max_message_bytes = 4 * 1024 * 1024;
  // When not zero, once the connection is open a read that found the socket empty makes the next
  // read from the socket wait this long: messages that trickle in are read in bursts, one wake-up
  // per interval, at the price of that much delay. A busy connection is read without pauses.
  std::chrono::milliseconds read_gather{0};
};

// Called in the thread that runs the client. Any may be empty.
struct WebSocketHandlers {
  std::function<void()> on_open;                       // the upgrade succeeded
  std::function<void(std::string_view text)> on_message;  // each text message; binary ones are skipped
  std::function<void(const std::string& error)> on_error;  // what ended or broke the connection
  std::function<void()> on_close;                      // once at the end of every run
};

class WebSocketClient {
 public:
  // `url`: ws://host[:port]/target or wss://host[:port]/target. Throws HttpError for another
  // scheme or a URL that cannot be read.
  explicit WebSocketClient(std::string url, WebSocketOptions options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and serves the connection in the calling thread until it ends: closed by the peer,
  // dropped, unanswered ping, a read or TLS error, or close(). Failures go to on_error (connection
  // refused, host name or certificate not verified, upgrade refused, ping time-out …) and never
  // throw; on_close follows in every case. A handler that throws ends the connection with its
  // message as the error. Call once per client.
  //
  // wss:// verifies the server certificate and its host name (or IP address) against the system
  // store, plus the bundle named by SSL_CERT_FILE when that is set.
  void run(const WebSocketHandlers& handlers);

  // Ends the connection from any thread without waiting for anything more to arrive. When the
  // connection is open, what has already reached the socket (and what the client holds read) is
  // still handed to on_message first, however long the gathering interval has left; then a close
  // frame is sent (the peer is not waited for longer than a moment) and run() returns. Before the
  // open the attempt ends at once. Before run(), run() then returns at once without connecting;
  // after run(), nothing happens.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::platform
