// JSON text of Boost.JSON values in the forms the journal stores and the API answers: item and key
// separators with or without a space, optional escaping of non-ASCII characters, optional indentation,
// and doubles in their shortest round-trip form (10.0, 250.5, 1e-05, 1e+16).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace kavrel::json {

struct WriteOptions {
  // ", " and ": " between items and after keys; otherwise "," and ":".
  bool spaced = true;
  // Characters outside ASCII written as \uXXXX escapes (surrogate pairs above U+FFFF).
  bool ensure_ascii = false;
  // Spaces per nesting level; 0 writes everything on one line. With indentation the item separator
  // is "," at the end of each line and the key separator ": ".
  int indent = 0;
};

inline constexpr WriteOptions kSpaced{true, false, 0};
inline constexpr WriteOptions kCompact{false, false, 0};
inline constexpr WriteOptions kCompactAscii{false, true, 0};
inline constexpr WriteOptions kIndented{true, false, 2};

// The JSON text of a value. Non-finite doubles are written as null; text that is not valid UTF-8 has
// its undecodable bytes replaced by U+FFFD so that the result is always valid JSON.
std::string write(const boost::json::value& value, const WriteOptions& options = kSpaced);

// A double in the shortest form that reads back to the same value: a point and at least one
// fractional digit when the decimal exponent is in [-4, 16), else d[.ddd]e±XX with at least two
// exponent digits. Non-finite values give "null".
std::string format_double(double value);

// Parses JSON text. On malformed input returns nothing and, when `error` is given, stores the
// reader's description of the problem there (for example "syntax error at char 1").
std::optional<boost::json::value> try_parse(std::string_view text, std::string* error = nullptr);

}  // namespace kavrel::json
