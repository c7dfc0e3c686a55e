/*
 * Turns Boost.JSON values into text and text back into values. write() hands the value to a
 * Writer, which walks it recursively, appending to a single string and passing down the nesting
 * depth that sets the indentation. Strings and keys both go through write_string, which repairs
 * bad UTF-8 before escaping, and doubles go through format_double, so each kind has one place that
 * decides its form. try_parse is the way back and reports malformed input through its return
 * value.
 */
#include "common/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <boost/json/parser.hpp>
#include <boost/json/error.hpp>

#include "common/utf8.h"

namespace kavrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// True for the bytes a JSON string holds as they are: printable ASCII but the quote and backslash.
bool is_plain(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

void write_string(std::string& out, std::string_view raw, bool ensure_ascii) {
  // Text that is all ASCII needs no UTF-8 check; runs of plain bytes are copied whole.
  std::string sanitized;
  std::string_view text = raw;
  // The first byte above ASCII sends the whole string through sanitize. From then on `text` views
  // `sanitized`, which is why that string is declared outside the loop.
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      sanitized = utf8::sanitize(raw);
      text = sanitized;
      break;
    }
  }
  out += '"';
  std::size_t index = 0;
  while (index < text.size()) {
    std::size_t run = index;
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + index, run - index);
    index = run;
    // The run may have reached the end of the text; without this check the next line would read
    // past it.
    if (index == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Control characters without a short escape end up here, since JSON does not allow them
        // raw inside a string.
        default: append_u_escape(out, byte);
      }
      ++index;
      continue;
    }
    const std::size_t start = index;
    // `text` is valid UTF-8 by now, so this moves `index` past one whole character, and `start` to
    // `index` spans exactly its bytes.
    const std::uint32_t code_point = utf8::decode_at(text, index);
    if (!ensure_ascii) {
      out.append(text.data() + start, index - start);
    } else if (code_point >= 0x10000) {
      const std::uint32_t offset = code_point - 0x10000;
      append_u_escape(out, 0xD800 + (offset >> 10));
      append_u_escape(out, 0xDC00 + (offset & 0x3FF));
    } else {
      append_u_escape(out, code_point);
    }
  }
  out += '"';
}

// An integer's decimal digits, without a temporary string.
template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// Holds the output of one write() call. A container's `depth` is the level of its own brackets,
// and its items are written at depth + 1.
class Writer {
 public:
  explicit Writer(const WriteOptions& options) : options_(options) {}

  void value(const boost::json::value& value, int depth) {
    switch (value.kind()) {
      case boost::json::kind::null: out_ += "null"; break;
      case boost::json::kind::bool_: out_ += value.get_bool() ? "true" : "false"; break;
      case boost::json::kind::int64: append_integer(out_, value.get_int64()); break;
      case boost::json::kind::uint64: append_integer(out_, value.get_uint64()); break;
      case boost::json::kind::double_: out_ += format_double(value.get_double()); break;
      case boost::json::kind::string: write_string(out_, value.get_string(), options_.ensure_ascii); break;
      case boost::json::kind::array: array(value.get_array(), depth); break;
      case boost::json::kind::object: object(value.get_object(), depth); break;
    }
  }

  // Moves the text out, so it is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  void array(const boost::json::array& items, int depth) {
    // Returning early keeps an empty array as [] when indenting; otherwise close() would put a
    // line break between the brackets.
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      separator(first, depth + 1);
      value(item, depth + 1);
    }
    close(depth);
    out_ += ']';
  }

  void object(const boost::json::object& members, int depth) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& member : members) {
      separator(first, depth + 1);
      write_string(out_, member.key(), options_.ensure_ascii);
      // Indented output has a space after the colon even when `spaced` is false.
      out_ += (options_.spaced || options_.indent > 0) ? ": " : ":";
      value(member.value(), depth + 1);
    }
    close(depth);
    out_ += '}';
  }

  // Writes what stands before an item: nothing or the item separator, then the line break and
  // indentation of the item's level when indenting.
  void separator(bool& first, int depth) {
    if (!first) out_ += (options_.spaced && options_.indent == 0) ? ", " : ",";
    first = false;
    if (options_.indent > 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(options_.indent * depth), ' ');
    }
  }

  // Takes the container's own depth, one less than its items', so the closing bracket lines up
  // with the line that opened it.
  void close(int depth) {
    if (options_.indent > 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(options_.indent * depth), ' ');
    }
  }

  // Only a reference is kept, so the options must outlive the Writer.
  const WriteOptions& options_;
  std::string out_;
};

}  // namespace

std::string write(const boost::json::value& value, const WriteOptions& options) {
  Writer writer(options);
  writer.value(value, 0);
  return writer.take();
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest scientific form gives the significant digits and the decimal exponent.
  std::array<char, 64> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t exponent_at = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, exponent_at);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over: "e+02" is read from
  // "02".
  std::from_chars(scientific.data() + exponent_at + 1 + (scientific[exponent_at + 1] == '+'),
                  scientific.data() + scientific.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // With the point removed, only the digits and the exponent matter: 250.5 arrives as 2.505e+02
  // and becomes "2505" with exponent 2.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (exponent >= -4 && exponent < 16) {
    // The zeros after the point number one less than the negated exponent: 0.0001 has exponent -4,
    // giving "0.", three zeros and "1".
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      // Too few digits to reach the point, so zeros fill the gap: 10.0 has digits "1" and two
      // integer places, giving "1", "0" and ".0".
      if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: "2505" with three integer places splits into 250 and
        // 5.
        out.append(digits, 0, integer_digits);
        out += '.';
        out.append(digits, integer_digits);
      }
    }
    return out;
  }

  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::optional<boost::json::value> try_parse(std::string_view text, std::string* error) {
  boost::json::parse_options options;
  // Text nested deeper than this is refused as an error, which bounds the depth of any value
  // returned from here.
  options.max_depth = 64;
  boost::json::parser parser({}, options);
  boost::system::error_code code;
  // write() takes the whole text: anything but white space after the value is an error.
  const std::size_t consumed = parser.write(text.data(), text.size(), code);
  if (code) {
    // `error` is written only on failure; after a success it keeps what it held before.
    if (error) *error = code.message() + " at char " + std::to_string(consumed);
    return std::nullopt;
  }
  return parser.release();
}

}  // namespace kavrel::json
