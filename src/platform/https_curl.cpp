#include "platform/https.h"

#include <curl/curl.h>

#include <memory>

#include "common/errors.h"
#include "platform/system.h"

namespace kavrel::platform {
namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink.body.size() + bytes > kMaxAnswerBytes) {
    sink.too_large = true;
    return 0;
  }
  sink.body.append(data, bytes);
  return bytes;
}

}  // namespace

void init_http_client() { curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpResponse fetch(const HttpRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw HttpError("cannot create an HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  Sink sink;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST" || request.method == "PUT" || !request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (auto ca_file = environment("SSL_CERT_FILE")) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str());
  }

  const CURLcode code = curl_easy_perform(handle);
  if (sink.too_large) throw HttpError("answer of " + request.url + " is too large");
  if (code != CURLE_OK) {
    throw HttpError(request.method + " " + request.url + ": " + curl_easy_strerror(code));
  }
  HttpResponse response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace kavrel::platform
