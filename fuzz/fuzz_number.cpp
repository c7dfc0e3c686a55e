// Fuzz target for the number readers: any bytes go through number() and read_number() as text and,
// when they parse, as JSON. Besides crashes and undefined behaviour it checks what must hold for
// any input:
// - the result is the fallback or a finite number other than zero, and read_number agrees;
// - a text that from_chars reads whole as a finite number other than zero (the plain and the
//   exponent forms: "12.5", "-1e5", ".5E-7") gives that very number, also with a "+" in front and
//   with a currency sign and a word around it;
// - a JSON number gives itself.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json_text.h"
#include "journal/readers.h"

namespace {

constexpr double kFallback = -7.25;

void check(bool holds) {
  if (!holds) std::abort();
}

void check_result(double value) {
  check(value == kFallback || (std::isfinite(value) && value != 0));
}

// The number from_chars reads from the whole text, when it is one the readers must give back.
std::optional<double> written_number(std::string_view text) {
  // from_chars also reads "inf" and "nan" in any case; only digits, points, exponents and signs
  // make the forms meant here.
  for (const char c : text) {
    if ((c < '0' || c > '9') && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  double value = 0;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  if (error != std::errc{} || end != last || !std::isfinite(value) || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavrel::journal::number;
  using kavrel::journal::read_number;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const double value = number(text, kFallback);
  check_result(value);
  const std::optional<double> read = read_number(text);
  check(read && *read != 0 ? *read == value : value == kFallback);

  if (const std::optional<double> written = written_number(text)) {
    check(value == *written);
    const std::string wrapped = "$" + std::string(text) + " USDT";
    check(number(wrapped, kFallback) == *written);
    if (text.front() != '-') check(number("+" + std::string(text), kFallback) == *written);
  }

  if (size < 4096) {
    if (const auto parsed = kavrel::json::try_parse(text)) {
      const double from_json = number(*parsed, kFallback);
      check_result(from_json);
      if (parsed->is_double() && std::isfinite(parsed->get_double()) && parsed->get_double() != 0) {
        check(from_json == parsed->get_double());
      }
    }
  }
  return 0;
}
