/*
 * Turns a request body into an object and reads its keys leniently, so that only a body that is
 * not an object is an error here.
 */
#include "api/body.h"

#include "api/frame.h"
#include "common/errors.h"
#include "common/json_text.h"

namespace kavrel::api {

boost::json::object read_body_object(Exchange& exchange) {
  boost::json::value body = read_json(exchange);
  if (!body.is_object()) throw FormatError("the request body is not a JSON object");
  return std::move(body.as_object());
}

std::string text_of(const boost::json::object& body, std::string_view key, std::string_view fallback) {
  const auto* value = body.if_contains(key);
  if (value == nullptr) return std::string(fallback);
  if (value->is_string()) return std::string(value->get_string());
  // Only an absent key gives the fallback: 42 becomes "42", and null becomes the text "null".
  return json::write(*value);
}

bool flag_of(const boost::json::object& body, std::string_view key) {
  const auto* value = body.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

}  // namespace kavrel::api
