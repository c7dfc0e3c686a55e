// An account stand-in for the analysis and support clients: a settable access token and a scripted
// refresh that hands out the next token of a list (refused once the list is empty).
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/account.h"

namespace kavrel::cloud::testing {

class FakeTokens final : public TokenSource {
 public:
  explicit FakeTokens(std::optional<std::string> token = std::nullopt,
                      std::deque<std::string> fresh = {})
      : token_(std::move(token)), fresh_(std::move(fresh)) {}

  std::optional<std::string> access_token() const override {
    std::lock_guard lock(mutex_);
    return token_;
  }

  bool refresh() override {
    std::lock_guard lock(mutex_);
    ++refreshes_;
    if (fresh_.empty()) return false;
    token_ = fresh_.front();
    fresh_.pop_front();
    return true;
  }

  int refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::deque<std::string> fresh_;
  int refreshes_ = 0;
};

}  // namespace kavrel::cloud::testing
