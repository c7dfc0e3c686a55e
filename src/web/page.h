#pragma once

#include <string>
#include <string_view>

namespace kavrel::web {

// The page as served: the embedded document with every placeholder replaced once at start-up:
// __APP_VERSION__ by `version`, and the deployment's support address and the addresses of its
// public offer and privacy policy (build settings KAVREL_SUPPORT_EMAIL, KAVREL_OFFER_URL,
// KAVREL_PRIVACY_URL).
std::string page_html(std::string_view version);

// `text` with every occurrence of `placeholder` replaced by `value`.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace kavrel::web
