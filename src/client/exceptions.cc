/*
 * Composes the texts of the service errors and masks the password in log records. A response error
 * builds its text from reason and code through code_text, and a login error then quotes that text
 * inside its own and keeps a clone of the response error.
 */
#include "client/exceptions.h"

#include "client/record.h"

namespace zelnor {

std::string code_text(const nlohmann::ordered_json& code) {
  if (code.is_string()) return code.get<std::string>();
  // Spelled out by hand because dump() would give "true", "false" and, for the next case, "null".
  if (code.is_boolean()) return code.get<bool>() ? "True" : "False";
  if (code.is_null()) return "None";
  return code.dump();
}

namespace {

std::string response_text(const std::string& reason, const std::optional<nlohmann::ordered_json>& code) {
  std::string text = reason;
  if (code && is_set(*code)) text += " (" + code_text(*code) + ")";
  return text;
}

}  // namespace

// The base class is initialised first, so response_text reads both arguments before they are moved
// into the members. "Denied" with the number -21669 gives "Denied (-21669)".
TrelvaneAPIResponseException::TrelvaneAPIResponseException(std::string reason,
                                                           std::optional<nlohmann::ordered_json> code)
    : TrelvaneException(response_text(reason, code)), reason_(std::move(reason)), code_(std::move(code)) {}

std::optional<std::string> TrelvaneAPIResponseException::code_as_text() const {
  if (!code_ || code_->is_null()) return std::nullopt;
  return code_text(*code_);
}

TrelvaneFailedLoginException::TrelvaneFailedLoginException(const std::string& message,
                                                           const TrelvaneAPIResponseException& error)
    : TrelvaneException("(" + quoted_literal(message) + ", " + std::string(error.class_name()) + "(" +
                        quoted_literal(error.what()) + "))"),
      message_(message),
      error_(error.clone()) {
  // Built inside the handler that caught the error, the cause keeps its class.
  auto current = std::current_exception();
  // Outside a handler, current_exception() is null, and the fallback copies the error by its
  // static type.
  set_cause(current ? current : std::make_exception_ptr(error));
}

bool TrelvanePasswordFilter::filter(LogRecord& record) {
  // An empty password would match at every position without moving start forward, and the loop
  // below would never end.
  if (password_.empty()) return true;
  std::string& message = record.message;
  std::size_t pos = message.find(password_);
  if (pos == std::string::npos) return true;
  std::string masked;
  std::size_t start = 0;
  while (pos != std::string::npos) {
    masked.append(message, start, pos - start);
    masked += "********";
    start = pos + password_.size();
    pos = message.find(password_, start);
  }
  masked.append(message, start, std::string::npos);
  message = std::move(masked);
  return true;
}

}  // namespace zelnor
