// Small text helpers shared by readers of outside text.
#pragma once

#include <string_view>
#include <vector>

namespace kavrel::text {

// The text without the white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trim(std::string_view text);

// The lines of the text, split at line feeds; a final line feed ends the last line rather than
// starting an empty one. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace kavrel::text
