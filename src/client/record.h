#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelnor {

/// A key that a service record or a version map was expected to hold is missing.
/// `key()` names it; what() is the key in single quotes.
class MissingKeyError : public std::runtime_error {
 public:
  explicit MissingKeyError(std::string key);
  [[nodiscard]] const std::string& key() const { return key_; }

 private:
  std::string key_;
};

/// A value of a service record cannot be used (a bad file-name encoding, a
/// rendition without its parts). Not part of the service error family: the
/// account run treats it as unexpected.
class InvalidValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// "Invalid Input (<caption>): <printed value>".
InvalidValueError invalid_input(std::string_view caption, const nlohmann::ordered_json& value);

/// The member `key` of the map `record`.
/// Throws MissingKeyError when `record` is not a map or lacks the key.
const nlohmann::ordered_json& require_key(const nlohmann::ordered_json& record,
                                          std::string_view key);

/// The member `key` of the map `record` as text. Throws MissingKeyError when
/// it is not there and InvalidValueError "Invalid Input (<key>): <value>" when
/// it is not text, so one odd record is an error of that record, not of JSON.
const std::string& require_text(const nlohmann::ordered_json& record, std::string_view key);

/// The member `key` of the map `record` as a whole number (a JSON number,
/// fractions dropped). Throws as require_text().
int64_t require_integer(const nlohmann::ordered_json& record, std::string_view key);

/// The member `key` of the map `record`, or nullptr when it is not there.
const nlohmann::ordered_json* find_key(const nlohmann::ordered_json& record, std::string_view key);

/// True when a record value counts as set: not null, false, zero, or an
/// empty text, list or map. The one rule for every flag and optional field
/// the service sends, whether it spells a flag as true or as 1.
bool is_set(const nlohmann::ordered_json& value);

}  // namespace zelnor
