// Routes of the program itself: the page, the logo, the diagnostic report and the shutdown.
#pragma once

#include <boost/json/value.hpp>

#include "api/exchange.h"
#include "api/routes.h"

namespace kavrel::api {

void get_page(Exchange& exchange, const Services& services);
void get_logo(Exchange& exchange, const Services& services);
// The report as a download. Fails (and the connection closes) when the report cannot be built.
void get_diagnostics(Exchange& exchange, const Services& services);

// Stops a running recording first (its error ends the request), answers `ok` and schedules the
// end of the program 0.2 seconds later.
boost::json::value post_shutdown(Exchange& exchange, const Services& services);

}  // namespace kavrel::api
