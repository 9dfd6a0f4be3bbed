#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelnor::functional {

/// A value that cannot be used as given. May carry the error that caused it.
class ValueError : public std::invalid_argument {
 public:
  explicit ValueError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::invalid_argument(message), cause_(std::move(cause)) {}

  /// The underlying error, or null.
  [[nodiscard]] std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace zelnor::functional
