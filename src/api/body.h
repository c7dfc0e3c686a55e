// Reading the keys of a JSON request body the way every command route does.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/exchange.h"

namespace kavrel::api {

// The body as a JSON object. Throws Refusal for malformed JSON (from read_json) and FormatError
// for any other top-level value.
boost::json::object read_body_object(Exchange& exchange);

// A key read as text: a missing key gives `fallback`, a text value is used unchanged, any other
// value gives its JSON text.
std::string text_of(const boost::json::object& body, std::string_view key,
                    std::string_view fallback = {});

// True only for the JSON value true.
bool flag_of(const boost::json::object& body, std::string_view key);

}  // namespace kavrel::api
