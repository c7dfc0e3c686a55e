#include "api/account_routes.h"

namespace kavrel::api {

void add_account_routes(Router&, const Services&) {}

}  // namespace kavrel::api
