// Routes of the account: status, devices, sign-in, registration, e-mails, sign-out, revoke.
#pragma once

#include "api/frame.h"
#include "api/routes.h"

namespace kavrel::api {

// Appends these routes to the table.
void add_account_routes(Router& router, const Services& services);

}  // namespace kavrel::api
