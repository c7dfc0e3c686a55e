/*
 * Answers the requests for the program's own page, logo, diagnostic report and shutdown. The three
 * GET handlers send bytes with their own headers through send_bytes, while the shutdown handler
 * returns a JSON value.
 */
#include "api/system_routes.h"

#include "api/frame.h"
#include "app/diagnostics.h"
#include "common/json_text.h"

namespace kavrel::api {

void get_page(Exchange& exchange, const Services& services) {
  send_bytes(exchange, 200, "text/html; charset=utf-8",
             {{"Cache-Control", "no-store, no-cache, must-revalidate"}, {"Pragma", "no-cache"}},
             services.page);
}

void get_logo(Exchange& exchange, const Services& services) {
  send_bytes(exchange, 200, "image/png", {{"Cache-Control", "public, max-age=86400"}},
             services.logo_png);
}

void get_diagnostics(Exchange& exchange, const Services& services) {
  // The report is complete before send_bytes runs, so a throw here leaves no half-sent download.
  const auto report = app::diagnostic_report(*services.paths, services.recording_active());
  send_bytes(exchange, 200, "application/json; charset=utf-8",
             {{"Content-Disposition", "attachment; filename=\"kavrel-diagnostics.json\""}},
             json::write(report, json::kIndented));
}

boost::json::value post_shutdown(Exchange&, const Services& services) {
  // If stopping throws, the close below is not scheduled.
  if (services.recording_active()) services.stop_recording();
  services.close_application_later();
  return boost::json::object{{"ok", true}};
}

}  // namespace kavrel::api
