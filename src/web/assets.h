// The page and the logo, built into the program.
#pragma once

#include <string_view>

namespace kavrel::web {

std::string_view index_html();
std::string_view logo_png();

}  // namespace kavrel::web
