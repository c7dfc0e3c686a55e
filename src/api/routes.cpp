/*
 * Builds the table that leads a request's path to the function answering it. GET entries pair a
 * path test with a handler that writes its own answer through the exchange; POST and PUT entries
 * pair a path with a status and a handler that returns JSON. The handlers keep the address of the
 * services, so that object must outlive the router.
 */
#include "api/routes.h"

#include "api/account_routes.h"
#include "api/cloud_routes.h"
#include "api/journal_routes.h"
#include "api/media_routes.h"
#include "api/recording_routes.h"
#include "api/state_routes.h"
#include "api/system_routes.h"
#include "api/update_routes.h"
#include "app/journal_check.h"
#include "common/text.h"

namespace kavrel::api {
namespace {

// Captures the view, not the text: the characters must outlive the router, as the string literals
// passed below do. The whole path must match, so "/api/state/" does not match "/api/state".
std::function<bool(std::string_view)> exact(std::string_view path) {
  return [path](std::string_view candidate) { return candidate == path; };
}

// The same lifetime rule holds here. The bare prefix matches too: "/media/" passes with an empty
// id, which is left to the handler.
std::function<bool(std::string_view)> prefix(std::string_view start) {
  return [start](std::string_view candidate) { return text::starts_with(candidate, start); };
}

}  // namespace

Router make_router(const Services& services) {
  Router router;
  router.token = services.token;
  router.port = services.port;
  router.error_log = services.error_log;
  // The lambdas copy this pointer and follow it only when a request runs, so they see service
  // fields filled in after this call.
  const Services* s = &services;

  router.get = {
      {exact("/assets/kavrel-logo.png"), [s](Exchange& e) { get_logo(e, *s); }},
      {exact("/"), [s](Exchange& e) { get_page(e, *s); }},
      {exact("/api/diagnostics"), [s](Exchange& e) { get_diagnostics(e, *s); }},
      {exact("/api/state"), [s](Exchange& e) { get_state(e, *s); }},
      {exact("/api/recording/status"), [s](Exchange& e) { get_recording_status(e, *s); }},
      {exact("/api/dataset.csv"), [s](Exchange& e) { get_dataset(e, *s); }},
      {exact("/api/clips/export"), [s](Exchange& e) { get_clips_export(e, *s); }},
      {[](std::string_view path) {
         // Accepts "/api/videos/7/monitor/2" but not "/api/videos/7"; neither number is checked
         // here.
         return text::starts_with(path, "/api/videos/") &&
                path.find("/monitor/") != std::string_view::npos;
       },
       [s](Exchange& e) { get_monitor_export(e, *s); }},
      {prefix("/media/"), [s](Exchange& e) { get_media(e, *s); }},
      {prefix("/snapshot/"), [s](Exchange& e) { get_snapshot(e, *s); }},
  };

  router.post = {
      {"/api/import", 200, [s](Exchange& e) { return post_import(e, *s); }},
      {"/api/import-cscalp", 200, [s](Exchange& e) { return post_import_cscalp(e, *s); }},
      {"/api/recording/start", 201, [s](Exchange& e) { return post_recording_start(e, *s); }},
      {"/api/storage/select", 200, [s](Exchange& e) { return post_storage_select(e, *s); }},
      {"/api/recording/stop", 200, [s](Exchange& e) { return post_recording_stop(e, *s); }},
      {"/api/shutdown", 200, [s](Exchange& e) { return post_shutdown(e, *s); }},
      {"/api/videos", 201, [s](Exchange& e) { return post_videos(e, *s); }},
      {"/api/journal/restore-backup", 200,
       [s](Exchange&) -> boost::json::value {
         // The clock is read at each request, not when the table is built.
         return app::JournalNotice::program().restore(*s->paths, s->journal.now());
       }},
  };
  router.put = {
      {"/api/reviews/", 200, [s](Exchange& e) { return put_review(e, *s); }},
      {"/api/point-values/", 200, [s](Exchange& e) { return put_point_value(e, *s); }},
  };
  // These calls come after the three assignments above, which would overwrite entries added to
  // those tables earlier.
  add_account_routes(router, services);
  add_cloud_routes(router, services);
  add_update_routes(router, services);
  return router;
}

}  // namespace kavrel::api
