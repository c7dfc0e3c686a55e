// Fuzz target for the date-time readers: any bytes go through timestamp() and local_timestamp().
// Besides crashes and undefined behaviour it checks what must hold for any input: a refusal or
// local ISO text (with a +HH:MM/-HH:MM offset only from timestamp()), which reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/local_time.h"
#include "journal/readers.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The local ISO part of a timestamp() result: without the trailing offset when there is one (the
// local part ends in a digit, never in a sign five places before the end).
std::string_view local_part(std::string_view stamp) {
  const std::size_t size = stamp.size();
  if (size > 6 && (stamp[size - 6] == '+' || stamp[size - 6] == '-')) {
    return stamp.substr(0, size - 6);
  }
  return stamp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrel::journal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string stamp = timestamp(text);
    check(kavrel::parse_local_iso(local_part(stamp)).has_value());
    check(timestamp(stamp) == stamp);
  } catch (const kavrel::Refusal&) {
  }
  try {
    const std::string local = local_timestamp(text);
    check(kavrel::parse_local_iso(local).has_value());
    check(local_timestamp(local) == local);
  } catch (const kavrel::Refusal&) {
  }
  return 0;
}
