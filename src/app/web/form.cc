#include "app/web/form.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <httplib.h>

namespace zelnor {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_form_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;  // a stray '%' stays as it is
    }
  }
  return out;
}

// Only the body counts: a query string on the form's URL is not a posted field.
FormFields read_form(const httplib::Request& request) {
  FormFields fields;
  if (request.is_multipart_form_data()) {
    // Equal names keep their posted order in the multimap; uploads are not fields.
    for (const auto& [name, part] : request.files) {
      if (part.filename.empty()) fields.emplace_back(name, part.content);
    }
    return fields;
  }
  std::string type = request.get_header_value("Content-Type");
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (type.rfind("application/x-www-form-urlencoded", 0) != 0) return fields;
  std::string_view body = request.body;
  while (!body.empty()) {
    size_t end = body.find('&');
    std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (pair.empty()) continue;
    size_t equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    fields.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return fields;
}

std::optional<std::string> first_value(const FormFields& fields, std::string_view name) {
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return std::nullopt;
}

// The names of the posted fields, quoted and with control characters escaped,
// for the log. Values are never printed: one of them may be a password.
std::string field_names_printout(const FormFields& fields) {
  constexpr size_t MAX_NAMES = 20;
  constexpr size_t MAX_NAME_LENGTH = 64;
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    if (i == MAX_NAMES) {
      out += "...";
      break;
    }
    out += '\'';
    std::string_view name = fields[i].first;
    for (char c : name.substr(0, MAX_NAME_LENGTH)) {
      auto byte = static_cast<unsigned char>(c);
      if (c == '\'' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20 || byte == 0x7f) {
        out += fmt::format("\\x{:02x}", byte);
      } else {
        out += c;
      }
    }
    if (name.size() > MAX_NAME_LENGTH) out += "...";
    out += '\'';
  }
  out += ']';
  return out;
}

}  // namespace zelnor
