// Outgoing HTTP and HTTPS requests (libcurl): time-outs, the system CA store or SSL_CERT_FILE, and
// no proxy for the loopback address.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, connection included, must end within this time.
  std::chrono::milliseconds timeout{10000};
  // Redirects (3xx with Location) are followed, up to 10, and the last answer is returned.
  bool follow_redirects = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Prepares the HTTP client library. Call once on the main thread before any other thread starts.
void init_http_client();

// Sends the request and returns the answer, whatever its status. Throws HttpError when no answer
// arrives (refused connection, time-out, TLS failure, malformed answer). May be called from any thread.
HttpResponse fetch(const HttpRequest& request);

// Streams the body of a 2xx answer into `file` (created or truncated), written in pieces of
// 1 MiB, without a size limit; answers the status (its body stays empty). Throws HttpError for
// no answer or another status (the file then holds what arrived, possibly nothing) and
// FileError when the file cannot be written.
HttpResponse download(const HttpRequest& request, const std::filesystem::path& file);

}  // namespace kavrel::platform
