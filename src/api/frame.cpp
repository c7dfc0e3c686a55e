#include "api/frame.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>

#include "api/access_token.h"
#include "app/paths.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/text.h"

namespace kavrel::api {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kUnauthorizedBody = R"({"error":"Local session authorization required"})";
constexpr std::string_view kForbiddenOrigin = "Недопустимый источник запроса";
constexpr std::string_view kForbiddenHost = "Недопустимый адрес сервера";
constexpr std::string_view kLengthRequired = "Не указана длина запроса";
constexpr std::string_view kLaunchPrefix = "/launch/";
// Routes that store a body of announced length as it arrives; a chunked body has none.
constexpr std::string_view kLengthRequiredTargets[] = {"/api/videos"};
// JSON bodies are read in pieces of this size, the buffer growing only with what has arrived.
constexpr std::size_t kJsonPieceBytes = 64 * 1024;

// The path component of a request target: everything before "?" or "#".
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

void send_launch(Exchange& exchange, std::string_view token) {
  Headers headers = security_headers();
  headers.push_back({"Cache-Control", "no-store"});
  headers.push_back({"Set-Cookie", std::string(kSessionCookie) + "=" + std::string(token) +
                                       "; Path=/; HttpOnly; SameSite=Strict"});
  headers.push_back({"Location", "/"});
  headers.push_back({"Content-Length", "0"});
  exchange.write_head(303, headers);
}

void send_health(Exchange& exchange) {
  boost::json::object identity;
  identity["app"] = "KavrelStudio";
  identity["version"] = app::kAppVersion;
  identity["status"] = "ok";
  send_json(exchange, identity);
}

// Runs a POST or PUT route under the error handler: any error is logged under the request target,
// then answered 400 with the refusal's message or the generic failure text.
void run_command(Exchange& exchange, const Router& router, const CommandRoute& route) {
  const std::string target(exchange.target());
  auto fail = [&](const std::exception& error) {
    if (router.error_log) router.error_log->log_app_error(target, error);
    // An answer already under way cannot be replaced; the connection just closes.
    if (exchange.answered()) return;
    send_json(exchange, boost::json::object{{"error", trader_message(error)}}, 400);
  };
  boost::json::value result;
  try {
    result = route.handler(exchange);
  } catch (const std::exception& error) {
    fail(error);
    return;
  } catch (...) {
    fail(Failure("unknown error"));
    return;
  }
  send_json(exchange, result, route.status);
}

// Runs a GET route under the error handler: an error before the answer began is logged under the
// request target and answered 500 with the generic failure text (400 with a refusal's message).
// Once the answer is under way it cannot be replaced and the connection just closes; a failure of
// the connection itself (the player went away while seeking, say) is then not logged.
void run_get(Exchange& exchange, const Router& router, const GetRoute& route) {
  auto fail = [&](const std::exception& error) {
    const bool connection_failed = dynamic_cast<const HttpError*>(&error) != nullptr;
    if (router.error_log && !(exchange.answered() && connection_failed)) {
      router.error_log->log_app_error(exchange.target(), error);
    }
    if (exchange.answered()) return;
    send_json(exchange, boost::json::object{{"error", trader_message(error)}}, is_refusal(error) ? 400 : 500);
  };
  try {
    route.handler(exchange);
  } catch (const std::exception& error) {
    fail(error);
  } catch (...) {
    fail(Failure("unknown error"));
  }
}

void handle_get(Exchange& exchange, const Router& router) {
  const std::string_view path = path_of(exchange.target());
  if (text::starts_with(path, kLaunchPrefix) &&
      constant_time_equal(path.substr(kLaunchPrefix.size()), router.token)) {
    send_launch(exchange, router.token);
    return;
  }
  if (path == "/api/health") {
    send_health(exchange);
    return;
  }
  if (!authenticated(exchange, router.token)) {
    reject_unauthorized(exchange);
    return;
  }
  for (const GetRoute& route : router.get) {
    if (route.matches(path)) {
      run_get(exchange, router, route);
      return;
    }
  }
  exchange.send_error(404);
}

// Access control shared by POST and PUT; true when the request may go on to its route.
bool admit_mutation(Exchange& exchange, const Router& router) {
  if (!authenticated(exchange, router.token)) {
    reject_unauthorized(exchange);
    return false;
  }
  if (!mutation_allowed(exchange, router.port)) {
    send_json(exchange, boost::json::object{{"error", kForbiddenOrigin}}, 403);
    return false;
  }
  return true;
}

void handle_post(Exchange& exchange, const Router& router) {
  if (!admit_mutation(exchange, router)) return;
  for (const CommandRoute& route : router.post) {
    if (exchange.target() == route.target) {
      const bool needs_length = std::find(std::begin(kLengthRequiredTargets), std::end(kLengthRequiredTargets),
                                          route.target) != std::end(kLengthRequiredTargets);
      if (needs_length && exchange.header("Transfer-Encoding")) {
        send_json(exchange, boost::json::object{{"error", kLengthRequired}}, 411);
        return;
      }
      run_command(exchange, router, route);
      return;
    }
  }
  exchange.send_error(404);
}

void handle_put(Exchange& exchange, const Router& router) {
  if (!admit_mutation(exchange, router)) return;
  for (const CommandRoute& route : router.put) {
    if (text::starts_with(exchange.target(), route.target)) {
      run_command(exchange, router, route);
      return;
    }
  }
  exchange.send_error(404);
}

}  // namespace

const Headers& security_headers() {
  // Never destroyed: a connection's worker may still be answering while the process exits.
  static const Headers* const kHeaders = new Headers{
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; media-src 'self'; connect-src 'self'; "
       "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
  };
  return *kHeaders;
}

namespace {

Headers answer_headers(std::string_view content_type, const Headers& extra, std::size_t length) {
  Headers headers;
  headers.reserve(security_headers().size() + extra.size() + 2);
  headers.push_back({"Content-Type", std::string(content_type)});
  headers.insert(headers.end(), security_headers().begin(), security_headers().end());
  headers.insert(headers.end(), extra.begin(), extra.end());
  headers.push_back({"Content-Length", std::to_string(length)});
  return headers;
}

const Headers kJsonCaching = {{"Cache-Control", "no-store, no-cache, must-revalidate"}, {"Pragma", "no-cache"}};

// Small pieces are gathered into writes of about this size.
constexpr std::size_t kWriteBytes = 1 << 20;

}  // namespace

void send_bytes(Exchange& exchange, int status, std::string_view content_type, const Headers& extra,
                std::string_view body) {
  exchange.write_head(status, answer_headers(content_type, extra, body.size()));
  if (!body.empty()) exchange.write_body(body);
}

void send_json_pieces(Exchange& exchange, const std::vector<std::string_view>& pieces, int status) {
  std::size_t length = 0;
  for (const std::string_view piece : pieces) length += piece.size();
  exchange.write_head(status, answer_headers(kJsonType, kJsonCaching, length));
  std::string buffer;
  buffer.reserve(kWriteBytes);
  for (const std::string_view piece : pieces) {
    if (buffer.size() + piece.size() > kWriteBytes && !buffer.empty()) {
      exchange.write_body(buffer);
      buffer.clear();
    }
    if (piece.size() >= kWriteBytes) {
      exchange.write_body(piece);
    } else {
      buffer += piece;
    }
  }
  if (!buffer.empty()) exchange.write_body(buffer);
}

void send_json(Exchange& exchange, const boost::json::value& value, int status) {
  send_json_text(exchange, json::write(value, json::kSpaced), status);
}

void send_json_text(Exchange& exchange, std::string_view json_text, int status) {
  send_bytes(exchange, status, kJsonType, kJsonCaching, json_text);
}

void reject_unauthorized(Exchange& exchange) {
  send_bytes(exchange, 401, kJsonType, {{"Cache-Control", "no-store"}}, kUnauthorizedBody);
}

bool authenticated(const Exchange& exchange, std::string_view token) {
  const auto cookie = exchange.header("Cookie");
  if (!cookie) return false;
  const std::string expected = std::string(kSessionCookie) + "=" + std::string(token);
  std::string_view rest = *cookie;
  bool found = false;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    // Every piece is compared, so the time taken does not tell which one matched.
    if (constant_time_equal(text::trim(rest.substr(0, semicolon)), expected)) found = true;
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return found;
}

bool mutation_allowed(const Exchange& exchange, int port) {
  const auto origin = exchange.header("Origin");
  if (!origin || origin->empty()) return true;
  const std::string suffix = ":" + std::to_string(port);
  return *origin == "http://127.0.0.1" + suffix || *origin == "http://localhost" + suffix;
}

bool host_allowed(std::optional<std::string_view> host, int port) {
  if (!host || host->empty()) return true;
  std::string_view name = *host;
  std::optional<std::string_view> port_text;
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    port_text = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (port_text && *port_text != std::to_string(port)) return false;
  const std::string lower = text::ascii_lower(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

boost::json::value read_json(Exchange& exchange, std::uint64_t max_bytes) {
  std::uint64_t announced = 0;
  const auto length_header = exchange.header("Content-Length");
  if (length_header) {
    std::from_chars(length_header->data(), length_header->data() + length_header->size(), announced);
  }
  if (announced > max_bytes) throw Refusal("Слишком большой запрос");
  // The buffer grows with the bytes that arrive, never ahead of them: an announced length is only
  // a promise, and a chunked body announces none. It never grows past an announced length.
  std::string body;
  while (true) {
    const std::uint64_t room = (length_header ? announced : max_bytes + 1) - body.size();
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, kJsonPieceBytes));
    if (wanted == 0) break;
    const std::size_t filled = body.size();
    if (body.capacity() < filled + wanted) {
      const std::uint64_t most = length_header ? announced : max_bytes + 1;
      body.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(2 * body.capacity(), filled + wanted), most)));
    }
    body.resize(filled + wanted);
    const std::size_t got = exchange.read_body(body.data() + filled, wanted);
    body.resize(filled + got);
    if (got == 0) break;
    if (body.size() > max_bytes) throw Refusal("Слишком большой запрос");
  }
  std::string problem;
  auto parsed = json::try_parse(body, &problem);
  if (!parsed) throw Refusal("Некорректный JSON: " + problem);
  return std::move(*parsed);
}

void handle_request(Exchange& exchange, const Router& router) {
  // First of all: a page that had a name of its own resolve to this machine reaches the port but
  // names itself in Host, and must get nothing, whatever cookie its browser holds.
  if (!host_allowed(exchange.header("Host"), router.port)) {
    send_json(exchange, boost::json::object{{"error", kForbiddenHost}}, 403);
    return;
  }
  const std::string_view method = exchange.method();
  if (method == "GET") {
    handle_get(exchange, router);
  } else if (method == "POST") {
    handle_post(exchange, router);
  } else if (method == "PUT") {
    handle_put(exchange, router);
  } else {
    exchange.send_error(501);
  }
}

}  // namespace kavrel::api
