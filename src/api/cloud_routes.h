// Routes of the analysis service and support: training of the personal model, support tickets.
#pragma once

#include <boost/json/value.hpp>

#include "api/exchange.h"
#include "api/frame.h"
#include "api/routes.h"

namespace kavrel::api {

// POST /api/model/train: trains the personal model on every trade of the journal, oldest entry
// first, each with its review, venue, currency and market context, and answers the training result
// (status 201). Refuses with "Войдите в аккаунт Kavrel" while there is no analysis client.
boost::json::value post_model_train(Exchange& exchange, const Services& services);

// POST /api/support: sends `subject` and `message` (empty when absent) to support, with the
// diagnostic report unless `include_diagnostics` is exactly false, and answers the service's
// answer (status 201). Refuses with "Сначала войдите в аккаунт" while there is no account.
boost::json::value post_support(Exchange& exchange, const Services& services);

// Appends these routes to the table.
void add_cloud_routes(Router& router, const Services& services);

}  // namespace kavrel::api
