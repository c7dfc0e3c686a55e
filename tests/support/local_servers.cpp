// The local servers behind tests and benchmarks. Each server accepts on its own thread; each
// connection then gets its own io_context and thread, so a connection's operations run one at a
// time without strands and a slow handler or session never holds up another connection.
#include "local_servers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace kavrel::testing {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Certificates

[[noreturn]] void throw_openssl(const std::string& what) {
  // Takes the oldest entry off the calling thread's OpenSSL error queue. ERR_error_string_n cuts
  // the text to the buffer and ends it with a zero byte, so a long message cannot run past 256
  // bytes.
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error("test certificates: " + what + ": " + text);
}

// The deleters let unique_ptr release OpenSSL objects, so an object already made is freed when a
// later step throws.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw_openssl("EC key");
  return key;
}

// Builds the extension from OpenSSL's text form, such as "CA:FALSE", and appends it (-1 means at
// the end). X509_add_ext stores a copy, so the extension made here is freed whether adding worked
// or not, before the result is checked.
void add_extension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (extension == nullptr) throw_openssl(value);
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (added == 0) throw_openssl(value);
}

// The first -1 has OpenSSL measure the text itself; the second -1 and the 0 append the field as a
// new entry of its own after those already there.
void add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) == 0) {
    throw_openssl(field);
  }
}

// An authority's certificate when `issuer` is null (self-signed), else a server certificate for
// localhost, 127.0.0.1 and ::1 signed by the issuer.
Cert make_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) throw_openssl("X509_new");
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);

  // A random serial keeps certificates of the same issuer name apart between runs. Clearing the
  // top bit of the first byte (0xff becomes 0x7f) keeps the number within 16 encoded bytes; with
  // the bit set, DER would put a zero byte in front to keep it positive.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw_openssl("serial");
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x));
  BN_free(number);

  // Valid from 24 hours ago, so a verifier whose clock runs a little behind still accepts it,
  // until 10 years ahead: 10 * 365 * 24 * 3600 = 315,360,000 seconds, which fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x, key);
  // This points into the certificate, so the entries go straight into its subject. They must be
  // added before the issuer name is set, because a self-signed certificate copies its own subject
  // there.
  X509_NAME* name = X509_get_subject_name(x);
  add_name_entry(name, "O", "Kavrel tests");
  add_name_entry(name, "CN", common_name);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);

  // The context tells the extension code which certificates to compute key identifiers from: the
  // subject is this one, the issuer is the given one or, when self-signed, this one again. It has
  // no configuration database, as the values are given in full.
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    add_extension(x, &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, &context, NID_basic_constraints, "CA:FALSE");
    add_extension(x, &context, NID_key_usage, "critical,digitalSignature");
    add_extension(x, &context, NID_ext_key_usage, "serverAuth");
    // The URLs made by base_url() use the loopback address rather than a name, and a client that
    // checks the host then needs an IP entry here; the common name alone would not do.
    add_extension(x, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // The key identifier goes first: a self-signed certificate's authority key identifier is read
  // from it.
  add_extension(x, &context, NID_subject_key_identifier, "hash");
  add_extension(x, &context, NID_authority_key_identifier, "keyid:always");

  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid. Without an issuer key the certificate is signed with its own key. X509_sign
  // returns the signature's size, so zero or less is a failure.
  if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    throw_openssl("X509_sign");
  }
  return cert;
}

// The pointer leads into the BIO's own buffer, which has no closing zero byte, so the text is
// copied by its size while the BIO still lives.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw_openssl("PEM certificate");
  return bio_text(bio.get());
}

// No cipher and no passphrase are given, so the key is written unencrypted and
// server_tls_context() can load it without a password callback.
std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw_openssl("PEM key");
  }
  return bio_text(bio.get());
}

// Gives two digits for each byte, so 6 bytes make 12 characters. The loop reads bytes as unsigned:
// 0xa7 gives index 10 and then 7, "a7", where a signed char could give a negative index.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : raw) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The certificates with the folder of ca_file, removed when the process ends.
struct CertificateFolder {
  TestCertificates certificates;
  std::filesystem::path folder;

  // Makes two separate chains: one authority signs the server certificate, another signs the
  // untrusted one. Both server certificates carry the same names, so a client that trusts only
  // ca_file refuses the second for its issuer and not for its host name. The second authority's
  // own certificate is not kept.
  CertificateFolder() {
    const Key ca_key = make_key();
    const Cert ca = make_certificate("Kavrel test authority", ca_key.get(), nullptr, nullptr);
    const Key server_key = make_key();
    const Cert server = make_certificate("localhost", server_key.get(), ca.get(), ca_key.get());
    const Key other_ca_key = make_key();
    const Cert other_ca =
        make_certificate("Untrusted test authority", other_ca_key.get(), nullptr, nullptr);
    const Key untrusted_key = make_key();
    const Cert untrusted =
        make_certificate("localhost", untrusted_key.get(), other_ca.get(), other_ca_key.get());

    // From here on the certificates and keys live as PEM text, so the OpenSSL objects may go when
    // the constructor returns.
    certificates.ca_pem = pem_of(ca.get());
    certificates.server_cert_pem = pem_of(server.get());
    certificates.server_key_pem = pem_of(server_key.get());
    certificates.untrusted_cert_pem = pem_of(untrusted.get());
    certificates.untrusted_key_pem = pem_of(untrusted_key.get());

    // The process id and 12 random digits keep test processes that run side by side out of each
    // other's folders.
    folder = std::filesystem::temp_directory_path() /
             ("kavrel-test-ca-" + std::to_string(::getpid()) + "-" + random_hex(6));
    std::filesystem::create_directories(folder);
    certificates.ca_file = folder / "ca.pem";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before anyone can learn its path.
    std::ofstream(certificates.ca_file, std::ios::binary) << certificates.ca_pem;
  }
  // The error_code form keeps a failed removal from throwing out of a destructor that runs while
  // the process ends.
  ~CertificateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The server side of TLS for a transport; null for plain connections.
std::unique_ptr<ssl::context> server_tls_context(Transport transport) {
  // Returns before TestCertificates::get(), so servers without TLS do not cause keys and
  // certificates to be made.
  if (transport == Transport::plain) return nullptr;
  const TestCertificates& certificates = TestCertificates::get();
  // A transport that is neither plain nor tls gets the certificate of the authority missing from
  // ca_file.
  const bool trusted = transport == Transport::tls;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  // The certificate is loaded before its key, so OpenSSL can check that the two belong together
  // when the key arrives.
  context->use_certificate_chain(
      net::buffer(trusted ? certificates.server_cert_pem : certificates.untrusted_cert_pem));
  context->use_private_key(
      net::buffer(trusted ? certificates.server_key_pem : certificates.untrusted_key_pem),
      ssl::context::pem);
  return context;
}

// ---------------------------------------------------------------------------------------------
// Connections and the listener

// One accepted connection with its own io_context and the thread that runs it.
class ServedConnection {
 public:
  virtual ~ServedConnection() = default;

  // The socket the listener accepts into.
  virtual tcp::socket& socket() = 0;

  // Starts the connection's thread; begin() is its first step.
  void start() {
    // Posted before the thread exists, because run() returns at once when the io_context has no
    // work. Later each handler queues the next operation; when none does, run() returns and the
    // thread ends by itself.
    net::post(io_, [this] { begin(); });
    io_thread_ = std::thread([this] {
      try {
        io_.run();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "local test server: %s\n", error.what());
      }
      // The hook runs before io_done_ is set, so whoever sees finished() return true knows the
      // hook's work is done. Both also happen after an exception from a handler.
      on_io_finished();
      io_done_ = true;
    });
  }

  // Ends the connection at once and joins its threads.
  virtual void stop() {
    // Handlers still queued are abandoned rather than run. The joinable() test allows a second
    // call, and a call on a connection that was never started.
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // True when every thread of the connection has ended.
  virtual bool finished() const { return io_done_; }

 protected:
  virtual void begin() = 0;
  virtual void on_io_finished() {}

  // Kept in the base class so that the streams and timers of derived classes, which refer to it,
  // are destroyed first.
  net::io_context io_{1};

 private:
  // Must be joined through stop() before the object is destroyed: destroying a std::thread that is
  // still joinable ends the process.
  std::thread io_thread_;
  std::atomic<bool> io_done_{false};
};

// Accepts on 127.0.0.1 at a free port on its own thread; `make` gives the connection to accept
// into, `accepted` hears of each accept.
class Listener {
 public:
  using Make = std::function<std::unique_ptr<ServedConnection>()>;

  Listener(Make make, std::function<void()> accepted)
      : make_(std::move(make)), accepted_(std::move(accepted)) {
    // Port 0 lets the system choose a free port, so servers in parallel tests do not collide. The
    // number is known only after bind(), hence port_ is read back from the socket.
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts, or run() would find no work and return.
    // As the socket already listens, a client may connect as soon as the constructor returns.
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Listener() { stop(); }

  // Stops accepting, then ends every connection; called again it does nothing.
  void stop() {
    // The listener's thread is joined first, so nothing else touches connections_ or pending_
    // afterwards. The acceptor is closed before pending_ goes, because the outstanding accept
    // refers to that connection's socket.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& connection : connections_) connection->stop();
    connections_.clear();
    pending_.reset();
  }

  // Needs no lock: port_ is set before the listener's thread starts and does not change after.
  unsigned short port() const { return port_; }

 private:
  // The connection is made before a client arrives because the accept needs its socket, which
  // belongs to the connection's own io_context. The accept itself completes on the listener's
  // thread. After an error other than an abort, the unused connection is replaced and accepting
  // goes on.
  void accept_next() {
    pending_ = make_();
    acceptor_.async_accept(pending_->socket(), [this](error_code code) {
      if (code == net::error::operation_aborted) return;
      if (!code) {
        // Called before the connection starts, so an accept is noted ahead of any handshake,
        // request or session on it.
        accepted_();
        // Connections that ended give their threads back here rather than at the end.
        std::erase_if(connections_, [](const std::unique_ptr<ServedConnection>& connection) {
          if (!connection->finished()) return false;
          // The threads have ended their work, but they must still be joined before the object is
          // destroyed. An ended connection therefore stays in the list until the next accept or
          // stop().
          connection->stop();
          return true;
        });
        // Moving the pointer into the list leaves the connection at its address, so the `this` its
        // thread already uses stays valid.
        pending_->start();
        connections_.push_back(std::move(pending_));
      }
      accept_next();
    });
  }

  Make make_;
  std::function<void()> accepted_;
  // Touched only on the listener's thread, and by stop() after it has ended.
  std::vector<std::unique_ptr<ServedConnection>> connections_;
  std::unique_ptr<ServedConnection> pending_;
  net::io_context io_{1};
  // Declared after io_, which it is built from, and so destroyed before it.
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
};

// The connection's transport: TCP, or TLS over TCP.
template <class Next>
constexpr bool kIsTls = !std::is_same_v<Next, beast::tcp_stream>;

// The branch is chosen at compile time because each transport type has only one of the two
// constructors. tls_context is null for plain connections and is dereferenced only for TLS.
template <class Next>
Next make_transport(net::io_context& io, ssl::context* tls_context) {
  if constexpr (kIsTls<Next>) {
    return Next(io, *tls_context);
  } else {
    return Next(io);
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP

struct HttpServerState {
  // Connection threads add to `seen` and copy the handler while other threads may call requests()
  // or set_handler(). The TLS context needs no lock: it is set before the listener starts.
  mutable std::mutex mutex;
  LocalHttpServer::Handler handler;   // guarded by mutex
  std::vector<HttpRequestSeen> seen;  // guarded by mutex
  std::unique_ptr<ssl::context> tls_context;
};

// Serves one client in a loop: read_request(), answer(), write_response(), then the next request.
// One operation is outstanding at a time. The loop stops at end(), after an error, a dropped reply
// or a reply without keep-alive; with nothing left to run, the thread then ends.
template <class Next>
class HttpConnection final : public ServedConnection {
 public:
  explicit HttpConnection(HttpServerState& server)
      : server_(server), stream_(make_transport<Next>(io_, server.tls_context.get())) {}

  tcp::socket& socket() override { return beast::get_lowest_layer(stream_).socket(); }

 private:
  void begin() override {
    if constexpr (kIsTls<Next>) {
      stream_.async_handshake(ssl::stream_base::server, [this](error_code code) {
        if (code) return end();
        read_request();
      });
    } else {
      read_request();
    }
  }

  void read_request() {
    // A Beast parser takes a single message, so each request gets a new one built in place.
    // buffer_ is kept between requests, as it may already hold the start of the next one.
    parser_.emplace();
    // 256 MiB, in place of Beast's default of 1 MiB for requests, so that large uploads get
    // through. It must be set before reading starts.
    parser_->body_limit(256 * 1024 * 1024);
    http::async_read(stream_, buffer_, *parser_, [this](error_code code, std::size_t) {
      // A client that closes the connection between two requests also arrives here as an error, so
      // this is the usual end of a kept connection.
      if (code) return end();
      answer(parser_->release());
    });
  }

  void answer(http::request<http::string_body> request) {
    HttpRequestSeen seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    // Fields are kept in the order they came, and a repeated name gives one entry for each
    // occurrence.
    for (const auto& field : request) {
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    seen.body = std::move(request.body());

    // The handler is copied under the lock and called outside it, so a slow one blocks neither
    // other connections nor requests(), and it may call those methods itself. The request is
    // recorded first, so it is visible before its reply is sent. A set_handler() during the call
    // counts from the next request on.
    LocalHttpServer::Handler handler;
    {
      std::lock_guard lock(server_.mutex);
      server_.seen.push_back(seen);
      handler = server_.handler;
    }
    HttpAnswer reply;
    try {
      // An empty std::function would throw when called, so without a handler the default
      // HttpAnswer is sent. An exception from the handler becomes a 500 with its message as the
      // body, and the connection goes on.
      if (handler) reply = handler(seen);
    } catch (const std::exception& error) {
      reply = HttpAnswer{};
      reply.status = 500;
      reply.body = error.what();
      reply.content_type = "text/plain";
    }
    // The client sees the connection close with no response; the request is still in `seen`.
    if (reply.drop) return end();

    keep_alive_ = request.keep_alive();
    // The response is a member because async_write reads it until it completes, and it is cleared
    // so that no header of the previous reply remains. The version is set before keep_alive(),
    // which chooses the Connection header by it.
    response_ = {};
    response_.version(request.version());
    response_.result(static_cast<unsigned>(reply.status));
    if (!reply.content_type.empty()) response_.set(http::field::content_type, reply.content_type);
    // insert() adds where set() would replace, so a reply can carry the same header name twice.
    for (const auto& [name, value] : reply.headers) response_.insert(name, value);
    response_.body() = std::move(reply.body);
    response_.keep_alive(keep_alive_);
    // Works out Content-Length from the body, so it must come after the body is in place: a body
    // of 5 bytes gives 5.
    response_.prepare_payload();
    if (reply.delay.count() > 0) {
      // The wait runs on this connection's own io_context, so a delayed reply holds up no other
      // client.
      delay_.expires_after(reply.delay);
      delay_.async_wait([this](error_code code) {
        if (!code) write_response();
      });
    } else {
      write_response();
    }
  }

  void write_response() {
    http::async_write(stream_, response_, [this](error_code code, std::size_t) {
      if (code || !keep_alive_) return end();
      read_request();
    });
  }

  // Works on the TCP socket beneath any TLS layer. Errors are ignored because the client may be
  // gone already.
  void end() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  HttpServerState& server_;
  Next stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  net::steady_timer delay_{io_};
  bool keep_alive_ = true;
};

// ---------------------------------------------------------------------------------------------
// WebSocket

// A stream layer under the WebSocket stream whose reads can be held back: once paused, data that
// arrives is not handed up, so Beast neither answers pings nor sees a close frame. A held read
// ends with operation_aborted when the connection is dropped.
template <class Next>
class PausableStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit PausableStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  // Having next_layer() lets beast::get_lowest_layer() look through this layer down to the TCP
  // stream.
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Takes no lock, so it must run on the connection's thread, as the reads do. Nothing sets
  // paused_ back: a pause lasts as long as the connection.
  void pause() { paused_ = true; }

  // held_ is emptied before the handler is ended, so a second call finds nothing to do.
  void abort_held() {
    if (held_) {
      auto held = std::move(held_);
      held->abort();
    }
  }

  // async_initiate turns whatever completion token Beast passes into a plain handler for
  // start_read().
  template <class Buffers, class Token = net::default_completion_token_t<executor_type>>
  auto async_read_some(const Buffers& buffers, Token&& token = Token()) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& target) { start_read(std::move(handler), target); },
        token, buffers);
  }

  // Writes pass straight through, so a paused connection can still send.
  template <class Buffers, class Token = net::default_completion_token_t<executor_type>>
  auto async_write_some(const Buffers& buffers, Token&& token = Token()) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Each read may come with a different handler type, so a held one is kept behind this base. One
  // slot is enough, since a stream has one read outstanding at a time.
  struct Held {
    virtual ~Held() = default;
    virtual void abort() = 0;
  };

  template <class Handler>
  struct HeldRead final : Held {
    HeldRead(Handler h, executor_type fallback) : handler(std::move(h)), fallback(fallback) {}
    void abort() override {
      // The handler is posted to its own executor, or the stream's if it has none, so it does not
      // run inside the caller of abort(). It is moved out, so abort() works once.
      const auto executor = net::get_associated_executor(handler, fallback);
      net::post(executor, [h = std::move(handler)]() mutable {
        std::move(h)(error_code(net::error::operation_aborted), std::size_t{0});
      });
    }
    Handler handler;
    executor_type fallback;
  };

  template <class Handler, class Buffers>
  void start_read(Handler handler, const Buffers& buffers) {
    // Paused before the read began: nothing is asked of the socket, and the handler just waits.
    if (paused_) {
      held_ = std::make_unique<HeldRead<Handler>>(std::move(handler), get_executor());
      return;
    }
    const auto executor = net::get_associated_executor(handler, next_.get_executor());
    next_.async_read_some(
        buffers, net::bind_executor(executor, [this, handler = std::move(handler)](
                                                  error_code code, std::size_t size) mutable {
          // Paused while the read was under way: the data that came is withheld. An error still
          // goes up, so closing the socket ends a read in progress even after a pause.
          if (paused_ && !code) {
            held_ = std::make_unique<HeldRead<Handler>>(std::move(handler), get_executor());
            return;
          }
          std::move(handler)(code, size);
        }));
  }

  Next next_;
  bool paused_ = false;
  std::unique_ptr<Held> held_;
};

// Beast finds these two overloads through the stream's type when it shuts down the layer under a
// WebSocket. They hand the work to the wrapped transport, for which Beast has its own versions.
template <class Next, class Handler>
void async_teardown(beast::role_type role, PausableStream<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, PausableStream<Next>& stream, error_code& code) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), code);
}

// `session` is called from the session threads of several connections at once without the lock.
// `accepted` gets an entry for each TCP accept, `targets` only for a completed upgrade, so
// `targets` can be the shorter one.
struct WebSocketServerState {
  LocalWebSocketServer::Session session;
  std::unique_ptr<ssl::context> tls_context;
  mutable std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> accepted;  // guarded by mutex
  std::vector<std::string> targets;                             // guarded by mutex
};

// What send() may hold queued before it waits for the writer.
constexpr std::size_t kSendQueueBytes = 4 * 1024 * 1024;

// Two threads share a connection. Its io thread does the reading and writing; the session thread
// runs the server's session and calls the WebSocketPeer methods. These pass work over through the
// queue or on_io() and wait on changed_, while mark_closed() releases every waiter.
template <class Next>
class WebSocketConnection final : public ServedConnection, public WebSocketPeer {
 public:
  explicit WebSocketConnection(WebSocketServerState& server)
      : server_(server), ws_(make_transport<Next>(io_, server.tls_context.get())) {}

  tcp::socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }

  // Marking it closed first wakes a session blocked in send(), on_io() or wait_closed(). The io
  // thread is joined next because it is the one that assigns session_thread_. The last join waits
  // until the session function returns by itself.
  void stop() override {
    mark_closed();
    ServedConnection::stop();
    if (session_thread_.joinable()) session_thread_.join();
  }

  // Once the io thread has ended no session can start any more, so session_started_ is final by
  // the time it is read.
  bool finished() const override {
    return ServedConnection::finished() && (!session_started_ || session_done_);
  }

  std::string target() const override { return target_; }

  bool send(std::string_view text) override { return enqueue(text, false); }
  bool send_binary(std::string_view data) override { return enqueue(data, true); }

  void stop_answering_pings() override {
    on_io([this] { ws_.next_layer().pause(); });
  }

  void close() override {
    on_io([this] {
      // A second async_close must not start while the first runs. close() returns once closing has
      // begun, not when the client has answered; wait_closed() tells of that.
      if (close_started_) return;
      close_started_ = true;
      ws_.async_close(websocket::close_code::normal, [this](error_code) { mark_closed(); });
    });
  }

  // Ends the TCP connection without a WebSocket close frame. A held read has no socket operation
  // whose error could end it, so it is aborted separately.
  void drop() override {
    on_io([this] {
      error_code ignored;
      socket().close(ignored);
      ws_.next_layer().abort_held();
      mark_closed();
    });
  }

  // Returns at once if already closed, and false when the time runs out first.
  bool wait_closed(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
  }

  int pings() const override { return pings_; }

 private:
  void begin() override {
    if constexpr (kIsTls<Next>) {
      // The first next_layer() is the pausing layer, the second the TLS stream, where the
      // handshake takes place. If it fails nothing more is queued, so the io thread ends and
      // on_io_finished() marks the connection closed.
      ws_.next_layer().next_layer().async_handshake(ssl::stream_base::server,
                                                    [this](error_code code) {
                                                      if (!code) read_upgrade();
                                                    });
    } else {
      read_upgrade();
    }
  }

  // The upgrade request is read here and then handed to async_accept(), so that its target can be
  // kept. A request that is no upgrade gets no answer and no session.
  void read_upgrade() {
    http::async_read(
        ws_.next_layer(), read_buffer_, upgrade_, [this](error_code code, std::size_t) {
          if (code || !websocket::is_upgrade(upgrade_)) return;
          websocket::stream_base::timeout timeout{};
          // Beast applies this limit to the closing handshake too, so a client that does not
          // answer a close holds it up for 2 seconds at most. With no idle limit and no pings of
          // its own, a quiet connection stays open.
          timeout.handshake_timeout = std::chrono::seconds(2);
          timeout.idle_timeout = websocket::stream_base::none();
          timeout.keep_alive_pings = false;
          ws_.set_option(timeout);
          // Beast calls this while a read is processing frames, so pings that arrive after a pause
          // are not counted.
          ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings_;
          });
          ws_.async_accept(upgrade_, [this](error_code accept_code) { on_upgraded(accept_code); });
        });
  }

  void on_upgraded(error_code code) {
    if (code) return;
    // Copied before upgrade_ is cleared, and before the session thread that reads it starts.
    target_ = std::string(upgrade_.target());
    upgrade_ = {};
    {
      std::lock_guard lock(server_.mutex);
      server_.targets.push_back(target_);
    }
    read_buffer_.consume(read_buffer_.size());
    // Reading starts before the session, so pings and close frames are handled from the beginning,
    // even if the session never calls a method.
    read();
    session_started_ = true;
    // An exception ends the session but not the process. The connection does not close when the
    // session returns; reading goes on until the client, an error or stop() ends it.
    session_thread_ = std::thread([this] {
      try {
        server_.session(*this);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "local WebSocket session: %s\n", error.what());
      }
      session_done_ = true;
    });
  }

  // Reads until the connection ends; what the client sends is not kept.
  void read() {
    // A read must always be outstanding, because Beast answers pings and notices a close frame
    // only while reading.
    ws_.async_read(read_buffer_, [this](error_code code, std::size_t) {
      if (code) return mark_closed();
      read_buffer_.consume(read_buffer_.size());
      read();
    });
  }

  // The limit is tested before the new message is added, so one larger than 4 MiB still gets in.
  // With messages of 2 MiB, the third waits while 4 MiB are queued or being written. True means
  // queued, not yet written; the data is copied, so the caller's view may go.
  bool enqueue(std::string_view data, bool binary) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || queued_bytes_ < kSendQueueBytes; });
    if (closed_) return false;
    queue_.push_back(Outgoing{std::string(data), binary});
    queued_bytes_ += data.size();
    // One hand-off to the connection's thread per batch: the writer takes everything queued.
    if (!writing_) {
      writing_ = true;
      net::post(io_, [this] { write_batch(); });
    }
    return true;
  }

  // Takes the whole queue in one swap; batch_ is empty at this point, so the queue starts afresh.
  // writing_ is cleared under the same lock that finds the queue empty, so a message added just
  // after starts a new writer instead of being left behind.
  void write_batch() {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      batch_.swap(queue_);
    }
    batch_index_ = 0;
    write_next();
  }

  void write_next() {
    if (batch_index_ == batch_.size()) {
      // A batch's bytes count towards the limit until all of it is written; only then are waiting
      // senders woken and the queue looked at again.
      std::size_t written = 0;
      for (const Outgoing& message : batch_) written += message.data.size();
      batch_.clear();
      {
        std::lock_guard lock(mutex_);
        queued_bytes_ -= written;
      }
      changed_.notify_all();
      return write_batch();
    }
    // The reference stays valid during the write because batch_ does not change until its last
    // message is done.
    const Outgoing& message = batch_[batch_index_];
    ws_.binary(message.binary);
    ws_.async_write(net::buffer(message.data), [this](error_code code, std::size_t) {
      if (code) return mark_closed();
      ++batch_index_;
      write_next();
    });
  }

  // Runs `step` on the connection's thread and waits for it; nothing happens once the
  // connection is closed.
  void on_io(std::function<void()> step) {
    // Must not be called from the connection's thread, which would wait for itself. wait()
    // releases the mutex, so the step may call mark_closed(), which takes it.
    std::unique_lock lock(mutex_);
    if (closed_) return;
    const std::uint64_t ticket = ++posted_;
    net::post(io_, [this, step = std::move(step), ticket] {
      step();
      {
        std::lock_guard done_lock(mutex_);
        // Steps run in the order they were posted, so a done_ of 2 also satisfies the caller with
        // ticket 1.
        done_ = std::max(done_, ticket);
      }
      changed_.notify_all();
    });
    // Closing ends the wait as well, because a stopped io_context may never run the step.
    changed_.wait(lock, [&] { return closed_ || done_ >= ticket; });
  }

  // May be called from any thread and more than once; closed_ is never set back.
  void mark_closed() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Covers the endings that no other step reports, such as a failed handshake, a request that is
  // no upgrade or an exception from a handler.
  void on_io_finished() override { mark_closed(); }

  WebSocketServerState& server_;
  websocket::stream<PausableStream<Next>> ws_;
  beast::flat_buffer read_buffer_;
  http::request<http::string_body> upgrade_;
  std::string target_;  // set before the session starts, constant after
  std::atomic<int> pings_{0};
  bool close_started_ = false;  // on the connection's thread only

  struct Outgoing {
    std::string data;
    bool binary = false;
  };
  std::vector<Outgoing> batch_;  // being written, on the connection's thread only
  std::size_t batch_index_ = 0;

  // State below is protected by mutex_; changed_ tells of every change to it.
  std::mutex mutex_;
  // Senders, on_io() and wait_closed() wait here for different conditions, so changes are told
  // with notify_all(); waking a single one could pick a thread whose condition does not hold.
  std::condition_variable changed_;
  bool closed_ = false;
  std::vector<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;  // queued and being written
  bool writing_ = false;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;

  std::thread session_thread_;
  std::atomic<bool> session_started_{false};
  std::atomic<bool> session_done_{false};
};

std::string base_url(Transport transport, std::string_view plain, std::string_view secure,
                     unsigned short port) {
  return std::string(transport == Transport::plain ? plain : secure) +
         "://127.0.0.1:" + std::to_string(port);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const TestCertificates& TestCertificates::get() {
  // Made on the first call, once even if several threads call together. The returned reference
  // stays valid until the process ends, when the folder is removed.
  static const CertificateFolder folder;
  return folder.certificates;
}

// OpenSSL reads this variable when a client loads the default trust paths, so the object must
// exist before that. The change holds for the whole process.
TrustTestAuthority::TrustTestAuthority() {
  if (const char* value = std::getenv("SSL_CERT_FILE")) previous_ = value;
  ::setenv("SSL_CERT_FILE", TestCertificates::get().ca_file.c_str(), 1);
}

TrustTestAuthority::~TrustTestAuthority() {
  // A variable that was not set before is removed again, since an empty value would not be the
  // same as none.
  if (previous_) {
    ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

struct LocalHttpServer::Impl {
  Transport transport;
  HttpServerState state;
  std::optional<Listener> listener;  // last: stopped before the state it serves goes
};

LocalHttpServer::LocalHttpServer(Transport transport, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  // The state is filled before the listener is made, because the listener's thread begins
  // accepting at once and connections read the TLS context as they are built. The factory refers
  // to the state inside Impl, which stays at one address on the heap.
  impl_->transport = transport;
  impl_->state.handler = std::move(handler);
  impl_->state.tls_context = server_tls_context(transport);
  HttpServerState& state = impl_->state;
  impl_->listener.emplace(
      [&state, transport]() -> std::unique_ptr<ServedConnection> {
        if (transport == Transport::plain) {
          return std::make_unique<HttpConnection<beast::tcp_stream>>(state);
        }
        return std::make_unique<HttpConnection<ssl::stream<beast::tcp_stream>>>(state);
      },
      [] {});
}

// Resetting the listener joins its thread and those of its connections while the handler and the
// record are still there for them.
LocalHttpServer::~LocalHttpServer() { impl_->listener.reset(); }

std::string LocalHttpServer::url() const {
  return base_url(impl_->transport, "http", "https", impl_->listener->port());
}

std::vector<HttpRequestSeen> LocalHttpServer::requests() const {
  std::lock_guard lock(impl_->state.mutex);
  // The list is copied under the lock, so the caller's copy does not change as further requests
  // come in.
  return impl_->state.seen;
}

void LocalHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.handler = std::move(handler);
}

struct LocalWebSocketServer::Impl {
  Transport transport;
  WebSocketServerState state;
  std::optional<Listener> listener;  // last: stopped before the state it serves goes
};

LocalWebSocketServer::LocalWebSocketServer(Transport transport, Session session)
    : impl_(std::make_unique<Impl>()) {
  impl_->transport = transport;
  impl_->state.session = std::move(session);
  impl_->state.tls_context = server_tls_context(transport);
  WebSocketServerState& state = impl_->state;
  impl_->listener.emplace(
      [&state, transport]() -> std::unique_ptr<ServedConnection> {
        if (transport == Transport::plain) {
          return std::make_unique<WebSocketConnection<beast::tcp_stream>>(state);
        }
        return std::make_unique<WebSocketConnection<ssl::stream<beast::tcp_stream>>>(state);
      },
      [&state] {
        // Runs on the listener's thread while tests may be reading the list, hence the lock.
        std::lock_guard lock(state.mutex);
        state.accepted.push_back(std::chrono::steady_clock::now());
      });
}

// As sessions run on threads that are joined here, this blocks until every session function has
// returned.
LocalWebSocketServer::~LocalWebSocketServer() { impl_->listener.reset(); }

std::string LocalWebSocketServer::url() const {
  return base_url(impl_->transport, "ws", "wss", impl_->listener->port());
}

std::vector<std::chrono::steady_clock::time_point> LocalWebSocketServer::accepted() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.accepted;
}

std::vector<std::string> LocalWebSocketServer::targets() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.targets;
}

std::string unreachable_url(std::string_view scheme) {
  net::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // Binding makes the system pick a free port, but the socket never listens and is closed before
  // the URL is returned, so a connection attempt finds nobody there.
  socket.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const unsigned short port = socket.local_endpoint().port();
  socket.close();
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

}  // namespace kavrel::testing
