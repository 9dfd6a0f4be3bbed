/*
 * Reads fields from JSON replies and turns missing or mistyped ones into exceptions. The require
 * functions build on find_key, which reports absence as a null pointer. Returned pointers and
 * references lead into the record passed in, so it must outlive them.
 */
#include "client/record.h"

#include <cstdint>

#include <fmt/format.h>

namespace zelnor {

// The base is built before key_, so the message is formatted while `key` still holds its text.
MissingKeyError::MissingKeyError(std::string key)
    : std::runtime_error(fmt::format("'{}'", key)), key_(std::move(key)) {}

// Invalid UTF-8 is replaced in the dump; strict handling would throw a JSON error instead of this
// one.
InvalidValueError invalid_input(std::string_view caption, const nlohmann::ordered_json& value) {
  return InvalidValueError(
      fmt::format("Invalid Input ({}): {}", caption,
                  value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

const nlohmann::ordered_json* find_key(const nlohmann::ordered_json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Text counts by length alone, so "0" and "false" are set.
bool is_set(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;  // null, and the binary kind no service reply holds
}

const nlohmann::ordered_json& require_key(const nlohmann::ordered_json& record,
                                          std::string_view key) {
  const auto* value = find_key(record, key);
  if (value == nullptr) throw MissingKeyError(std::string(key));
  return *value;
}

const std::string& require_text(const nlohmann::ordered_json& record, std::string_view key) {
  const auto& value = require_key(record, key);
  if (!value.is_string()) throw invalid_input(key, value);
  return value.get_ref<const std::string&>();
}

int64_t require_integer(const nlohmann::ordered_json& record, std::string_view key) {
  const auto& value = require_key(record, key);
  if (!value.is_number()) throw invalid_input(key, value);
  // A larger value would turn negative in the conversion.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw invalid_input(key, value);
  }
  if (value.is_number_float()) {
    // Converting a real beyond the range is undefined, so it is refused first.
    const double number = value.get<double>();
    // The upper bound is 2^63, one past the largest int64_t. NaN fails both comparisons, so the
    // negated test refuses it too.
    if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0)) throw invalid_input(key, value);
    // Drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(number);
  }
  return value.get<int64_t>();
}

}  // namespace zelnor
