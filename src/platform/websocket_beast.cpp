// The WebSocket client on Boost.Beast: one connection per run, served by asynchronous operations
// on an io_context that only the running thread drives, so the connection's state needs no lock;
// close() reaches it from other threads by posting onto that io_context.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/errors.h"
#include "platform/websocket.h"

namespace kavrel::platform {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kUserAgent = "Kavrel/1.1";
// How long a close we started waits for the peer's close frame before the socket is closed.
constexpr std::chrono::milliseconds kCloseWait{250};
// How long a close the server started may take (its close frame answered, the TCP connection
// ended by the server) before the socket is closed anyway.
constexpr std::chrono::seconds kPeerCloseWait{1};
// How long a close() may go on reading what had already arrived before it closes anyway.
constexpr std::chrono::milliseconds kDrainLimit{500};
// A read buffer grown by a long message is given back above this size.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

struct Endpoint {
  bool tls = false;
  std::string host;  // as resolved and verified: a name, or an address without brackets
  bool host_is_address = false;
  std::string port;
  std::string authority;    // host:port for messages, an IPv6 address in brackets
  std::string host_header;  // host[:port], the port only when it is not the scheme's default
  std::string target;       // path and query, "/" at least
};

Endpoint parse_endpoint(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw HttpError("WebSocket URL " + url + ": " + parsed.error().message());
  const boost::urls::url_view& view = *parsed;

  Endpoint endpoint;
  std::string default_port;
  switch (view.scheme_id()) {
    case boost::urls::scheme::ws:
      default_port = "80";
      break;
    case boost::urls::scheme::wss:
      endpoint.tls = true;
      default_port = "443";
      break;
    default:
      throw HttpError("WebSocket URL " + url + ": the scheme must be ws or wss");
  }
  if (!view.has_authority() || view.encoded_host().empty()) {
    throw HttpError("WebSocket URL " + url + ": no host");
  }

  std::string bracketed;
  switch (view.host_type()) {
    case boost::urls::host_type::name:
      endpoint.host = view.host_name();
      bracketed = endpoint.host;
      break;
    case boost::urls::host_type::ipv4:
      endpoint.host = view.host_ipv4_address().to_string();
      endpoint.host_is_address = true;
      bracketed = endpoint.host;
      break;
    case boost::urls::host_type::ipv6:
      endpoint.host = view.host_ipv6_address().to_string();
      endpoint.host_is_address = true;
      bracketed = "[" + endpoint.host + "]";
      break;
    default:
      throw HttpError("WebSocket URL " + url + ": the host cannot be connected to");
  }

  endpoint.port = default_port;
  if (view.has_port() && !view.port().empty()) {
    const std::string port = view.port();
    const bool digits =
        port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(port) == 0 || std::stoul(port) > 65535) {
      throw HttpError("WebSocket URL " + url + ": bad port " + port);
    }
    endpoint.port = std::to_string(std::stoul(port));
  }
  endpoint.authority = bracketed + ":" + endpoint.port;
  endpoint.host_header = endpoint.port == default_port ? bracketed : endpoint.authority;

  endpoint.target = view.encoded_path();
  if (endpoint.target.empty()) endpoint.target = "/";
  if (view.has_query()) endpoint.target += "?" + std::string(view.encoded_query());
  return endpoint;
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The roots a wss:// connection trusts: the system's, and the bundle SSL_CERT_FILE names. OpenSSL's
// default paths put SSL_CERT_FILE in place of the system bundle file, so that file is loaded again.
void load_trusted_roots(ssl::context& context) {
  context.set_default_verify_paths();
  const char* extra = std::getenv("SSL_CERT_FILE");
  if (extra == nullptr || *extra == '\0') return;
  error_code ignored;
  context.load_verify_file(X509_get_default_cert_file(), ignored);
  error_code code;
  context.load_verify_file(extra, code);
  if (code) {
    throw HttpError(std::string("TLS: the bundle named by SSL_CERT_FILE (") + extra +
                    ") cannot be read: " + code.message());
  }
}

// The TCP layer of a connection. Once gathering is on, a read that found the socket drained makes
// the next read from the socket wait until the gathering interval has passed since then: a stream
// of small messages is then read in bursts of what arrived meanwhile, one wake-up per interval
// instead of one per message. Reads that fill the buffer (the socket had more) go on at once, and
// whatever the layers above hold already is handed out without waiting.
//
// A read from an empty socket first waits until the socket is readable and only then takes the
// bytes, so that whatever has arrived stays in the socket, where available() sees it, until a
// handler of this thread reads it: a drain can then tell exactly what had arrived.
class GatheringStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using lowest_layer_type = beast::tcp_stream::socket_type;
  using executor_type = beast::tcp_stream::executor_type;

  explicit GatheringStream(net::io_context& io) : next_(io), timer_(io) {}

  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  void gather(std::chrono::milliseconds interval) { interval_ = interval; }

  // Begins the last reads before a close: a read waiting out its interval goes on at once, and
  // `drained` is posted once a read from the socket would have to wait for bytes that have not
  // arrived, or once the reads have taken as much as the socket held when the drain began (what
  // comes later arrived after the close was asked for). Reads go on as usual after that.
  void drain(std::function<void()> drained) {
    if (draining_) return;
    draining_ = true;
    on_drained_ = std::move(drained);
    error_code ignored;
    drain_quota_ = next_.socket().available(ignored);
    drain_taken_ = 0;
    switch (state_) {
      case ReadState::gathering:
        timer_.cancel();  // its handler reads at once
        break;
      case ReadState::waiting:
        if (drain_quota_ == 0) end_drain();
        break;
      case ReadState::idle:
      case ReadState::reading:
        break;  // the next read from the socket decides
    }
  }

  // Ends a read waiting for its interval with operation_aborted, and any drain.
  void cancel() {
    draining_ = false;
    on_drained_ = nullptr;
    timer_.cancel();
  }

  template <class Buffers, class Token = net::default_completion_token_t<executor_type>>
  auto async_read_some(const Buffers& buffers, Token&& token = Token()) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& target) { start_read(std::move(handler), target); }, token,
        buffers);
  }

  template <class Buffers, class Token = net::default_completion_token_t<executor_type>>
  auto async_write_some(const Buffers& buffers, Token&& token = Token()) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  enum class ReadState { idle, gathering, waiting, reading };

  template <class Handler, class Buffers>
  void start_read(Handler handler, const Buffers& buffers) {
    const auto due = drained_at_ + interval_;
    if (interval_.count() <= 0 || !drained_ || draining_ ||
        std::chrono::steady_clock::now() >= due) {
      return read_now(std::move(handler), buffers);
    }
    // A burst that took half the socket's receive buffer or more may have found the window full,
    // the sender held up: the stream is busy, and the next read waits for nothing.
    error_code ignored;
    net::socket_base::receive_buffer_size buffer_size;
    next_.socket().get_option(buffer_size, ignored);
    const bool busy = burst_bytes_ >= static_cast<std::size_t>(std::max(buffer_size.value(), 0)) / 2;
    burst_bytes_ = 0;
    if (busy) return read_now(std::move(handler), buffers);
    const auto executor = net::get_associated_executor(handler, next_.get_executor());
    state_ = ReadState::gathering;
    timer_.expires_at(due);
    timer_.async_wait(net::bind_executor(
        executor, [this, buffers, handler = std::move(handler)](error_code code) mutable {
          // A drain cuts the wait short; cancel() ends the read.
          if (code && !draining_) {
            state_ = ReadState::idle;
            return std::move(handler)(code, std::size_t{0});
          }
          read_now(std::move(handler), buffers);
        }));
  }

  template <class Handler, class Buffers>
  void read_now(Handler handler, const Buffers& buffers) {
    // The TLS layer reads nothing to have its handler called through this layer's executor; that
    // read completes at once and waits for nothing.
    if (net::buffer_size(buffers) == 0) return take(std::move(handler), buffers);
    error_code ignored;
    const std::size_t arrived = next_.socket().available(ignored);
    if (draining_ && (arrived == 0 || drain_taken_ >= drain_quota_)) end_drain();
    if (arrived > 0) return take(std::move(handler), buffers);
    const auto executor = net::get_associated_executor(handler, next_.get_executor());
    auto when_readable = [this, buffers, handler = std::move(handler)](error_code code) mutable {
      if (code) {
        state_ = ReadState::idle;
        return std::move(handler)(code, std::size_t{0});
      }
      take(std::move(handler), buffers);
    };
    state_ = ReadState::waiting;
    next_.socket().async_wait(tcp::socket::wait_read,
                              net::bind_executor(executor, std::move(when_readable)));
  }

  // Reads what the socket holds (or its end).
  template <class Handler, class Buffers>
  void take(Handler handler, const Buffers& buffers) {
    const std::size_t room = net::buffer_size(buffers);
    const auto executor = net::get_associated_executor(handler, next_.get_executor());
    state_ = ReadState::reading;
    next_.async_read_some(
        buffers, net::bind_executor(executor, [this, room, handler = std::move(handler)](
                                                  error_code code, std::size_t size) mutable {
          state_ = ReadState::idle;
          burst_bytes_ += size;
          drain_taken_ += size;
          // Drained: the read took less than it could, and nothing more waits in the socket.
          error_code ignored;
          drained_ = !code && size < room && next_.socket().available(ignored) == 0;
          if (drained_) drained_at_ = std::chrono::steady_clock::now();
          std::move(handler)(code, size);
        }));
  }

  void end_drain() {
    draining_ = false;
    if (on_drained_) net::post(next_.get_executor(), std::exchange(on_drained_, nullptr));
  }

  beast::tcp_stream next_;
  net::steady_timer timer_;
  std::chrono::milliseconds interval_{0};
  bool drained_ = false;
  std::chrono::steady_clock::time_point drained_at_;
  std::size_t burst_bytes_ = 0;  // read since the last pause
  ReadState state_ = ReadState::idle;
  bool draining_ = false;
  std::function<void()> on_drained_;
  std::size_t drain_quota_ = 0;  // bytes in the socket when the drain began
  std::size_t drain_taken_ = 0;  // bytes read since then
};

template <class Handler>
void async_teardown(beast::role_type role, GatheringStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The connection being served; run() keeps it on its stack, close() finds it through the
// io_context.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start() = 0;
  virtual void request_close() = 0;
  virtual std::optional<std::string> error() const = 0;
};

template <bool kTls>
class ConnectionOver final : public Connection {
 public:
  using Transport = std::conditional_t<kTls, ssl::stream<GatheringStream>, GatheringStream>;

  ConnectionOver(net::io_context& io, const Endpoint& endpoint, const WebSocketOptions& options,
                 const WebSocketHandlers& handlers, ssl::context* tls_context)
      : endpoint_(endpoint),
        options_(options),
        handlers_(handlers),
        resolver_(io),
        ws_(make_stream(io, tls_context)),
        connect_timer_(io),
        ping_timer_(io),
        close_timer_(io) {}

  void start() override {
    connect_timer_.expires_after(options_.connect_timeout);
    connect_timer_.async_wait([this](error_code code) {
      if (code || phase_ != Phase::connecting) return;
      finish("connect " + endpoint_.authority + ": no connection within " +
             duration_text(options_.connect_timeout));
    });
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [this](error_code code, const tcp::resolver::results_type& results) {
                              on_resolved(code, results);
                            });
  }

  // Before the open the connection ends at once. An open one first reads what has already
  // arrived, handing it to on_message, then closes; a drain that takes too long (handlers slower
  // than the bytes) is cut short at kDrainLimit.
  void request_close() override {
    if (phase_ == Phase::connecting) {
      finish(std::nullopt);
    } else if (phase_ == Phase::open && !draining_) {
      draining_ = true;
      close_timer_.expires_after(kDrainLimit);
      close_timer_.async_wait([this](error_code code) {
        if (!code && phase_ == Phase::open) {
          begin_close(std::nullopt, websocket::close_code::normal);
        }
      });
      gathering_layer().drain([this] {
        if (phase_ == Phase::open) begin_close(std::nullopt, websocket::close_code::normal);
      });
    }
  }

  std::optional<std::string> error() const override { return error_; }

 private:
  enum class Phase { connecting, open, closing, done };

  static websocket::stream<Transport> make_stream(net::io_context& io, ssl::context* tls_context) {
    if constexpr (kTls) {
      return websocket::stream<Transport>(io, *tls_context);
    } else {
      return websocket::stream<Transport>(io);
    }
  }

  beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(ws_); }
  GatheringStream& gathering_layer() {
    if constexpr (kTls) {
      return ws_.next_layer().next_layer();
    } else {
      return ws_.next_layer();
    }
  }

  static websocket::stream_base::timeout no_timeouts() {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = websocket::stream_base::none();
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    return timeout;
  }

  void on_resolved(error_code code, const tcp::resolver::results_type& results) {
    if (phase_ != Phase::connecting) return;
    if (code) return finish("resolve " + endpoint_.host + ": " + code.message());
    tcp_layer().async_connect(results, [this](error_code connect_code, const tcp::endpoint&) {
      on_connected(connect_code);
    });
  }

  void on_connected(error_code code) {
    if (phase_ != Phase::connecting) return;
    if (code) return finish("connect " + endpoint_.authority + ": " + code.message());
    if constexpr (kTls) {
      SSL* handle = ws_.next_layer().native_handle();
      if (endpoint_.host_is_address) {
        // An address is checked against the certificate's IP entries; it is never sent as SNI.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), endpoint_.host.c_str());
      } else {
        SSL_set_tlsext_host_name(handle, endpoint_.host.c_str());
        SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(handle, endpoint_.host.c_str());
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [this](error_code tls_code) { on_tls_handshake(tls_code); });
    } else {
      upgrade();
    }
  }

  void on_tls_handshake(error_code code) {
    if (phase_ != Phase::connecting) return;
    if (code) {
      const long verified = SSL_get_verify_result(ws_.next_layer().native_handle());
      if (verified != X509_V_OK) {
        return finish(std::string("TLS handshake: certificate verify failed: ") +
                      X509_verify_cert_error_string(verified));
      }
      return finish("TLS handshake: " + code.message());
    }
    upgrade();
  }

  void upgrade() {
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::user_agent, kUserAgent);
    }));
    // The connect timer limits the upgrade; Beast's own timer must not add an idle limit or pings.
    ws_.set_option(no_timeouts());
    ws_.read_message_max(options_.max_message_bytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) on_pong();
    });
    ws_.async_handshake(upgrade_response_, endpoint_.host_header, endpoint_.target,
                        [this](error_code code) { on_upgraded(code); });
  }

  void on_upgraded(error_code code) {
    if (phase_ != Phase::connecting) return;
    if (code == websocket::error::upgrade_declined) {
      return finish("WebSocket upgrade refused: HTTP " +
                    std::to_string(upgrade_response_.result_int()) + " " +
                    std::string(upgrade_response_.reason()));
    }
    if (code) return finish("WebSocket upgrade: " + code.message());
    upgrade_response_ = {};
    connect_timer_.cancel();
    phase_ = Phase::open;

    // From here Beast's timer only bounds a close the server starts: its close frame is answered
    // and the server then ends the TCP connection.
    websocket::stream_base::timeout timeout = no_timeouts();
    timeout.handshake_timeout = kPeerCloseWait;
    ws_.set_option(timeout);

    if (!call_handler([this] {
          if (handlers_.on_open) handlers_.on_open();
        })) {
      return;
    }
    if (phase_ != Phase::open) return;
    gathering_layer().gather(options_.read_gather);
    schedule_ping();
    read();
  }

  void read() {
    ws_.async_read(buffer_, [this](error_code code, std::size_t) { on_read(code); });
  }

  void on_read(error_code code) {
    // A close of our own finishes in its own handler.
    if (phase_ != Phase::open) return;
    if (code) return finish(read_error_text(code));
    if (ws_.got_text()) {
      const auto data = buffer_.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (!call_handler([&] {
            if (handlers_.on_message) handlers_.on_message(text);
          })) {
        return;
      }
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    if (phase_ == Phase::open) read();
  }

  std::string read_error_text(error_code code) const {
    const websocket::close_reason& reason = ws_.reason();
    if (code == websocket::error::closed || reason.code != websocket::close_code::none) {
      std::string text = "closed by the server: " + std::to_string(reason.code);
      if (!reason.reason.empty())
        text += " " + std::string(reason.reason.data(), reason.reason.size());
      return text;
    }
    if (code == websocket::error::message_too_big) {
      return "read: a message longer than " + std::to_string(options_.max_message_bytes) + " bytes";
    }
    if (code == net::error::eof || code == ssl::error::stream_truncated) {
      return "read: the server ended the connection without a close frame (" + code.message() + ")";
    }
    return "read: " + code.message();
  }

  // Runs a handler; one that throws ends the connection with its message.
  template <class Call>
  bool call_handler(Call&& call) {
    try {
      call();
      return true;
    } catch (const std::exception& error) {
      begin_close(std::string(error.what()), websocket::close_code::internal_error);
    } catch (...) {
      begin_close("a handler threw an unknown exception", websocket::close_code::internal_error);
    }
    return false;
  }

  // The ping timer serves both waits: the interval before a ping, then the time for its answer.
  // Each arming gets a number so that a wait whose handler was already queued when the timer
  // was re-armed does nothing.
  template <class Then>
  void arm_ping_timer(std::chrono::milliseconds delay, Then then) {
    const std::uint64_t generation = ++ping_generation_;
    ping_timer_.expires_after(delay);
    ping_timer_.async_wait([this, generation, then](error_code code) {
      if (code || generation != ping_generation_ || phase_ != Phase::open) return;
      then();
    });
  }

  void schedule_ping() {
    awaiting_pong_ = false;
    arm_ping_timer(options_.ping_interval, [this] { send_ping(); });
  }

  void send_ping() {
    awaiting_pong_ = true;
    if (!ping_in_flight_) {
      ping_in_flight_ = true;
      // A failed write is left to the read, which sees the same broken connection.
      ws_.async_ping({}, [this](error_code) { ping_in_flight_ = false; });
    }
    arm_ping_timer(options_.ping_timeout, [this] {
      finish("ping timed out: no answer within " + duration_text(options_.ping_timeout));
    });
  }

  void on_pong() {
    if (awaiting_pong_ && phase_ == Phase::open) schedule_ping();
  }

  // A close handshake that waits for the peer no longer than kCloseWait.
  void begin_close(std::optional<std::string> error, websocket::close_code code) {
    if (phase_ != Phase::open) return finish(std::move(error));
    phase_ = Phase::closing;
    closing_error_ = std::move(error);
    ++ping_generation_;
    ping_timer_.cancel();
    close_timer_.expires_after(kCloseWait);
    close_timer_.async_wait([this](error_code timer_code) {
      if (!timer_code) finish(closing_error_);
    });
    ws_.async_close(code, [this](error_code) { finish(closing_error_); });
  }

  // Ends the connection: the first outcome is kept, every pending operation is cancelled, and
  // io_context::run() returns once their handlers have seen that.
  void finish(std::optional<std::string> error) {
    if (phase_ == Phase::done) return;
    phase_ = Phase::done;
    error_ = std::move(error);
    resolver_.cancel();
    connect_timer_.cancel();
    ping_timer_.cancel();
    close_timer_.cancel();
    gathering_layer().cancel();
    tcp_layer().close();
    // Beast's own timer may be waiting on a close; without limits it is cancelled.
    ws_.set_option(no_timeouts());
  }

  const Endpoint& endpoint_;
  const WebSocketOptions& options_;
  const WebSocketHandlers& handlers_;
  tcp::resolver resolver_;
  websocket::stream<Transport> ws_;
  net::steady_timer connect_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer close_timer_;
  websocket::response_type upgrade_response_;
  beast::flat_buffer buffer_;

  Phase phase_ = Phase::connecting;
  std::optional<std::string> error_;
  std::optional<std::string> closing_error_;
  std::uint64_t ping_generation_ = 0;
  bool awaiting_pong_ = false;
  bool ping_in_flight_ = false;
  bool draining_ = false;  // close() asked for; what has arrived is being read first
};

}  // namespace

struct WebSocketClient::Impl {
  std::string url;
  Endpoint endpoint;
  WebSocketOptions options;
  net::io_context io{1};
  std::atomic<bool> close_requested{false};
  bool has_run = false;
  // Set and read only on the thread in run(), as are the handlers posted by close().
  Connection* active = nullptr;

  std::optional<std::string> serve(const WebSocketHandlers& handlers) {
    std::optional<ssl::context> tls_context;
    std::unique_ptr<Connection> connection;
    if (endpoint.tls) {
      tls_context.emplace(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls_context->native_handle(), TLS1_2_VERSION);
      tls_context->set_verify_mode(ssl::verify_peer);
      load_trusted_roots(*tls_context);
      connection =
          std::make_unique<ConnectionOver<true>>(io, endpoint, options, handlers, &*tls_context);
    } else {
      connection =
          std::make_unique<ConnectionOver<false>>(io, endpoint, options, handlers, nullptr);
    }
    active = connection.get();
    // A close() before this point has set the flag; one after it is a handler in the queue.
    if (close_requested) {
      active = nullptr;
      return std::nullopt;
    }
    connection->start();
    try {
      io.run();
    } catch (...) {
      active = nullptr;
      throw;
    }
    active = nullptr;
    return connection->error();
  }
};

WebSocketClient::WebSocketClient(std::string url, WebSocketOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = parse_endpoint(url);
  impl_->url = std::move(url);
  impl_->options = options;
}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::run(const WebSocketHandlers& handlers) {
  std::optional<std::string> error;
  if (impl_->has_run) {
    error = "WebSocket " + impl_->url + ": the client has already run";
  } else if (!impl_->close_requested) {
    impl_->has_run = true;
    try {
      error = impl_->serve(handlers);
    } catch (const std::exception& failure) {
      error = std::string("WebSocket ") + impl_->url + ": " + failure.what();
    } catch (...) {
      error = "WebSocket " + impl_->url + ": unknown failure";
    }
  }
  impl_->has_run = true;
  try {
    if (error && handlers.on_error) handlers.on_error(*error);
  } catch (...) {
  }
  try {
    if (handlers.on_close) handlers.on_close();
  } catch (...) {
  }
}

void WebSocketClient::close() {
  impl_->close_requested = true;
  Impl* impl = impl_.get();
  net::post(impl->io, [impl] {
    if (impl->active != nullptr) impl->active->request_close();
  });
}

}  // namespace kavrel::platform
