// Local stand-ins for the outside services in tests and benchmarks: a test certificate
// authority, an HTTP(S) server with a scripted answer and a WebSocket (ws/wss) server with a
// scripted session per connection, all on 127.0.0.1.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::testing {

// A certificate authority made once per process, and a server certificate it signed for
// 127.0.0.1, ::1 and localhost. A second authority that nobody trusts signs another certificate
// for the same names, for verification failures.
struct TestCertificates {
  std::string ca_pem;            // the trusted authority's certificate
  std::filesystem::path ca_file;  // ca_pem written to a file in the temporary folder
  std::string server_cert_pem, server_key_pem;
  std::string untrusted_cert_pem, untrusted_key_pem;  // signed by the other authority

  static const TestCertificates& get();
};

// Points SSL_CERT_FILE at the test authority for its lifetime; the old value comes back after.
class TrustTestAuthority {
 public:
  TrustTestAuthority();
  ~TrustTestAuthority();
  TrustTestAuthority(const TrustTestAuthority&) = delete;
  TrustTestAuthority& operator=(const TrustTestAuthority&) = delete;

 private:
  std::optional<std::string> previous_;
};

enum class Transport { plain, tls, tls_untrusted };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestSeen {
  std::string method;
  std::string target;  // path and query exactly as sent
  HeaderList headers;
  std::string body;

  // The first header of this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](unsigned char a, unsigned char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before the answer is written
  bool drop = false;                   // close the connection without an answer
  std::vector<std::pair<std::string, std::string>> headers = {};  // further header lines, in order
};

// Answers every request with what the handler returns (handlers run on the server's threads; a
// request is answered while another waits in its delay). Records every request.
class LocalHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequestSeen&)>;
  LocalHttpServer(Transport transport, Handler handler);
  ~LocalHttpServer();  // stops listening and ends open connections
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
  std::string url() const;
  std::vector<HttpRequestSeen> requests() const;
  void set_handler(Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One accepted WebSocket connection, as the server's session function sees it. Unless told
// otherwise the peer keeps reading in the background: it answers pings and notices the client's
// close.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // The upgrade request's target, e.g. "/stream?streams=btcusdt@aggTrade".
  virtual std::string target() const = 0;
  // Sends one text message; false when the connection is gone.
  virtual bool send(std::string_view text) = 0;
  // Sends one binary message; false when the connection is gone.
  virtual bool send_binary(std::string_view data) = 0;
  // Stops reading: pings go unanswered and the client's close is no longer seen.
  virtual void stop_answering_pings() = 0;
  // Closes with a close frame / drops the TCP connection without one.
  virtual void close() = 0;
  virtual void drop() = 0;
  // Waits until the client closed the connection or it broke; true when that happened in time.
  virtual bool wait_closed(std::chrono::milliseconds timeout) = 0;
  // Number of pings received so far.
  virtual int pings() const = 0;
};

// Accepts WebSocket upgrades on any target and runs the session function for each connection on
// its own thread; when the function returns the connection stays open until the client closes it
// (or the server is destroyed).
class LocalWebSocketServer {
 public:
  using Session = std::function<void(WebSocketPeer&)>;
  LocalWebSocketServer(Transport transport, Session session);
  ~LocalWebSocketServer();  // ends every connection and joins every thread
  LocalWebSocketServer(const LocalWebSocketServer&) = delete;
  LocalWebSocketServer& operator=(const LocalWebSocketServer&) = delete;

  // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT", without a trailing slash.
  std::string url() const;
  // When each TCP connection was accepted, in order; also counts attempts whose upgrade failed.
  std::vector<std::chrono::steady_clock::time_point> accepted() const;
  // Targets of the upgrades that succeeded, in order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback URL where nothing listens (a port bound and closed again), with the given scheme.
std::string unreachable_url(std::string_view scheme);

}  // namespace kavrel::testing
