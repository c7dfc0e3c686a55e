// The local HTTP server: HTTP/1.0 on a loopback address, one request per connection, each
// connection on a thread of its own, with read time-outs and bounded request heads.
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
  // Connections served at once; further ones wait in the listen queue until a thread is free.
  std::size_t max_connections = 512;
};

// Called on the connection's thread for each request. An exception that escapes closes the
// connection without an answer (unless one was already written).
using RequestHandler = std::function<void(Exchange&)>;

class AppServer {
 public:
  // Binds the address with address reuse switched on. Throws BindError when it is refused.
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

  // Connections being served now, and the most there have been at once.
  std::size_t active_connections() const;
  std::size_t peak_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavrel::api
