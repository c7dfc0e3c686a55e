#include "api/cloud_routes.h"

namespace kavrel::api {

void add_cloud_routes(Router&, const Services&) {}

}  // namespace kavrel::api
