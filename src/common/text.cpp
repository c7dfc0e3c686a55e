/*
 * Trims, splits, compares and searches raw bytes without decoding them. Trimming and splitting
 * return views into the caller's text, which must stay alive while they are used. For a search
 * that ignores letter case, the needle goes through fold() once and find_folded then applies the
 * same bit to the text as it scans, so neither side needs a lower-cased copy of the text.
 */
#include "common/text.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavrel::text {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Empty lines in the middle are kept: "a\n\nb\n" gives "a", "" and "b". An empty text gives no
// lines, and a carriage return stays at the end of its line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string fold(std::string_view needle) {
  std::string folded(needle);
  // This sets a bit and is no true lower-casing: 'A' becomes 'a' and digits stay, but '[' also
  // becomes '{'.
  for (char& c : folded) c = static_cast<char>(c | 0x20);
  return folded;
}

namespace {

// Folds only the text side and checks no bounds; the caller makes sure the whole needle fits at
// `at`.
bool folded_equal_at(std::string_view text, std::size_t at, std::string_view folded) {
  for (std::size_t index = 0; index < folded.size(); ++index) {
    if (static_cast<char>(text[at + index] | 0x20) != folded[index]) return false;
  }
  return true;
}

}  // namespace

std::size_t find_folded(std::string_view text, std::string_view folded, std::size_t from) {
  const std::size_t length = folded.size();
  if (length == 0) return from <= text.size() ? from : std::string_view::npos;
  // `from` is compared first, because the unsigned subtraction would wrap if it lay beyond the
  // end.
  if (from > text.size() || text.size() - from < length) return std::string_view::npos;
  const std::size_t last_start = text.size() - length;
  std::size_t at = from;
#if defined(__SSE2__)
  // Compares the first and the last needle byte at 16 starts at once and checks the starts where
  // both agree.
  const __m128i fold_bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(folded.front());
  const __m128i final = _mm_set1_epi8(folded.back());
  // All 16 starts must be possible ones. The tail load then ends at most at last_start + length -
  // 1, the last byte of the text.
  while (at + 16 <= last_start + 1) {
    const __m128i head = _mm_or_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)), fold_bit);
    const __m128i tail = _mm_or_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + length - 1)), fold_bit);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, final))));
    while (mask != 0) {
      // The lowest set bit is the earliest start, so the first full match found is also the first
      // in the text.
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (folded_equal_at(text, at + bit, folded)) return at + bit;
      mask &= mask - 1;
    }
    at += 16;
  }
#endif
  // Handles the fewer than 16 starts left over, or all of them when SSE2 is not available.
  for (; at <= last_start; ++at) {
    if (folded_equal_at(text, at, folded)) return at;
  }
  return std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace kavrel::text
