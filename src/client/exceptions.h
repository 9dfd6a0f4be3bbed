#pragma once

// The client library's error family. Callers branch on the class; every
// message text is fixed. Errors built from a message and an underlying error
// print in the pair form: ('message', UnderlyingClass('underlying text')).

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/log.h"
#include "functional/helpers.h"

namespace zelnor {

using functional::quoted_literal;

/// Text form of a JSON scalar the way the service's error codes are shown:
/// strings as they are, integers in decimal, true/false as "True"/"False".
std::string code_text(const nlohmann::ordered_json& code);

class TrelvaneException : public std::runtime_error {
 public:
  explicit TrelvaneException(const std::string& message) : std::runtime_error(message) {}
  /// Class name used in the pair form of errors that wrap this one.
  [[nodiscard]] virtual std::string_view class_name() const { return "TrelvaneException"; }
  /// The underlying failure, when this error wraps one.
  [[nodiscard]] std::exception_ptr cause() const { return cause_; }
  void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }

 private:
  std::exception_ptr cause_;
};

/// A failed exchange: `reason` and `code` (text, a number from a JSON body,
/// or absent). Text: the reason, then " ({code})" when the code is set.
class TrelvaneAPIResponseException : public TrelvaneException {
 public:
  TrelvaneAPIResponseException(std::string reason, std::optional<nlohmann::ordered_json> code);
  [[nodiscard]] std::string_view class_name() const override { return "TrelvaneAPIResponseException"; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  /// The code as given (string or number), absent when none.
  [[nodiscard]] const std::optional<nlohmann::ordered_json>& code() const { return code_; }
  /// The code written as text ("-21669" for the number -21669); absent when none.
  [[nodiscard]] std::optional<std::string> code_as_text() const;
  [[nodiscard]] virtual std::shared_ptr<TrelvaneAPIResponseException> clone() const {
    return std::make_shared<TrelvaneAPIResponseException>(*this);
  }

 private:
  std::string reason_;
  std::optional<nlohmann::ordered_json> code_;
};

class TrelvaneServiceNotActivatedException : public TrelvaneAPIResponseException {
 public:
  using TrelvaneAPIResponseException::TrelvaneAPIResponseException;
  [[nodiscard]] std::string_view class_name() const override {
    return "TrelvaneServiceNotActivatedException";
  }
  [[nodiscard]] std::shared_ptr<TrelvaneAPIResponseException> clone() const override {
    return std::make_shared<TrelvaneServiceNotActivatedException>(*this);
  }
};

/// The photos database refused a change token (too old, unknown): only a
/// full walk of the library yields a new one. Code "BAD_REQUEST"; the reason
/// is the service's.
class TrelvaneChangeTokenRefusedException : public TrelvaneAPIResponseException {
 public:
  explicit TrelvaneChangeTokenRefusedException(std::string reason)
      : TrelvaneAPIResponseException(std::move(reason), nlohmann::ordered_json("BAD_REQUEST")) {}
  [[nodiscard]] std::string_view class_name() const override {
    return "TrelvaneChangeTokenRefusedException";
  }
  [[nodiscard]] std::shared_ptr<TrelvaneAPIResponseException> clone() const override {
    return std::make_shared<TrelvaneChangeTokenRefusedException>(*this);
  }
};

class TrelvaneServiceUnavailableException : public TrelvaneException {
 public:
  using TrelvaneException::TrelvaneException;
  [[nodiscard]] std::string_view class_name() const override {
    return "TrelvaneServiceUnavailableException";
  }
};

/// Failure to connect or a time-out; cause() holds the transport failure.
class TrelvaneConnectionErrorException : public TrelvaneException {
 public:
  using TrelvaneException::TrelvaneException;
  [[nodiscard]] std::string_view class_name() const override {
    return "TrelvaneConnectionErrorException";
  }
};

/// Sign-in failure; text in the pair form; the underlying error is its cause.
class TrelvaneFailedLoginException : public TrelvaneException {
 public:
  TrelvaneFailedLoginException(const std::string& message, const TrelvaneAPIResponseException& error);
  [[nodiscard]] std::string_view class_name() const override { return "TrelvaneFailedLoginException"; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const TrelvaneAPIResponseException& error() const { return *error_; }

 private:
  std::string message_;
  std::shared_ptr<TrelvaneAPIResponseException> error_;
};

class TrelvaneFailedMFAException : public TrelvaneException {
 public:
  using TrelvaneException::TrelvaneException;
  [[nodiscard]] std::string_view class_name() const override { return "TrelvaneFailedMFAException"; }
};

/// "Two-step authentication required for account: {apple_id}".
class Trelvane2SARequiredException : public TrelvaneException {
 public:
  explicit Trelvane2SARequiredException(const std::string& apple_id)
      : TrelvaneException("Two-step authentication required for account: " + apple_id) {}
  [[nodiscard]] std::string_view class_name() const override { return "Trelvane2SARequiredException"; }
};

class TrelvaneConnectionException : public TrelvaneException {
 public:
  using TrelvaneException::TrelvaneException;
  [[nodiscard]] std::string_view class_name() const override { return "TrelvaneConnectionException"; }
};

class TrelvaneNoStoredPasswordAvailableException : public TrelvaneException {
 public:
  using TrelvaneException::TrelvaneException;
  [[nodiscard]] std::string_view class_name() const override {
    return "TrelvaneNoStoredPasswordAvailableException";
  }
};

/// Declared for code that catches it; nothing raises it.
class TrelvaneNoDevicesException : public TrelvaneException {
 public:
  using TrelvaneException::TrelvaneException;
  [[nodiscard]] std::string_view class_name() const override { return "TrelvaneNoDevicesException"; }
};

/// How a transfer broke off, in the words a user reads.
enum class TransferBreak { CLOSED_EARLY, RESET, TIMED_OUT, OTHER };

/// Outside the family: a transfer that broke off while a body was read
/// (connection closed early, bad chunking, bad content encoding). The account
/// run starts a new attempt on it.
class HttpTransferError : public std::runtime_error {
 public:
  explicit HttpTransferError(const std::string& text, TransferBreak kind = TransferBreak::OTHER)
      : std::runtime_error(text), kind_(kind) {}
  [[nodiscard]] TransferBreak kind() const { return kind_; }

 private:
  TransferBreak kind_;
};

/// Outside the family: an address the session refuses to fetch (a scheme
/// other than https, or plain http beyond the local service). Nothing was
/// sent; the text names the refused scheme or origin.
class RefusedUrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Outside the family: "Cannot create the cookie directory {folder}: {why}",
/// naming the first folder of the path that could not be made.
class CookieDirectoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Outside the family: a feature that this library does not offer.
class NotImplementedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Masks the account password as "********" in every record logged directly
/// on a logger that holds it; never drops a record.
class TrelvanePasswordFilter : public LogFilter {
 public:
  explicit TrelvanePasswordFilter(std::string password) : password_(std::move(password)) {}
  bool filter(LogRecord& record) override;
  [[nodiscard]] const std::string& password() const { return password_; }

 private:
  std::string password_;
};

}  // namespace zelnor
