/*
 * Answers account requests by passing them to the cloud account held in Services. The POST
 * handlers return a JSON value and leave the answer to the frame, which turns an exception into a
 * 400; the GET handlers write their own answers. The account is looked up on each request, so the
 * routes can be registered while there is none and then fail one request at a time.
 */
#include "api/account_routes.h"

#include <boost/json/object.hpp>

#include "api/body.h"
#include "cloud/account.h"
#include "common/errors.h"

namespace kavrel::api {
namespace {

using boost::json::object;
using boost::json::value;

cloud::CloudAccount& account_of(const Services& services) {
  if (services.account == nullptr) throw Failure("the cloud account is not set up");
  return *services.account;
}

void get_account_status(Exchange& exchange, const Services& services) {
  send_json(exchange, account_of(services).account_status(true));
}

// The one GET route that answers its own failures: the page shows the message in the device list.
void get_account_devices(Exchange& exchange, const Services& services) {
  // Declared outside the try so that the answer is sent after it: an error while writing must not
  // lead to a second answer.
  value devices;
  try {
    // The account lookup is inside the try too, so a missing account also gives the 502 below.
    devices = account_of(services).devices();
  } catch (const std::exception&) {
    send_json(exchange, object{{"error", "Не удалось загрузить устройства"}}, 502);
    return;
  }
  send_json(exchange, devices);
}

// Serves both sign-in and registration, told apart by `register_account`. Absent text keys arrive
// as empty strings, and a consent flag counts only when it is the JSON value true, so "true" sent
// as text is no consent.
value post_login(Exchange& exchange, const Services& services, bool register_account) {
  const object body = read_body_object(exchange);
  return account_of(services).login(
      text_of(body, "email"), text_of(body, "password"), register_account, text_of(body, "name"),
      flag_of(body, "accepted_offer"), flag_of(body, "accepted_privacy"));
}

value post_resend_verification(Exchange& exchange, const Services& services) {
  const object body = read_body_object(exchange);
  return account_of(services).resend_verification(text_of(body, "email"));
}

value post_request_password_reset(Exchange& exchange, const Services& services) {
  const object body = read_body_object(exchange);
  return account_of(services).request_password_reset(text_of(body, "email"));
}

value post_logout(Exchange&, const Services& services) {
  account_of(services).logout();
  return object{{"ok", true}};
}

value post_revoke_device(Exchange& exchange, const Services& services) {
  const object body = read_body_object(exchange);
  return account_of(services).revoke_device(text_of(body, "device_id"));
}

}  // namespace

void add_account_routes(Router& router, const Services& services) {
  // The stored handlers keep this pointer, so `services` must outlive the router.
  const Services* s = &services;
  auto exact = [](std::string_view path) {
    // Keeps a view, not a copy, of the path; this holds because the callers pass string literals.
    return [path](std::string_view candidate) { return candidate == path; };
  };
  router.get.push_back(
      {exact("/api/account/status"), [s](Exchange& e) { get_account_status(e, *s); }});
  router.get.push_back(
      {exact("/api/account/devices"), [s](Exchange& e) { get_account_devices(e, *s); }});

  // POST targets are compared with their query string, so "/api/account/login?x=1" gets 404, while
  // the GET paths above are matched without it.
  router.post.push_back(
      {"/api/account/login", 200, [s](Exchange& e) { return post_login(e, *s, false); }});
  router.post.push_back(
      {"/api/account/register", 200, [s](Exchange& e) { return post_login(e, *s, true); }});
  router.post.push_back({"/api/account/resend-verification", 200,
                         [s](Exchange& e) { return post_resend_verification(e, *s); }});
  router.post.push_back({"/api/account/request-password-reset", 200,
                         [s](Exchange& e) { return post_request_password_reset(e, *s); }});
  router.post.push_back(
      {"/api/account/logout", 200, [s](Exchange& e) { return post_logout(e, *s); }});
  router.post.push_back(
      {"/api/account/devices/revoke", 200, [s](Exchange& e) { return post_revoke_device(e, *s); }});
}

}  // namespace kavrel::api
