// Command routes that fill the journal: the CSV import and the CScalp log import.
#pragma once

#include <boost/json/value.hpp>

#include "api/exchange.h"
#include "api/routes.h"

namespace kavrel::api {

// `text` is required (its absence is a failure); `source` defaults to "CSV".
boost::json::value post_import(Exchange& exchange, const Services& services);

// A full import of the terminal's logs with the risk settings.
boost::json::value post_import_cscalp(Exchange& exchange, const Services& services);

}  // namespace kavrel::api
