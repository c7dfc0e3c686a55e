/*
 * Fills the embedded page by chained passes of one left-to-right text replacement, each pass
 * reading the result of the one before.
 */
#include "web/page.h"

#include "web/assets.h"

namespace kavrel::web {

std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // An empty placeholder would match at the same spot forever, so it skips the loop and the text
  // comes back unchanged.
  for (std::size_t at = text.find(placeholder); !placeholder.empty() && at != std::string_view::npos;
       at = text.find(placeholder, from)) {
    out.append(text.substr(from, at - from)).append(value);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string page_html(std::string_view version) {
  std::string page = replace_all(index_html(), "__APP_VERSION__", version);
  page = replace_all(page, "__SUPPORT_EMAIL__", KAVREL_SUPPORT_EMAIL);
  page = replace_all(page, "__OFFER_URL__", KAVREL_OFFER_URL);
  return replace_all(page, "__PRIVACY_URL__", KAVREL_PRIVACY_URL);
}

}  // namespace kavrel::web
