#include "api/routes.h"

#include "api/journal_routes.h"
#include "api/system_routes.h"

namespace kavrel::api {
namespace {

std::function<bool(std::string_view)> exact(std::string_view path) {
  return [path](std::string_view candidate) { return candidate == path; };
}

}  // namespace

Router make_router(const Services& services) {
  Router router;
  router.token = services.token;
  router.port = services.port;
  router.error_log = services.error_log;
  const Services* s = &services;

  router.get = {
      {exact("/assets/kavrel-logo.png"), [s](Exchange& e) { get_logo(e, *s); }},
      {exact("/"), [s](Exchange& e) { get_page(e, *s); }},
      {exact("/api/diagnostics"), [s](Exchange& e) { get_diagnostics(e, *s); }},
  };

  router.post = {
      {"/api/import", 200, [s](Exchange& e) { return post_import(e, *s); }},
      {"/api/import-cscalp", 200, [s](Exchange& e) { return post_import_cscalp(e, *s); }},
      {"/api/shutdown", 200, [s](Exchange& e) { return post_shutdown(e, *s); }},
  };
  return router;
}

}  // namespace kavrel::api
