// Routes of the analysis service and support: training of the personal model, support tickets.
#pragma once

#include "api/frame.h"
#include "api/routes.h"

namespace kavrel::api {

// Appends these routes to the table.
void add_cloud_routes(Router& router, const Services& services);

}  // namespace kavrel::api
