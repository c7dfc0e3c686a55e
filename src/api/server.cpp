#include "api/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "app/paths.h"
#include "common/errors.h"

namespace kavrel::api {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Never destroyed: a connection's worker may still be writing an answer while the process exits.
const std::string& server_name() {
  static const std::string* const name = new std::string("KavrelStudio/" + std::string(app::kAppVersion));
  return *name;
}
// What is read and dropped of a request body nobody read, so that the client can finish sending
// and then read the answer, instead of meeting a reset. Bounded in bytes, in total time and in
// time without progress; twice the largest body a route accepts whole.
constexpr std::size_t kDrainLimitBytes = 256 * 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTime{5'000};
constexpr std::chrono::milliseconds kDrainIdleTime{500};
// How long a worker thread waits for its next connection before it ends.
constexpr std::chrono::seconds kWorkerIdleTime{30};
// The descriptor limit asked for at start, the descriptors kept for everything but connections
// (the journal, recorder pipes, outgoing HTTPS, the window), and the most connections held open.
constexpr rlim_t kWantedDescriptors = 8192;
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kMostOpenConnections = 4096;
constexpr std::size_t kFewestOpenConnections = 64;

// Asio opens sockets without close-on-exec. A program this process starts (the browser, through the
// URL opener) would inherit them, and a browser holding the listening socket keeps the port taken
// after this program has ended, so that the next start fails.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Raises the soft descriptor limit towards kWantedDescriptors (never above the hard limit) and
// answers how many connections may be open at once under the limit then in force. The default soft
// limit of a desktop session (1024) would let a burst of connections use up every descriptor.
std::size_t open_connection_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kFewestOpenConnections;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWantedDescriptors) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY
                          ? kWantedDescriptors
                          : std::min(kWantedDescriptors, limit.rlim_max);
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  const rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? kWantedDescriptors : limit.rlim_cur;
  if (usable < kReservedDescriptors + kFewestOpenConnections) return kFewestOpenConnections;
  return std::min<std::size_t>(usable - kReservedDescriptors, kMostOpenConnections);
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm calendar{};
  gmtime_r(&now, &calendar);
  char buffer[64];
  // The C locale is never changed, so the day and month names are the English ones HTTP needs.
  const std::size_t size =
      std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &calendar);
  return std::string(buffer, size);
}

std::string_view error_explanation(int status) {
  switch (status) {
    case 400:
      return "Bad request syntax or unsupported request.";
    case 404:
      return "Nothing matches the given URI.";
    case 417:
      return "Only the expectation 100-continue is supported.";
    case 500:
      return "The server could not complete the request.";
    case 501:
      return "The server does not support this method.";
    default:
      return "The request could not be served.";
  }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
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

// A socket descriptor between the loop and a worker, closed unless taken.
class OwnedSocket {
 public:
  explicit OwnedSocket(int fd) : fd_(fd) {}
  OwnedSocket(OwnedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedSocket& operator=(OwnedSocket&&) = delete;
  ~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A request head as the parser left it, and the bytes read beyond it (the start of the body).
struct RequestHead {
  beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
};

// A connection whose head has arrived (or failed to parse), waiting for a worker thread.
struct ReadyConnection {
  OwnedSocket socket;
  std::unique_ptr<RequestHead> head;
  error_code head_error;  // set when the parser refused the head
};

class Connection final : public Exchange {
 public:
  Connection(ReadyConnection ready, const tcp& protocol, const ServerLimits& limits)
      : context_(std::make_unique<net::io_context>(1)),
        stream_(*context_),
        head_(std::move(ready.head)),
        head_error_(ready.head_error),
        limits_(limits) {
    error_code code;
    const int fd = ready.socket.take();
    stream_.socket().assign(protocol, fd, code);
    if (code) ::close(fd);
  }

  void serve(const RequestHandler& handler) {
    if (!stream_.socket().is_open()) return;
    // A malformed or oversized head, or one whose framing or expectation this server cannot
    // honour, gets the standard answer.
    const int refusal = head_error_ ? 400 : head_refusal();
    if (refusal != 0) {
      try {
        send_error(refusal);
      } catch (const std::exception&) {
      }
      close();
      return;
    }
    try {
      handler(*this);
    } catch (...) {
      // The frame answers the errors of its routes; this is the last resort for anything else.
      // An answer already under way cannot be replaced: the connection just closes.
      if (!answered_) {
        try {
          send_error(500);
        } catch (...) {
        }
      }
    }
    close();
  }

  std::string_view method() const override { return parser().get().method_string(); }
  std::string_view target() const override { return parser().get().target(); }

  std::optional<std::string_view> header(std::string_view name) const override {
    const auto& fields = parser().get();
    const auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    return found->value();
  }

  std::size_t read_body(char* buffer, std::size_t capacity) override {
    if (continue_pending_ && !answered_ && !parser().is_done()) {
      // The client waits for this before it sends the body; a route that answers without reading
      // the body never sends it, and the client then skips the body.
      continue_pending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits_.write_idle_timeout);
      const error_code code = run_operation(*context_, [&](auto done) {
        net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), std::move(done));
      });
      if (code) throw HttpError("writing the answer: " + code.message());
    }
    while (capacity > 0 && !parser().is_done()) {
      auto& body = parser().get().body();
      body.data = buffer;
      body.size = capacity;
      stream_.expires_after(limits_.body_idle_timeout);
      error_code code = run_operation(*context_, [this](auto done) {
        http::async_read_some(stream_, head_->buffer, head_->parser, std::move(done));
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
    head.set(http::field::server, server_name());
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
      if (ready < 0 && errno != EINTR)
        throw HttpError(std::string("writing the answer: ") + std::strerror(errno));
    }
    return sent;
  }

  void send_error(int status) override {
    const std::string reason(
        http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
    const std::string code = std::to_string(status);
    const std::string body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + code + " " +
        reason + "</title></head>\n<body>\n<h1>" + code + " " + reason + "</h1>\n<p>" +
        std::string(error_explanation(status)) + "</p>\n</body>\n</html>\n";
    write_head(status, {{"Connection", "close"},
                        {"Content-Type", "text/html;charset=utf-8"},
                        {"Content-Length", std::to_string(body.size())}});
    write_body(body);
  }

  bool answered() const override { return answered_; }

 private:
  http::request_parser<http::buffer_body>& parser() { return head_->parser; }
  const http::request_parser<http::buffer_body>& parser() const { return head_->parser; }

  // The status for a head the parser accepted but this server will not serve; 0 when it is served.
  int head_refusal() {
    const auto& request = parser().get();
    // Two Host fields may name two servers, and a coding other than chunked leaves the end of the
    // body unknown; either would let a proxy and this server read different requests.
    if (request.count(http::field::host) > 1) return 400;
    if (request.count(http::field::transfer_encoding) > 0 && !parser().chunked()) return 400;
    const auto expect = request.find(http::field::expect);
    if (expect != request.end()) {
      if (!equal_ignoring_case(expect->value(), "100-continue")) return 417;
      // An HTTP/1.0 client knows no interim answers; it sends its body without waiting.
      continue_pending_ = request.version() >= 11;
    }
    return 0;
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Request bytes left unread would turn the close into a reset, which can destroy the answer
    // before the client has read it, and breaks a client still sending; read and drop them first.
    if (head_error_ || !parser().is_done()) drain();
    stream_.socket().close(ignored);
  }

  void drain() {
    std::array<char, 65536> scratch;
    std::size_t dropped = 0;
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    while (dropped < kDrainLimitBytes) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      stream_.expires_after(std::min<std::chrono::steady_clock::duration>(left, kDrainIdleTime));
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
  std::unique_ptr<RequestHead> head_;
  error_code head_error_;
  const ServerLimits& limits_;
  bool answered_ = false;
  bool continue_pending_ = false;
};

// A connection whose head is still arriving. It costs no thread: the loop reads it.
struct HeadRead {
  explicit HeadRead(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::unique_ptr<RequestHead> head = std::make_unique<RequestHead>();
  // Its place among the heads being read, valid while `listed`.
  std::list<std::shared_ptr<HeadRead>>::iterator place;
  bool listed = false;
};

// Ends of a head read after which the connection closes without an answer.
bool ends_without_answer(const error_code& code) {
  return code == beast::error::timeout || code == http::error::end_of_stream ||
         code == net::error::eof || code == net::error::connection_reset ||
         code == net::error::operation_aborted;
}

}  // namespace

// Request heads are read on the loop thread, all of them at once and without a thread each; a
// connection whose head is complete is served on a worker thread of its own. Shared with the
// worker threads, which may outlive the AppServer object.
struct AppServer::Impl : std::enable_shared_from_this<AppServer::Impl> {
  Impl(RequestHandler request_handler, ServerLimits server_limits)
      : handler(std::move(request_handler)), limits(server_limits) {
    if (limits.max_open_connections == 0) limits.max_open_connections = open_connection_budget();
  }

  // --- the loop thread -------------------------------------------------------------------------

  void arm_accept() {
    // Handlers queued on `context` run only while it exists, and it is a member of this object,
    // so they may hold a plain pointer; only connection threads share ownership.
    acceptor.async_accept(
        [this](error_code code, tcp::socket socket) { on_accept(code, std::move(socket)); });
  }

  void on_accept(error_code code, tcp::socket socket) {
    if (code == net::error::operation_aborted || stopping_loop) return;
    if (code) {
      // Out of descriptors: the oldest unfinished head makes room. Any other passing trouble:
      // try again shortly instead of spinning.
      const bool out_of_descriptors = code == net::error::no_descriptors ||
                                      code == boost::system::errc::too_many_files_open_in_system;
      if (out_of_descriptors && shed_oldest_head()) {
        arm_accept();
        return;
      }
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](error_code wait_code) {
        if (!wait_code && !stopping_loop) arm_accept();
      });
      return;
    }
    close_on_exec(socket.native_handle());
    // At the limit, the newcomer takes the place of the connection that has been sending its head
    // the longest: slow or silent clients cannot keep the trader's own requests out.
    if (open.load() >= limits.max_open_connections) shed_oldest_head();
    ++open;
    read_head(std::move(socket));
    arm_accept_if_room();
  }

  // Accepts the next connection unless the limit is reached with nothing to shed; a connection
  // that ends resumes accepting then.
  void arm_accept_if_room() {
    if (open.load() < limits.max_open_connections || !reading.empty()) {
      arm_accept();
    } else {
      accept_paused = true;
    }
  }

  void resume_accept() {
    if (accept_paused && !stopping_loop && open.load() < limits.max_open_connections) {
      accept_paused = false;
      arm_accept();
    }
  }

  void read_head(tcp::socket socket) {
    auto connection = std::make_shared<HeadRead>(std::move(socket));
    connection->place = reading.insert(reading.end(), connection);
    connection->listed = true;
    auto& parser = connection->head->parser;
    parser.header_limit(limits.max_head_bytes);
    // Bodies are read in pieces by the routes, each of which bounds what it accepts.
    parser.body_limit(boost::none);
    connection->stream.expires_after(limits.head_timeout);
    http::async_read_header(
        connection->stream, connection->head->buffer, parser,
        [this, connection](error_code code, std::size_t) { on_head(connection, code); });
  }

  void unlist(HeadRead& connection) {
    reading.erase(connection.place);
    connection.listed = false;
  }

  // Closes the connection that has been reading its head the longest; false when there is none.
  bool shed_oldest_head() {
    if (reading.empty()) return false;
    const std::shared_ptr<HeadRead> oldest = reading.front();
    unlist(*oldest);
    // Its read ends with operation_aborted, and finds itself no longer listed.
    oldest->stream.close();
    --open;
    return true;
  }

  void on_head(const std::shared_ptr<HeadRead>& connection, error_code code) {
    if (!connection->listed) return;  // shed meanwhile, and counted then
    unlist(*connection);
    if (ends_without_answer(code)) {
      // A client that went away or never finished its head gets no answer.
      connection->stream.close();
      --open;
      resume_accept();
      return;
    }
    // A complete head, or one the parser refused: a worker answers either.
    connection->stream.expires_never();
    tcp::socket socket = connection->stream.release_socket();
    error_code release_error;
    const int fd = socket.release(release_error);
    if (release_error) {
      --open;
      resume_accept();
      return;
    }
    ready.push_back(ReadyConnection{OwnedSocket(fd), std::move(connection->head), code});
    dispatch_ready();
  }

  // Hands waiting connections to workers while fewer than max_connections are being served.
  void dispatch_ready() {
    while (!ready.empty() && active.load() < limits.max_connections) {
      ReadyConnection next = std::move(ready.front());
      ready.pop_front();
      start_connection(std::move(next));
    }
  }

  void on_connection_done() {
    --active;
    --open;
    if (stopping_loop) return;
    dispatch_ready();
    resume_accept();
  }

  // Closes every connection not yet served; the loop has stopped accepting.
  void drop_unserved() {
    for (const auto& connection : reading) {
      connection->listed = false;
      error_code ignored;
      connection->stream.socket().close(ignored);
    }
    reading.clear();
    ready.clear();
  }

  // --- handing connections to worker threads ---------------------------------------------------

  // Hands the connection to an idle worker thread, or to a new one when every worker is busy, so
  // that each connection is served on a thread of its own. Workers are kept for a while after their
  // connection ends: starting and ending a thread for every request costs more than the request.
  void start_connection(ReadyConnection connection) {
    const std::size_t now_active = ++active;
    std::size_t seen = peak.load();
    while (now_active > seen && !peak.compare_exchange_weak(seen, now_active)) {
    }
    bool spawn = false;
    {
      std::lock_guard lock(pool_mutex);
      pending.push_back(std::move(connection));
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
      std::optional<ReadyConnection> job;
      {
        std::unique_lock lock(pool_mutex);
        ++idle_workers;
        const bool got =
            pool_wake.wait_for(lock, kWorkerIdleTime, [this] { return !pending.empty(); });
        --idle_workers;
        if (!got) return;
        job.emplace(std::move(pending.front()));
        pending.pop_front();
      }
      {
        Connection connection(std::move(*job), protocol, limits);
        job.reset();
        connection.serve(handler);
      }
      net::post(context, [this] { on_connection_done(); });
    }
  }

  net::io_context context{1};
  tcp::acceptor acceptor{context};
  tcp protocol = tcp::v4();
  net::steady_timer retry_timer{context};
  RequestHandler handler;
  ServerLimits limits;
  // Changed only on the loop thread; read from any.
  std::atomic<std::size_t> active{0};  // being served by a worker
  std::atomic<std::size_t> open{0};    // accepted and not yet closed
  std::atomic<std::size_t> peak{0};
  // Touched only on the loop thread: the heads being read, oldest first, and the connections
  // whose head is complete, waiting for a worker.
  std::list<std::shared_ptr<HeadRead>> reading;
  std::deque<ReadyConnection> ready;
  bool accept_paused = false;
  bool stopping_loop = false;

  // Connections handed to the workers, and the workers waiting for one; protected by pool_mutex.
  std::mutex pool_mutex;
  std::condition_variable pool_wake;
  std::deque<ReadyConnection> pending;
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
  impl_->protocol = endpoint.protocol();
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), code);
  if (!code) close_on_exec(acceptor.native_handle());
  if (!code) acceptor.set_option(net::socket_base::reuse_address(true), code);
  if (!code) acceptor.bind(endpoint, code);
  if (!code) acceptor.listen(net::socket_base::max_listen_connections, code);
  if (code)
    throw BindError("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                    code.message());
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
    impl->drop_unserved();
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
std::size_t AppServer::open_connections() const { return impl_->open.load(); }

}  // namespace kavrel::api
