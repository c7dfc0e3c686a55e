// Fuzz target for the readers of CScalp log text: any bytes go through the tag stripping and both
// line readers, raw and as the import sanitises them. Besides crashes and undefined behaviour it
// checks what must hold for any input: the stripped text is never longer than the HTML, and every
// fill read back has the field shapes the readers promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "journal/cscalp_import.h"

namespace {

bool all_of(std::string_view text, bool (*accept)(char)) {
  for (const char c : text) {
    if (!accept(c)) return false;
  }
  return !text.empty();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_number_char(char c) { return is_digit(c) || c == ',' || c == '.'; }

void check(bool condition) {
  if (!condition) std::abort();
}

void read_text(std::string_view html) {
  using namespace kavrel::journal;
  const std::string text = strip_tags(html);
  check(text.size() <= html.size());
  for (const CscalpFill& fill : parse_fill_lines(text)) {
    check(!fill.layer.empty() && fill.layer.find(')') == std::string::npos);
    check(all_of(fill.trade_id, is_digit) && all_of(fill.order_id, is_digit));
    check(all_of(fill.price, is_number_char) && all_of(fill.amount, is_number_char));
    check(fill.direction == "Buy" || fill.direction == "Sell");
    check(fill.time.size() == 18 || fill.time.size() == 19);
  }
  for (const auto& [trade_id, fee] : parse_fee_lines(text)) {
    check(all_of(trade_id, is_digit) && all_of(fee, is_number_char));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_text(bytes);
  read_text(kavrel::utf8::sanitize(bytes));
  return 0;
}
