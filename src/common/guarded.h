// A shared record behind its own lock: writers replace or edit it whole, readers get a copy.
#pragma once

#include <mutex>
#include <utility>

namespace kavrel {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // A copy of the current value.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Runs `edit` on the value under the lock and returns what it returns.
  template <typename Edit>
  auto update(Edit&& edit) {
    std::lock_guard lock(mutex_);
    return std::forward<Edit>(edit)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace kavrel
