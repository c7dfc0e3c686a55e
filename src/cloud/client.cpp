/*
 * Makes one HTTP exchange with the service and sorts the result into three errors or a JSON value.
 * No answer becomes CloudConnectionError, a status outside 200 to 299 CloudStatusError with the
 * body kept, and an unreadable body FormatError; callers such as AnalysisClient::request choose
 * their message by these types.
 */
#include "cloud/client.h"

#include "app/paths.h"
#include "common/json_text.h"
#include "platform/https.h"

namespace kavrel::cloud {

std::optional<std::string> CloudStatusError::error_text() const {
  const std::optional<boost::json::value> body = json::try_parse(body_);
  // A body that is not JSON, not an object, or has no non-empty string under `error` gives
  // nothing, so the caller needs its own text.
  if (!body || !body->is_object()) return std::nullopt;
  const boost::json::value* error = body->get_object().if_contains("error");
  if (error == nullptr || !error->is_string() || error->get_string().empty()) return std::nullopt;
  return std::string(error->get_string());
}

boost::json::value cloud_http(const CloudCall& call) {
  platform::HttpRequest request;
  request.method = call.method;
  request.url = call.base_url + call.endpoint;
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", "KavrelStudio/" + std::string(app::kAppVersion)}};
  if (call.token) request.headers.emplace_back("Authorization", "Bearer " + *call.token);
  if (call.payload != nullptr) request.body = json::write(*call.payload, json::kCompact);
  request.timeout = call.timeout;
  request.follow_redirects = true;

  platform::HttpResponse response;
  try {
    response = platform::fetch(request);
  } catch (const HttpError& error) {
    throw CloudConnectionError(error.what());
  }
  if (response.status < 200 || response.status >= 300) {
    const std::string what = "HTTP " + std::to_string(response.status) + " from " + call.method + " " + call.endpoint;
    throw CloudStatusError(response.status, std::move(response.body), what);
  }
  // A successful answer with an empty or blank body counts as JSON null; parsing it would fail and
  // report an error.
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  std::string problem;
  std::optional<boost::json::value> answer = json::try_parse(response.body, &problem);
  if (!answer) throw FormatError("the answer of " + call.endpoint + " is not JSON: " + problem);
  return std::move(*answer);
}

}  // namespace kavrel::cloud
