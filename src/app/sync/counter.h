#pragma once

#include <cstdint>
#include <mutex>

namespace zelnor {

/// Lock-guarded integer: counts consecutive files found already present.
class Counter {
 public:
  explicit Counter(std::int32_t value = 0) : initial_(value), value_(value) {}
  void increment() {
    std::lock_guard lock(mutex_);
    ++value_;
  }
  /// Back to the value given at construction.
  void reset() {
    std::lock_guard lock(mutex_);
    value_ = initial_;
  }
  [[nodiscard]] std::int32_t value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  const std::int32_t initial_;
  std::int32_t value_;
  mutable std::mutex mutex_;
};

}  // namespace zelnor
