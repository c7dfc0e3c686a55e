/*
 * Decodes, checks and repairs UTF-8, with decode_at as the single judge of what counts as a
 * character. The other readers call it in a loop and let it move their index, so counting, cutting
 * and repairing agree on where characters begin. A failure yields U+FFFD and an advance of one
 * byte, while a genuine U+FFFD advances three; is_valid and sanitize tell the two apart by that
 * step.
 */
#include "common/utf8.h"

#include <cstring>

namespace kavrel::utf8 {

// `index` must lie inside the text, since the lead byte is read unchecked. It moves forward on
// every path, so loops over the text end.
std::uint32_t decode_at(std::string_view text, std::size_t& index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  if (lead < 0x80) {
    ++index;
    return lead;
  }
  std::size_t extra = 0;
  std::uint32_t code_point = 0;
  std::uint32_t minimum = 0;
  // The lead byte's high bits give the number of continuation bytes. `minimum` is the smallest
  // code point that needs that length.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    code_point = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    code_point = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    ++index;
    return kReplacement;
  }
  if (index + extra >= text.size()) {
    ++index;
    return kReplacement;
  }
  for (std::size_t offset = 1; offset <= extra; ++offset) {
    const auto next = static_cast<unsigned char>(text[index + offset]);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh: C3 41
    // gives U+FFFD and then 'A'.
    if ((next & 0xC0) != 0x80) {
      ++index;
      return kReplacement;
    }
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // The length alone proves nothing: C0 80 has the right shape but decodes to 0, below its minimum
  // of 0x80.
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    ++index;
    return kReplacement;
  }
  index += extra + 1;
  return code_point;
}

// Encodes whatever it is given without a range check, so the caller must pass a valid code point.
// U+20AC comes out as E2 82 AC.
void append(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_valid(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    // Eight ASCII bytes at a time: logs and CSV files are mostly ASCII.
    while (index + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy reads the eight bytes at any alignment. The mask then tests all their top bits at
      // once, and a set bit leaves the block to decode_at.
      std::memcpy(&word, bytes.data() + index, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      index += 8;
    }
    if (index >= bytes.size()) break;
    const std::size_t start = index;
    if (decode_at(bytes, index) == kReplacement) {
      // U+FFFD itself is valid when it was written as its three bytes.
      if (index - start != 3) return false;
    }
  }
  return true;
}

std::string sanitize(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  // A replaced byte grows from one to three, so the spare eight cover four of them; beyond that
  // the string may reallocate.
  out.reserve(bytes.size() + 8);
  std::size_t index = 0;
  while (index < bytes.size()) {
    const std::size_t start = index;
    const std::uint32_t code_point = decode_at(bytes, index);
    if (code_point == kReplacement && index - start == 1) {
      append(out, kReplacement);
    } else {
      out.append(bytes, start, index - start);
    }
  }
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  std::size_t index = 0;
  while (index < text.size()) {
    decode_at(text, index);
    ++count;
  }
  return count;
}

std::string prefix(std::string_view text, std::size_t max_chars) {
  std::size_t index = 0;
  std::size_t count = 0;
  while (index < text.size() && count < max_chars) {
    decode_at(text, index);
    ++count;
  }
  // The cut falls between decoded characters, so it splits no valid one. A bad byte counts as one
  // here and becomes one U+FFFD, which keeps the count within max_chars.
  return sanitize(text.substr(0, index));
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x80) {
      out += (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 32) : static_cast<char>(byte);
      ++index;
      continue;
    }
    // A bad byte decodes to U+FFFD and is appended as such, so the text is repaired in this same
    // pass.
    std::uint32_t code_point = decode_at(text, index);
    // U+00F7 is the division sign and has no upper case. U+00FF is left out because its capital
    // lies outside this block.
    if ((code_point >= 0xE0 && code_point <= 0xFE && code_point != 0xF7) ||
        (code_point >= 0x430 && code_point <= 0x44F)) {
      code_point -= 0x20;
    } else if (code_point >= 0x450 && code_point <= 0x45F) {
      // This row sits 0x50 above its capitals: ё, U+0451, becomes U+0401.
      code_point -= 0x50;
    }
    append(out, code_point);
  }
  return out;
}

}  // namespace kavrel::utf8
