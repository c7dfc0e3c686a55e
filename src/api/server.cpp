#include "api/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <ctime>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "app/paths.h"
#include "common/errors.h"

namespace kavrel::api {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

const std::string kServerName = "KavrelStudio/" + std::string(app::kAppVersion);
constexpr std::size_t kDrainLimitBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTime{500};
// How long a worker thread waits for its next connection before it ends.
constexpr std::chrono::seconds kWorkerIdleTime{30};

// Asio opens sockets without close-on-exec. A program this process starts (the browser, through the
// URL opener) would inherit them, and a browser holding the listening socket keeps the port taken
// after this program has ended, so that the next start fails.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm calendar{};
  gmtime_r(&now, &calendar);
  char buffer[64];
  // The C locale is never changed, so the day and month names are the English ones HTTP needs.
  const std::size_t size = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &calendar);
  return std::string(buffer, size);
}

std::string_view error_explanation(int status) {
  switch (status) {
    case 400: return "Bad request syntax or unsupported request.";
    case 404: return "Nothing matches the given URI.";
    case 501: return "The server does not support this method.";
    default: return "The request could not be served.";
  }
}

// Runs one asynchronous operation on the connection's own io_context until it has completed. The
// stream's expiry timer runs on the same context, so a time-out ends the operation too.
template <typename Start>
error_code run_operation(net::io_context& context, Start&& start) {
  error_code result;
  std::forward<Start>(start)([&result](error_code code, std::size_t) { result = code; });
  context.restart();
  context.run();
  return result;
}

class Connection final : public Exchange {
 public:
  Connection(std::unique_ptr<net::io_context> context, tcp::socket socket, const ServerLimits& limits)
      : context_(std::move(context)), stream_(std::move(socket)), limits_(limits) {}

  void serve(const RequestHandler& handler) {
    parser_.header_limit(limits_.max_head_bytes);
    // Bodies are read in pieces by the routes, each of which bounds what it accepts.
    parser_.body_limit(boost::none);
    stream_.expires_after(limits_.head_timeout);
    const error_code code = run_operation(*context_, [this](auto done) {
      http::async_read_header(stream_, buffer_, parser_, std::move(done));
    });
    if (code) {
      // A client that went away or never finished its head gets no answer; a malformed or
      // oversized head gets the standard 400.
      if (code != beast::error::timeout && code != http::error::end_of_stream &&
          code != net::error::eof && code != net::error::connection_reset) {
        try {
          send_error(400);
        } catch (const std::exception&) {
        }
      }
      close();
      return;
    }
    try {
      handler(*this);
    } catch (...) {
      // The route could not answer: the connection closes without (the rest of) an answer.
    }
    close();
  }

  std::string_view method() const override { return parser_.get().method_string(); }
  std::string_view target() const override { return parser_.get().target(); }

  std::optional<std::string_view> header(std::string_view name) const override {
    const auto& fields = parser_.get();
    const auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    return found->value();
  }

  std::size_t read_body(char* buffer, std::size_t capacity) override {
    while (capacity > 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buffer;
      body.size = capacity;
      stream_.expires_after(limits_.body_idle_timeout);
      error_code code = run_operation(*context_, [this](auto done) {
        http::async_read_some(stream_, buffer_, parser_, std::move(done));
      });
      if (code == http::error::need_buffer) code = {};
      if (code) throw HttpError("reading the request body: " + code.message());
      const std::size_t got = capacity - body.size;
      if (got > 0) return got;
    }
    return 0;
  }

  void write_head(int status, const Headers& headers) override {
    http::response<http::empty_body> head;
    head.version(10);
    head.result(static_cast<unsigned>(status));
    head.set(http::field::server, kServerName);
    head.set(http::field::date, http_date());
    for (const Header& header : headers) head.insert(header.name, header.value);
    http::response_serializer<http::empty_body> serializer(head);
    answered_ = true;
    stream_.expires_after(limits_.write_idle_timeout);
    const error_code code = run_operation(*context_, [&](auto done) {
      http::async_write_header(stream_, serializer, std::move(done));
    });
    if (code) throw HttpError("writing the answer: " + code.message());
  }

  void write_body(std::string_view bytes) override {
    stream_.expires_after(limits_.write_idle_timeout);
    const error_code code = run_operation(*context_, [&](auto done) {
      net::async_write(stream_, net::buffer(bytes.data(), bytes.size()), std::move(done));
    });
    if (code) throw HttpError("writing the answer: " + code.message());
  }

  std::size_t write_file(int fd, std::uint64_t offset, std::size_t count) override {
    // The kernel copies the file to the socket itself; the socket is non-blocking, so a full send
    // buffer is waited for here, with the same idle time-out as every other write.
    error_code mode_error;
    stream_.socket().native_non_blocking(true, mode_error);
    if (mode_error) throw HttpError("writing the answer: " + mode_error.message());
    const int socket = stream_.socket().native_handle();
    auto position = static_cast<off_t>(offset);
    std::size_t sent = 0;
    while (sent < count) {
      const ssize_t wrote = ::sendfile(socket, fd, &position, count - sent);
      if (wrote > 0) {
        sent += static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote == 0) break;  // the file ended
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw HttpError(std::string("writing the answer: ") + std::strerror(errno));
      }
      pollfd writable{socket, POLLOUT, 0};
      const auto timeout = static_cast<int>(limits_.write_idle_timeout.count());
      const int ready = ::poll(&writable, 1, timeout);
      if (ready == 0) throw HttpError("writing the answer: timed out");
      if (ready < 0 && errno != EINTR) throw HttpError(std::string("writing the answer: ") + std::strerror(errno));
    }
    return sent;
  }

  void send_error(int status) override {
    const std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
    const std::string code = std::to_string(status);
    const std::string body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" +
                             code + " " + reason + "</title></head>\n<body>\n<h1>" + code + " " +
                             reason + "</h1>\n<p>" + std::string(error_explanation(status)) +
                             "</p>\n</body>\n</html>\n";
    write_head(status, {{"Connection", "close"},
                        {"Content-Type", "text/html;charset=utf-8"},
                        {"Content-Length", std::to_string(body.size())}});
    write_body(body);
  }

  bool answered() const override { return answered_; }

 private:
  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Request bytes left unread would turn the close into a reset, which can destroy the answer
    // before the client has read it; read and drop them for a short while first.
    if (!parser_.is_header_done() || !parser_.is_done()) drain();
    stream_.socket().close(ignored);
  }

  void drain() {
    std::array<char, 16384> scratch;
    std::size_t dropped = 0;
    stream_.expires_after(kDrainTime);
    while (dropped < kDrainLimitBytes) {
      std::size_t got = 0;
      error_code code;
      stream_.async_read_some(net::buffer(scratch), [&](error_code result, std::size_t bytes) {
        code = result;
        got = bytes;
      });
      context_->restart();
      context_->run();
      if (code) break;
      dropped += got;
    }
  }

  std::unique_ptr<net::io_context> context_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::buffer_body> parser_;
  const ServerLimits& limits_;
  bool answered_ = false;
};

}  // namespace

// Shared with the connection threads, which may outlive the AppServer object.
struct AppServer::Impl : std::enable_shared_from_this<AppServer::Impl> {
  Impl(RequestHandler request_handler, ServerLimits server_limits)
      : handler(std::move(request_handler)), limits(server_limits) {}

  void arm_accept() {
    auto next = std::make_unique<net::io_context>(1);
    net::io_context& next_context = *next;
    // Handlers queued on `context` run only while it exists, and it is a member of this object,
    // so they may hold a plain pointer; only connection threads share ownership.
    acceptor.async_accept(next_context, [this, next = std::move(next)](
                                            error_code code, tcp::socket socket) mutable {
      on_accept(code, std::move(next), std::move(socket));
    });
  }

  void on_accept(error_code code, std::unique_ptr<net::io_context> next, tcp::socket socket) {
    if (code == net::error::operation_aborted || stopping_loop) return;
    if (code) {
      // Out of descriptors or a similar passing trouble: try again shortly instead of spinning.
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](error_code wait_code) {
        if (!wait_code && !stopping_loop) arm_accept();
      });
      return;
    }
    close_on_exec(socket.native_handle());
    start_connection(std::move(next), std::move(socket));
    if (active.load() < limits.max_connections) {
      arm_accept();
    } else {
      accept_paused = true;
    }
  }

  // Hands the connection to an idle worker thread, or to a new one when every worker is busy, so
  // that each connection is served on a thread of its own. Workers are kept for a while after their
  // connection ends: starting and ending a thread for every request costs more than the request.
  void start_connection(std::unique_ptr<net::io_context> context, tcp::socket socket) {
    const std::size_t now_active = ++active;
    std::size_t seen = peak.load();
    while (now_active > seen && !peak.compare_exchange_weak(seen, now_active)) {
    }
    bool spawn = false;
    {
      std::lock_guard lock(pool_mutex);
      pending.push_back(Pending{std::move(context), std::move(socket)});
      spawn = pending.size() > idle_workers;
    }
    if (!spawn) {
      pool_wake.notify_one();
      return;
    }
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error&) {
      // No thread could be started: a busy worker takes the connection when it is free.
      pool_wake.notify_one();
    }
  }

  void work() {
    while (true) {
      std::optional<Pending> job;
      {
        std::unique_lock lock(pool_mutex);
        ++idle_workers;
        const bool got = pool_wake.wait_for(lock, kWorkerIdleTime, [this] { return !pending.empty(); });
        --idle_workers;
        if (!got) return;
        job.emplace(std::move(pending.front()));
        pending.pop_front();
      }
      {
        Connection connection(std::move(job->context), std::move(job->socket), limits);
        connection.serve(handler);
      }
      on_connection_done();
    }
  }

  void on_connection_done() {
    --active;
    net::post(context, [this] {
      if (accept_paused && !stopping_loop) {
        accept_paused = false;
        arm_accept();
      }
    });
  }

  net::io_context context{1};
  tcp::acceptor acceptor{context};
  net::steady_timer retry_timer{context};
  RequestHandler handler;
  ServerLimits limits;
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> peak{0};
  // Touched only on the loop thread.
  bool accept_paused = false;
  bool stopping_loop = false;

  // Connections waiting for a worker, and the workers waiting for a connection; protected by
  // pool_mutex.
  struct Pending {
    std::unique_ptr<net::io_context> context;
    tcp::socket socket;
  };
  std::mutex pool_mutex;
  std::condition_variable pool_wake;
  std::deque<Pending> pending;
  std::size_t idle_workers = 0;

  // State below is protected by mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  bool running = false;
};

AppServer::AppServer(const std::string& address, std::uint16_t port, RequestHandler handler,
                     ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(handler), limits)) {
  error_code code;
  const tcp::endpoint endpoint(net::ip::make_address(address, code), port);
  if (code) throw BindError("bad listening address " + address + ": " + code.message());
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), code);
  if (!code) close_on_exec(acceptor.native_handle());
  if (!code) acceptor.set_option(net::socket_base::reuse_address(true), code);
  if (!code) acceptor.bind(endpoint, code);
  if (!code) acceptor.listen(net::socket_base::max_listen_connections, code);
  if (code) throw BindError("cannot listen on " + address + ":" + std::to_string(port) + ": " + code.message());
}

AppServer::~AppServer() {
  shutdown();
  server_close();
}

void AppServer::serve_forever() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stop_requested) return;
    impl_->running = true;
  }
  // Keeps run() going while accepting is paused at the connection limit and no operation is queued.
  auto work = net::make_work_guard(impl_->context);
  impl_->arm_accept();
  impl_->context.run();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
  }
  impl_->changed.notify_all();
}

void AppServer::shutdown() {
  std::unique_lock lock(impl_->mutex);
  impl_->stop_requested = true;
  if (!impl_->running) return;
  net::post(impl_->context, [impl = impl_.get()] {
    impl->stopping_loop = true;
    error_code ignored;
    impl->acceptor.cancel(ignored);
    impl->retry_timer.cancel();
    impl->context.stop();
  });
  impl_->changed.wait(lock, [this] { return !impl_->running; });
}

void AppServer::server_close() {
  error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t AppServer::port() const {
  error_code code;
  const auto endpoint = impl_->acceptor.local_endpoint(code);
  return code ? 0 : endpoint.port();
}

std::size_t AppServer::active_connections() const { return impl_->active.load(); }
std::size_t AppServer::peak_connections() const { return impl_->peak.load(); }

}  // namespace kavrel::api
