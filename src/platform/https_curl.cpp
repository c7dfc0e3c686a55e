/*
 * Runs one blocking libcurl transfer per call, on a fresh handle that is freed on return or throw.
 * Both entry points let prepare() set the request options, then attach a write callback and a sink
 * on their own stack, which libcurl fills during curl_easy_perform. One sink gathers the body in
 * memory up to a limit, the other passes it to a file piece by piece. A callback cannot throw
 * through libcurl's C code, so it records the failure in its sink, and the caller turns that into
 * an exception afterwards.
 */
#include "platform/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "platform/system.h"

namespace kavrel::platform {
namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;
constexpr std::size_t kDownloadPiece = 1024 * 1024;

struct Sink {
  std::string body;
  bool too_large = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer with a write error;
// too_large lets fetch() tell that case apart. A body of exactly 64 MiB still passes, one byte
// more does not.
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

// The body of a download: gathered into pieces of kDownloadPiece, each written to the file whole.
// Nothing is written for an answer whose status is not 2xx.
struct FileSink {
  CURL* handle = nullptr;
  std::FILE* file = nullptr;
  std::vector<char> piece;
  bool write_failed = false;
  bool refused_status = false;

  // An empty piece counts as success, so a body that ends exactly on a piece boundary needs no
  // last write. clear() keeps the capacity, so the buffer reserved in download() is reused.
  bool write_piece() {
    if (piece.empty()) return true;
    if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) return false;
    piece.clear();
    return true;
  }
};

std::size_t collect_to_file(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<FileSink*>(user);
  long status = 0;
  // The status line comes before the body, so the code is already known here.
  curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    sink.refused_status = true;
    return size * count;  // read on, so that the status is reported rather than a write error
  }
  const std::size_t bytes = size * count;
  // A full piece is written and emptied before the next round, so `take` is never 0 and the loop
  // ends. With 1,040,000 bytes gathered and 16,384 arriving, 8,576 complete the piece of 1,048,576
  // and the other 7,808 start the next.
  for (std::size_t at = 0; at < bytes;) {
    const std::size_t take = std::min(bytes - at, kDownloadPiece - sink.piece.size());
    sink.piece.insert(sink.piece.end(), data + at, data + at + take);
    at += take;
    if (sink.piece.size() == kDownloadPiece && !sink.write_piece()) {
      sink.write_failed = true;
      return 0;
    }
  }
  return bytes;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A handle with everything of the request set but where the body goes.
CurlHandle prepare(const HttpRequest& request, HeaderList& headers) {
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw HttpError("cannot create an HTTP client");
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // The append returns the head of the same list, so ownership is released first; otherwise
    // reset() would free the list it is about to hold.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // libcurl does not copy the body, so `request` must outlive the transfer. The explicit size lets
  // it contain zero bytes, and a POST or PUT without a body still announces length 0.
  if (request.method == "POST" || request.method == "PUT" || !request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // libcurl takes 0 as no time limit at all.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Keeps libcurl from using SIGALRM for time-outs, which does not work with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.follow_redirects) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A POST stays a POST with its body after a 301 or 302, as after a 307 or 308.
    curl_easy_setopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  if (auto ca_file = environment("SSL_CERT_FILE")) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str());
  }
  return curl;
}

}  // namespace

void init_http_client() { curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpResponse fetch(const HttpRequest& request) {
  // Declared before the handle so that it is destroyed after it: the handle only points to the
  // list.
  HeaderList headers(nullptr, &curl_slist_free_all);
  CurlHandle curl = prepare(request, headers);
  Sink sink;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(curl.get());
  // Checked before `code`, which would report this abort as a mere write error.
  if (sink.too_large) throw HttpError("answer of " + request.url + " is too large");
  if (code != CURLE_OK) {
    throw HttpError(request.method + " " + request.url + ": " + curl_easy_strerror(code));
  }
  HttpResponse response;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

HttpResponse download(const HttpRequest& request, const std::filesystem::path& file) {
  HeaderList headers(nullptr, &curl_slist_free_all);
  CurlHandle curl = prepare(request, headers);
  // Opened before the request is sent, so an existing file is emptied even when no answer comes.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!out) throw FileError("cannot write " + file.string());
  FileSink sink{curl.get(), out.get(), {}, false, false};
  sink.piece.reserve(kDownloadPiece);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect_to_file);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(curl.get());
  if (sink.write_failed) throw FileError("cannot write " + file.string());
  if (code != CURLE_OK) {
    // Saves the incomplete last piece; the result is ignored because the transfer error is thrown
    // either way.
    sink.write_piece();
    throw HttpError(request.method + " " + request.url + ": " + curl_easy_strerror(code));
  }
  HttpResponse response;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  // An answer without a body never reaches collect_to_file, so the status is tested here as well.
  if (response.status < 200 || response.status >= 300) {
    throw HttpError("HTTP " + std::to_string(response.status) + " from " + request.url);
  }
  // The flush brings out errors such as a full disk while they can still be thrown; the result of
  // the later fclose is dropped.
  if (!sink.write_piece() || std::fflush(out.get()) != 0) throw FileError("cannot write " + file.string());
  return response;
}

}  // namespace kavrel::platform
