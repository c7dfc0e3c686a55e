// Fuzz target for the JSON body reader of the command routes: the first byte chooses how the body
// is framed (announced by Content-Length, or chunked without a length) and the sizes of the pieces
// in which the connection delivers it; the rest is the body, read against a limit of 1 KiB.
// Besides crashes and undefined behaviour it checks what must hold for any input:
// - a body over the limit is refused with "Слишком большой запрос", and only such a body;
// - otherwise read_json gives exactly what the JSON reader gives for the whole text at once, or
//   refuses with "Некорректный JSON: " and the reader's description exactly when that fails;
// - read_body_object gives the same object, or FormatError for any other value;
// - nothing else is thrown.
#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/body.h"
#include "api/exchange.h"
#include "api/frame.h"
#include "common/errors.h"
#include "common/json_text.h"

namespace {

using kavrel::api::Exchange;
using kavrel::api::Headers;

constexpr std::size_t kLimit = 1024;

void check(bool condition) {
  if (!condition) std::abort();
}

// Delivers the body in pieces of the sizes the mode byte picks, as a connection might.
class PieceExchange final : public Exchange {
 public:
  PieceExchange(std::string_view body, std::uint8_t mode) : body_(body), mode_(mode) {}

  std::string_view method() const override { return "POST"; }
  std::string_view target() const override { return "/api/import"; }
  std::optional<std::string_view> header(std::string_view name) const override {
    const bool chunked = (mode_ & 1) != 0;
    if (name == "Content-Length" && !chunked) return length_text_;
    if (name == "Transfer-Encoding" && chunked) return "chunked";
    return std::nullopt;
  }
  std::size_t read_body(char* buffer, std::size_t capacity) override {
    check(capacity > 0);
    const std::size_t piece = static_cast<std::size_t>(1 + ((mode_ >> 1) * (++reads_)) % 97);
    const std::size_t count = std::min({capacity, piece, body_.size() - read_});
    std::copy_n(body_.data() + read_, count, buffer);
    read_ += count;
    return count;
  }
  void write_head(int, const Headers&) override {}
  void write_body(std::string_view) override {}
  void send_error(int) override {}
  bool answered() const override { return false; }

 private:
  std::string_view body_;
  std::uint8_t mode_;
  std::string length_text_ = std::to_string(body_.size());
  std::size_t read_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string problem;
  const std::optional<boost::json::value> expected =
      body.size() > kLimit ? std::nullopt : kavrel::json::try_parse(body, &problem);

  PieceExchange exchange(body, mode);
  try {
    const boost::json::value value = kavrel::api::read_json(exchange, kLimit);
    // Compared as text: the reader may make NaN of a number like 0e390, which equals nothing.
    check(expected && boost::json::serialize(value) == boost::json::serialize(*expected));
  } catch (const kavrel::Refusal& refusal) {
    const std::string_view message = refusal.what();
    if (body.size() > kLimit) {
      check(message == "Слишком большой запрос");
    } else {
      check(!expected && message == "Некорректный JSON: " + problem);
    }
  } catch (...) {
    std::abort();
  }

  if (!expected) return 0;
  PieceExchange again(body, mode);
  try {
    const boost::json::object object = kavrel::api::read_body_object(again);
    check(expected->is_object() && boost::json::serialize(object) == boost::json::serialize(*expected));
  } catch (const kavrel::FormatError&) {
    check(!expected->is_object());
  } catch (...) {
    std::abort();
  }
  return 0;
}
