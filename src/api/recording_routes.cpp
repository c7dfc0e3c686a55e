#include "api/recording_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "api/body.h"
#include "app/storage_relocation.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "recording/session.h"

namespace kavrel::api {
namespace {

// A watch list of the body: a missing key or null is the empty list (the recorder then takes the
// default list); every element is taken as text, a text as it is, anything else as its JSON text.
std::vector<std::string> symbol_list(const boost::json::object& body, std::string_view key) {
  std::vector<std::string> symbols;
  const auto* list = body.if_contains(key);
  if (list == nullptr || list->is_null()) return symbols;
  if (!list->is_array())
    throw FormatError("the recording start's " + std::string(key) + " is not a list");
  for (const auto& symbol : list->get_array()) {
    symbols.push_back(symbol.is_string() ? std::string(symbol.get_string()) : json::write(symbol));
  }
  return symbols;
}

}  // namespace

boost::json::value post_recording_start(Exchange& exchange, const Services& services) {
  const boost::json::object body = read_body_object(exchange);
  const auto* monitors = body.if_contains("monitors");
  const auto* context_after_sec = body.if_contains("context_after_sec");
  return services.recorder->start_recording(
      monitors ? *monitors : boost::json::value(boost::json::array{}), symbol_list(body, "symbols"),
      symbol_list(body, "moex_symbols"),
      context_after_sec ? *context_after_sec : boost::json::value(60));
}

boost::json::value post_recording_stop(Exchange&, const Services& services) {
  return services.recorder->stop_recording();
}

boost::json::value post_storage_select(Exchange& exchange, const Services& services) {
  if (services.recording_active()) throw Refusal("Сначала завершите запись");
  const boost::json::object body = read_body_object(exchange);
  return app::choose_storage_folder(text_of(body, "provider", "local"), *services.paths,
                                    services.choose_folder);
}

}  // namespace kavrel::api
