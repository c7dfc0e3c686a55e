// Small text helpers shared by readers of outside text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::text {

// The text without the white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trim(std::string_view text);

// The lines of the text, split at line feeds; a final line feed ends the last line rather than
// starting an empty one. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The first position at or after `from` where the text, each byte ORed with 0x20, equals
// `folded_needle` (which must be given folded: lower-case ASCII letters; for Cyrillic а-п in UTF-8
// every byte ORed with 0x20 too). Letters of either case match; a few non-letters fold together
// as well, so callers confirm a hit with their exact rule. npos when there is none. Scans 16 bytes
// at a time where the processor allows.
std::size_t find_folded(std::string_view text, std::string_view folded_needle, std::size_t from = 0);

// `needle` with every byte ORed with 0x20, as find_folded wants it.
std::string fold(std::string_view needle);

// The text with the ASCII letters A-Z lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace kavrel::text
