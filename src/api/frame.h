// The frame of the local server: access control (session cookie, Origin check), the fixed security
// headers, JSON answers and error answers, and the dispatch of each method's routes in table order.
#pragma once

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

// The request body parsed as JSON: exactly Content-Length bytes. Throws Refusal with the reader's
// description when the body is empty or malformed, or larger than the server accepts.
boost::json::value read_json(Exchange& exchange);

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

// Answers one request: dispatch by method, access control, route errors. Errors of GET routes pass
// to the caller, which closes the connection without an answer.
void handle_request(Exchange& exchange, const Router& router);

}  // namespace kavrel::api
