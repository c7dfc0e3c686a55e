/*
 * Passes import requests to the journal importers and returns their results as the answer.
 */
#include "api/journal_routes.h"

#include "api/body.h"
#include "common/errors.h"
#include "journal/csv_import.h"
#include "journal/cscalp_import.h"

namespace kavrel::api {

boost::json::value post_import(Exchange& exchange, const Services& services) {
  const boost::json::object body = read_body_object(exchange);
  const auto* text = body.if_contains("text");
  // A missing or non-text `text` fails here instead of being converted as text_of would do; an
  // empty string still goes to the importer.
  if (text == nullptr) throw FormatError("the import request has no text");
  if (!text->is_string()) throw FormatError("the import text is not a JSON string");
  return journal::import_csv(services.journal, text->get_string(), text_of(body, "source", "CSV"));
}

boost::json::value post_import_cscalp(Exchange&, const Services& services) {
  return services.cscalp->import_cscalp_logs();
}

}  // namespace kavrel::api
