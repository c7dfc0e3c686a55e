// Fuzz target for the request head: any bytes go through the HTTP parser with the server's settings
// (a head of at most 16 KiB, then at most 64 KiB of body), and a head it accepts goes through the
// frame with a route table of stand-ins, its Range header through the recordings' range reader.
// The raw bytes are also read as a Range header and as a Host. Besides crashes and undefined
// behaviour it checks what must hold for any input:
// - the frame answers every request exactly once and lets nothing escape;
// - a request whose Host is not one of this machine's names gets 403 and reaches no route;
// - host_allowed agrees with the plain list of allowed names (letters in any case);
// - a partial range lies inside the file, first <= last < size; a header not in bytes units asks
//   for the whole file.
#include <array>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/body.h"
#include "api/exchange.h"
#include "api/frame.h"
#include "api/range.h"
#include "common/errors.h"

namespace {

namespace http = boost::beast::http;
using kavrel::api::Exchange;
using kavrel::api::Headers;

constexpr int kPort = 8765;
const std::string kToken(64, 'T');

void check(bool condition) {
  if (!condition) std::abort();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool host_expected(std::optional<std::string_view> host) {
  if (!host || host->empty()) return true;
  const std::string folded = lower(*host);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (folded == name || folded == std::string(name) + ":" + std::to_string(kPort)) return true;
  }
  return false;
}

void check_range(std::optional<std::string_view> header) {
  static constexpr std::array<std::uint64_t, 5> kSizes = {0, 1, 1000, 1ull << 63, ~0ull};
  for (const std::uint64_t size : kSizes) {
    const kavrel::api::RangeAnswer answer = kavrel::api::read_range(header, size);
    using Kind = kavrel::api::RangeAnswer::Kind;
    if (answer.kind == Kind::Partial) check(answer.first <= answer.last && answer.last < size);
    if (!header || header->substr(0, 6) != "bytes=") check(answer.kind == Kind::Whole);
  }
}

// The parsed request as an Exchange; the answer is recorded, and must be written once.
class ParsedExchange final : public Exchange {
 public:
  explicit ParsedExchange(const http::request<http::string_body>& request) : request_(request) {}

  std::string_view method() const override { return request_.method_string(); }
  std::string_view target() const override { return request_.target(); }
  std::optional<std::string_view> header(std::string_view name) const override {
    const auto found = request_.find(name);
    if (found == request_.end()) return std::nullopt;
    return found->value();
  }
  std::size_t read_body(char* buffer, std::size_t capacity) override {
    const std::string& body = request_.body();
    const std::size_t count = std::min(capacity, body.size() - read_);
    std::copy_n(body.data() + read_, count, buffer);
    read_ += count;
    return count;
  }
  void write_head(int status, const Headers&) override {
    check(status_ == 0);
    status_ = status;
  }
  void write_body(std::string_view) override { check(status_ != 0); }
  void send_error(int status) override { write_head(status, {}); }
  bool answered() const override { return status_ != 0; }

  int status() const { return status_; }

 private:
  const http::request<http::string_body>& request_;
  std::size_t read_ = 0;
  int status_ = 0;
};

kavrel::api::Router make_router(bool& reached) {
  using kavrel::api::Router;
  Router router;
  router.token = kToken;
  router.port = kPort;
  const auto path_is = [](std::string_view wanted) {
    return [wanted](std::string_view path) { return path == wanted; };
  };
  router.get = {
      {path_is("/api/state"),
       [&reached](Exchange& e) {
         reached = true;
         kavrel::api::send_json(e, boost::json::object{{"ok", true}});
       }},
      {path_is("/boom"),
       [&reached](Exchange&) -> void {
         reached = true;
         throw kavrel::DatabaseError("database is locked");
       }},
      {[](std::string_view path) { return path.substr(0, 7) == "/media/"; },
       [&reached](Exchange& e) {
         reached = true;
         check_range(e.header("Range"));
         e.write_head(206, {});
       }},
  };
  const auto echo = [&reached](Exchange& e) -> boost::json::value {
    reached = true;
    return kavrel::api::read_json(e, 4096);
  };
  router.post = {{"/api/import", 200, echo},
                 {"/api/videos", 201, [&reached](Exchange&) -> boost::json::value {
                    reached = true;
                    return boost::json::object{{"id", "v"}};
                  }}};
  router.put = {{"/api/reviews/", 200, [&reached](Exchange& e) -> boost::json::value {
                   reached = true;
                   return kavrel::api::read_body_object(e);
                 }}};
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_range(text);
  check(kavrel::api::host_allowed(text, kPort) == host_expected(text));

  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::system::error_code code;
  std::string_view rest = text;
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), code);
    if (code == http::error::need_more) code = {};
    if (code || used == 0) break;
    rest.remove_prefix(used);
  }
  if (code || !parser.is_header_done()) return 0;

  const http::request<http::string_body>& request = parser.get();
  bool reached = false;
  const kavrel::api::Router router = make_router(reached);
  ParsedExchange exchange(request);
  try {
    kavrel::api::handle_request(exchange, router);
  } catch (...) {
    std::abort();  // the stand-in exchange never fails, so nothing may escape the frame
  }
  check(exchange.answered());
  const auto host = exchange.header("Host");
  check(kavrel::api::host_allowed(host, kPort) == host_expected(host));
  if (!host_expected(host)) check(exchange.status() == 403 && !reached);
  return 0;
}
