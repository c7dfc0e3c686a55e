// The frame of the local server: access control (Host check, session cookie, Origin check), the
// fixed security headers, JSON answers and error answers, and the dispatch of each method's routes
// in table order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/exchange.h"
#include "app/error_log.h"

namespace kavrel::api {

inline constexpr std::string_view kSessionCookie = "kvr_session";

// X-Content-Type-Options … Content-Security-Policy, in their order.
const Headers& security_headers();

// Writes a JSON answer: Content-Type, the security headers, Cache-Control, Pragma, Content-Length.
void send_json(Exchange& exchange, const boost::json::value& value, int status = 200);

// The same answer for JSON text that is already written.
void send_json_text(Exchange& exchange, std::string_view json_text, int status = 200);
// The same for JSON text written in pieces, sent one after the other as one body.
void send_json_pieces(Exchange& exchange, const std::vector<std::string_view>& pieces, int status = 200);

// Writes a whole answer whose headers are Content-Type, the security headers, `extra` in order,
// then Content-Length.
void send_bytes(Exchange& exchange, int status, std::string_view content_type,
                const Headers& extra, std::string_view body);

// The 401 answer with its fixed compact body.
void reject_unauthorized(Exchange& exchange);

// True when a piece of the Cookie header, split at ";" and trimmed, is "kvr_session=" + token.
bool authenticated(const Exchange& exchange, std::string_view token);

// True when Origin is absent or empty, or exactly one of the two origins of the local server.
bool mutation_allowed(const Exchange& exchange, int port);

// True when Host is absent or empty, or names this machine: 127.0.0.1, localhost (in any case) or
// [::1], with `port` or without a port.
bool host_allowed(std::optional<std::string_view> host, int port);

// The request body parsed as JSON: the Content-Length bytes, or a chunked body whole. Memory grows
// with the bytes that arrive. Throws Refusal "Слишком большой запрос" when the announced length or
// the bytes that arrived exceed `max_bytes` (the first before anything is read), Refusal with the
// reader's description when the body is empty or malformed, HttpError when the connection fails.
boost::json::value read_json(Exchange& exchange, std::uint64_t max_bytes = 128ull * 1024 * 1024);

using GetHandler = std::function<void(Exchange&)>;
using CommandHandler = std::function<boost::json::value(Exchange&)>;

struct GetRoute {
  std::function<bool(std::string_view path)> matches;
  GetHandler handler;
};

struct CommandRoute {
  std::string target;  // POST: the whole target, compared exactly
  int status = 200;
  CommandHandler handler;
};

// The route table and what the frame needs around it.
struct Router {
  std::string token;
  int port = 8765;
  const app::ErrorLog* error_log = nullptr;
  std::vector<GetRoute> get;       // behind the cookie, in table order
  std::vector<CommandRoute> post;  // in table order
  // PUT: the first route whose target is a prefix of the request's, in table order.
  std::vector<CommandRoute> put;
};

// Answers one request: the Host check (403), dispatch by method, access control, route errors.
// Every error of a route is logged under the request target and answered, unless its answer had
// begun; then the connection closes. What escapes is an error of writing the answer itself.
// A chunked body for a route that stores a body of announced length (the video upload) is 411.
void handle_request(Exchange& exchange, const Router& router);

}  // namespace kavrel::api
