#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
}

namespace zelnor {

/// Posted fields in the order they came, equal names kept.
using FormFields = std::vector<std::pair<std::string, std::string>>;

/// One name or value of a URL-encoded form: '+' is a space, %XX a byte; a
/// stray '%' stays as it is.
std::string decode_form_component(std::string_view text);

/// The fields posted in the body, URL-encoded or multipart (uploads left
/// out); none for any other content type.
FormFields read_form(const httplib::Request& request);

/// The value of the first field called `name`; nothing when none is.
std::optional<std::string> first_value(const FormFields& fields, std::string_view name);

/// The field names, quoted, control characters escaped, long lists and names
/// cut, for the log; never a value, since one may be a password.
std::string field_names_printout(const FormFields& fields);

}  // namespace zelnor
