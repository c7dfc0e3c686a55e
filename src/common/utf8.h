// UTF-8 text helpers: counting and cutting by characters (code points) and replacing bytes that do
// not decode, as text read from outside or from a damaged file needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::utf8 {

inline constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes the code point that starts at `index` and advances `index` past it. An undecodable
// sequence (bad lead byte, truncated, overlong, surrogate or above U+10FFFF) yields kReplacement and
// advances by one byte.
std::uint32_t decode_at(std::string_view text, std::size_t& index);

// Appends the UTF-8 form of a code point.
void append(std::string& out, std::uint32_t code_point);

// The text with every undecodable byte replaced by U+FFFD.
std::string sanitize(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid(std::string_view bytes);

// Number of code points, counting each undecodable byte as one.
std::size_t length(std::string_view text);

// The first `max_chars` code points of the text (sanitised).
std::string prefix(std::string_view text, std::size_t max_chars);

// Upper case of ASCII, Latin-1 and Cyrillic letters (а-я, ё and the other Cyrillic letters of
// U+0450..U+045F); every other character is kept as it is. The text is sanitised first.
std::string to_upper(std::string_view text);

}  // namespace kavrel::utf8
