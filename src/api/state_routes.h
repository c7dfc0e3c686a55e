// The journal state that the page shows, the recording status, and the trader's review of a trade.
#pragma once

#include <boost/json/value.hpp>

#include "api/exchange.h"
#include "api/routes.h"

namespace kavrel::api {

// GET /api/state?period=…: every trade record of the period with the reports and the status of
// the other subsystems, rebuilt from the journal on every request.
void get_state(Exchange& exchange, const Services& services);

// GET /api/recording/status.
void get_recording_status(Exchange& exchange, const Services& services);

// PUT /api/reviews/id: stores the seven review fields as sent and refreshes the trade's feature
// snapshot. Answers `ok`.
boost::json::value put_review(Exchange& exchange, const Services& services);

// PUT /api/point-values/SYMBOL {"point_value": positive number | null}: sets or removes the
// trader's rouble value of one point of a MOEX futures contract.
boost::json::value put_point_value(Exchange& exchange, const Services& services);

}  // namespace kavrel::api
