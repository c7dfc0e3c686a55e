// The one request function of every call to the cloud service: JSON over HTTPS with the program's
// headers, and its two kinds of failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/errors.h"

namespace kavrel::cloud {

// The service answered with a status outside 200–299 (after following redirects).
class CloudStatusError : public HttpError {
 public:
  CloudStatusError(long status, std::string body, const std::string& what)
      : HttpError(what), status_(status), body_(std::move(body)) {}
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  // The answer body's `error` text, when the body is a JSON object holding one.
  std::optional<std::string> error_text() const;

 private:
  long status_;
  std::string body_;
};

// No answer: the connection failed or the time-out passed.
class CloudConnectionError : public HttpError {
 public:
  using HttpError::HttpError;
};

struct CloudCall {
  std::string base_url;  // the service's base URL, without a trailing "/"
  std::string endpoint;  // "/v1/…"
  const boost::json::object* payload = nullptr;  // sent as compact UTF-8 JSON; none: no body
  std::optional<std::string> token;               // adds Authorization: Bearer …
  std::chrono::milliseconds timeout{12000};
  std::string method = "POST";
};

// Sends the call with Content-Type "application/json" (always), User-Agent "KavrelStudio/" + the
// application version and the token, follows redirects, and answers the body read as JSON (null
// for an empty body). Throws CloudStatusError for a status outside 200–299, CloudConnectionError
// when no answer arrives, FormatError for a 2xx body that is not JSON.
boost::json::value cloud_http(const CloudCall& call);

}  // namespace kavrel::cloud
