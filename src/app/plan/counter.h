#pragma once

#include <cstdint>
#include <mutex>

namespace zelnor {

/// Consecutive files found already present. Shared by the run thread and
/// the transfers, hence the lock.
class Counter {
 public:
  explicit Counter(std::int32_t value = 0) : initial_(value), value_(value) {}
  void increment() {
    std::lock_guard lock(mutex_);
    ++value_;
  }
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
