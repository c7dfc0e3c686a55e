// Routes of application updates: status and install.
#pragma once

#include "api/frame.h"
#include "api/routes.h"

namespace kavrel::api {

// Appends these routes to the table.
void add_update_routes(Router& router, const Services& services);

}  // namespace kavrel::api
