// The Range header of a recording's request: which bytes of the file it asks for. Kept apart from
// the media routes so that the reader can be tested and fuzzed on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kavrel::api {
namespace range_detail {

// Reads a run of decimal digits at `at`, saturating at the largest value (a number that large lies
// beyond any file anyway). Nothing when there is no digit there.
inline std::optional<std::uint64_t> read_digits(std::string_view text, std::size_t& at) {
  const std::size_t begin = at;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    ++at;
  }
  if (at == begin) return std::nullopt;
  return value;
}

}  // namespace range_detail

// What a Range header asks of a file of `size` bytes.
struct RangeAnswer {
  enum class Kind {
    Whole,          // no usable Range: 200 with the whole file
    Partial,        // 206 with bytes first..last
    Unsatisfiable,  // 416: nothing of the file lies in the range
  };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Reads "bytes=FIRST-[LAST]" (the end clamped to the last byte) and the suffix form "bytes=-N"
// (the last N bytes); whatever follows is ignored, so of several ranges only the first is served.
// A header of any other form, or one whose end lies before its start, is ignored as HTTP allows.
inline RangeAnswer read_range(std::optional<std::string_view> header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header || !header->starts_with(kUnit)) return {};
  const std::string_view ranges = header->substr(kUnit.size());
  std::size_t at = 0;
  const std::optional<std::uint64_t> first = range_detail::read_digits(ranges, at);
  if (at >= ranges.size() || ranges[at] != '-') return {};
  ++at;
  const std::optional<std::uint64_t> last = range_detail::read_digits(ranges, at);

  if (!first) {
    if (!last) return {};
    // An empty file has no last bytes to give, and neither does a suffix of none.
    if (*last == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable};
    return {RangeAnswer::Kind::Partial, size - std::min(*last, size), size - 1};
  }
  if (last && *last < *first) return {};
  if (*first >= size) return {RangeAnswer::Kind::Unsatisfiable};
  return {RangeAnswer::Kind::Partial, *first, std::min(last.value_or(size - 1), size - 1)};
}

}  // namespace kavrel::api
