// The local HTTP server: HTTP/1.0 on a loopback address, one request per connection, with read
// time-outs and bounded request heads. Heads are read on the accept loop without a thread each;
// each request whose head is complete is served on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/exchange.h"

namespace kavrel::api {

// The operating system refused the listening address (most often: the port is taken).
class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerLimits {
  // The whole request head must arrive within this time, or the connection is dropped.
  std::chrono::milliseconds head_timeout{10'000};
  // Each piece of a request body, and each write of the answer, must make progress within this.
  std::chrono::milliseconds body_idle_timeout{30'000};
  std::chrono::milliseconds write_idle_timeout{300'000};
  // A request head (request line and headers) larger than this gets the standard 400 answer.
  std::uint32_t max_head_bytes = 16 * 1024;
  // Requests served at once; further complete requests wait, without a thread, until one is free.
  std::size_t max_connections = 512;
  // Connections open at once, those still sending their heads included; 0: as many as the
  // process's descriptor limit leaves room for (the constructor raises the soft limit towards
  // 8192 first). At the limit, a new connection takes the place of the one that has been sending
  // its head the longest, which is closed without an answer.
  std::size_t max_open_connections = 0;
};

// Called on the connection's thread for each request, once its head is complete. An exception that
// escapes gets the standard 500 answer, or closes the connection when the answer had begun.
// Before the handler runs, heads with two Host fields or a transfer coding other than chunked are
// answered 400 and an Expect other than 100-continue 417; a 100-continue expectation is answered
// when the handler first reads the body.
using RequestHandler = std::function<void(Exchange&)>;

class AppServer {
 public:
  // Binds the address with address reuse switched on. Throws BindError when it is refused.
  // Raises the process's soft descriptor limit when max_open_connections is 0.
  AppServer(const std::string& address, std::uint16_t port, RequestHandler handler,
            ServerLimits limits = {});
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Accepts connections on the calling thread until shutdown(). Returns at once when shutdown()
  // came first.
  void serve_forever();

  // Stops the accept loop and waits until serve_forever has returned; returns at once when the
  // loop is not running. Safe from any thread, also from a connection's own thread.
  void shutdown();

  // Closes the listening socket. Call after the loop has stopped.
  void server_close();

  std::uint16_t port() const;

  // Requests being served now, the most there have been at once, and the connections open now
  // (served, waiting for a thread, or still sending their heads).
  std::size_t active_connections() const;
  std::size_t peak_connections() const;
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavrel::api
