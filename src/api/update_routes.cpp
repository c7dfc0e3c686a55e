#include "api/update_routes.h"

namespace kavrel::api {

void add_update_routes(Router&, const Services&) {}

}  // namespace kavrel::api
