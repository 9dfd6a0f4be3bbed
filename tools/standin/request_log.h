#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelnor::standin {

/// Every request the stand-in answered, in order of arrival, kept in memory
/// and, when a file is given, appended to it as JSON lines. Thread-safe.
class RequestLog {
 public:
  explicit RequestLog(const std::optional<std::filesystem::path>& file);

  /// Stores one entry; gives it the next sequence number under "seq".
  void add(nlohmann::json entry);
  [[nodiscard]] nlohmann::json entries() const;
  /// Forgets the entries in memory (the file keeps them).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> entries_;
  std::ofstream file_;
  int next_seq_ = 1;
};

}  // namespace zelnor::standin
