// Reading the fields of JSON records (trade rows, review rows, request bodies) the forgiving way:
// a missing or mistyped field reads as empty, never as an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kavrel::json {

// The text under `key`; "" when it is missing or not a text. Valid while the record lives.
std::string_view text_at(const boost::json::object& record, std::string_view key);

// A JSON number as a double; nothing for anything else (null, text, missing).
std::optional<double> number_value(const boost::json::value* value);

// The number under `key`; 0 when it is missing or not a number.
double number_at(const boost::json::object& record, std::string_view key);

// The text, or null.
boost::json::value optional_text(const std::optional<std::string>& text);

}  // namespace kavrel::json
