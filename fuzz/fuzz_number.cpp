// Fuzz target for the number readers: any bytes go through number() as text and, when they parse,
// as JSON. Besides crashes and undefined behaviour it checks what must hold for any input: the
// result is the fallback or a finite number other than zero.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_text.h"
#include "journal/readers.h"

namespace {

constexpr double kFallback = -7.25;

void check_result(double value) {
  if (value != kFallback && (!std::isfinite(value) || value == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavrel::journal::number;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_result(number(text, kFallback));
  if (size < 4096) {
    if (const auto value = kavrel::json::try_parse(text)) check_result(number(*value, kFallback));
  }
  return 0;
}
