// Fuzz target for the futures stream's message decoder: any bytes are one text message of the
// combined stream. Besides crashes and undefined behaviour it checks what holds for any message:
// a decoded event has a stored kind, a time that is not 0 and an upper-case symbol, and its
// payload can be read as a message again, of the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/errors.h"
#include "market/workers.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavrel::market::decode_stream_message;
  using kavrel::market::StreamEvent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<StreamEvent> event;
  try {
    event = decode_stream_message(text);
  } catch (const kavrel::FormatError&) {
    return 0;
  }
  if (!event) return 0;
  check(event->event_type == "trade" || event->event_type == "quote" ||
        event->event_type == "depth");
  check(!event->exchange_time_ms || *event->exchange_time_ms != 0);
  for (const char c : event->symbol) check(c < 'a' || c > 'z');

  // An event without a "data" member of its own is a message again, of the same kind. (Boost.JSON
  // 1.81 reads some long numbers one unit in the last place off, so a number, and a time or a
  // symbol made from one, may move a little at each rewrite; nothing more is compared.)
  if (event->payload.find("\"data\":") != std::string_view::npos) return 0;
  const std::optional<StreamEvent> again = decode_stream_message(event->payload);
  check(again.has_value());
  check(again->event_type == event->event_type);
  return 0;
}
