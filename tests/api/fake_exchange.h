// An Exchange that holds a request in memory and records the answer, for calling the frame and
// route handlers without sockets.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "api/exchange.h"

namespace kavrel::api::testing {

// The request is fixed at construction and consumed through read_, while the answer accumulates in
// the status_, answer_headers_ and answer_body_ members for the test to inspect afterwards. A
// status of 0 stands for "not answered yet", so answered() turns true with the first head or
// standard error.
class FakeExchange final : public Exchange {
 public:
  FakeExchange(std::string method, std::string target, Headers headers = {}, std::string body = {})
      : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)),
        body_(std::move(body)) {
    // A chunked body has no length of its own, as on the wire.
    if (!body_.empty() && !header("Content-Length") && !header("Transfer-Encoding")) {
      // An explicit Content-Length is left alone, which lets a test announce 17 bytes while
      // holding a body of 13.
      headers_.push_back({"Content-Length", std::to_string(body_.size())});
    }
  }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }

  std::optional<std::string_view> header(std::string_view name) const override {
    for (const Header& header : headers_) {
      // The sizes must match first, because std::equal reads name.size() characters from the
      // stored name without checking its end. The casts matter since std::tolower is undefined for
      // negative char values.
      if (header.name.size() == name.size() &&
          std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return std::string_view(header.value);
      }
    }
    return std::nullopt;
  }

  std::size_t read_body(char* buffer, std::size_t capacity) override {
    // At the end of the body the remainder is 0, so further reads return 0, which tells the reader
    // to stop.
    const std::size_t count = std::min(capacity, body_.size() - read_);
    std::memcpy(buffer, body_.data() + read_, count);
    read_ += count;
    return count;
  }

  void write_head(int status, const Headers& headers) override {
    status_ = status;
    answer_headers_ = headers;
  }
  void write_body(std::string_view bytes) override { answer_body_ += bytes; }
  void send_error(int status) override {
    status_ = status;
    // Keeps a bare status apart from an answer written by write_head, as both set status_. No
    // headers or body are recorded here.
    standard_error_ = true;
  }
  bool answered() const override { return status_ != 0; }

  int status() const { return status_; }
  bool standard_error() const { return standard_error_; }
  const Headers& answer_headers() const { return answer_headers_; }
  const std::string& answer_body() const { return answer_body_; }
  std::optional<std::string> answer_header(std::string_view name) const {
    for (const Header& header : answer_headers_) {
      // Unlike header(), this compares case exactly, so tests also pin the spelling of answer
      // header names.
      if (header.name == name) return header.value;
    }
    return std::nullopt;
  }
  std::vector<std::string> answer_header_names() const {
    std::vector<std::string> names;
    for (const Header& header : answer_headers_) names.push_back(header.name);
    return names;
  }

 private:
  std::string method_;
  std::string target_;
  Headers headers_;
  std::string body_;
  std::size_t read_ = 0;
  int status_ = 0;
  bool standard_error_ = false;
  Headers answer_headers_;
  std::string answer_body_;
};

}  // namespace kavrel::api::testing
