#include "client/backoff.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string_view>

namespace zelnor {

std::chrono::milliseconds backoff_unit() {
  const char* value = std::getenv(BACKOFF_UNIT_VARIABLE);
  if (value == nullptr || *value == '\0') return std::chrono::milliseconds(1000);
  const std::string_view text(value);
  long long millis = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
  // Text read only in part, such as "10s", and negative numbers fall back to 1000 as well.
  if (error != std::errc() || end != text.data() + text.size() || millis < 0) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(millis);
}

double backoff_jitter() {
  thread_local std::mt19937 generator(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}
std::string wait_text(std::chrono::milliseconds wait) { return std::to_string((wait.count() + 500) / 1000) + " s"; }

std::chrono::milliseconds backoff_pause(int retry, double jitter, std::chrono::milliseconds unit) {
  // Doubling stops at 65536 units. Unit 1000, retry 3 and jitter 0.5 give 4000 + 500 = 4500 ms.
  const long long base = unit.count() << std::clamp(retry - 1, 0, 16);
  return std::chrono::milliseconds(base + static_cast<long long>(static_cast<double>(base) *
                                                                  std::clamp(jitter, 0.0, 1.0) / 4));
}

}  // namespace zelnor
