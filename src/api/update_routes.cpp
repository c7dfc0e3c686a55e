#include "api/update_routes.h"

#include <string_view>

#include <boost/json/value.hpp>

#include "cloud/updates.h"
#include "common/errors.h"

namespace kavrel::api {
namespace {

cloud::Updater& updater_of(const Services& services) {
  if (services.updater == nullptr) throw Failure("the updater is not set up");
  return *services.updater;
}

// GET /api/update/status: the check never fails, so the answer is always the status object.
void get_update_status(Exchange& exchange, const Services& services) {
  send_json(exchange, updater_of(services).update_status());
}

// POST /api/update/install: reads no body; the frame answers the refusals and failures.
boost::json::value post_update_install(Exchange&, const Services& services) {
  return updater_of(services).install_update();
}

}  // namespace

void add_update_routes(Router& router, const Services& services) {
  const Services* s = &services;
  router.get.push_back({[](std::string_view path) { return path == "/api/update/status"; },
                        [s](Exchange& e) { get_update_status(e, *s); }});
  router.post.push_back(
      {"/api/update/install", 200, [s](Exchange& e) { return post_update_install(e, *s); }});
}

}  // namespace kavrel::api
