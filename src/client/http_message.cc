/*
 * Edits header lists, writes JSON bodies and builds URLs, keeping no state between calls. The
 * header functions share one comparison that ignores ASCII case. json_dumps passes an empty string
 * down a recursive writer that appends to it, and url_with_params escapes keys and values before
 * it joins them, so that separators inside them cannot split the query. Resolving relative
 * addresses is left to libcurl's URL parser.
 */
#include "client/http_message.h"

#include <curl/curl.h>

#include "functional/ascii.h"

namespace zelnor {

using functional::ascii_iequals;

namespace {

// Writes containers by hand because compact dump() puts no space after "," and ":". An object
// holding a list comes out as {"a": [1, 2]}, an empty one as {}.
void dump_python(const nlohmann::ordered_json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key is wrapped as a JSON string to get quotes and escapes. With the replace handler,
        // bytes that are not valid UTF-8 become U+FFFD; the default handler would throw.
        out += nlohmann::ordered_json(it.key()).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
        out += ": ";
        dump_python(it.value(), out);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        dump_python(element, out);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }
}

bool is_unreserved(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '.' || byte == '-' || byte == '~';
}

std::string quote_plus(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be signed, and a negative value would index outside the hex table below.
    // The byte 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string_view name, std::string value) {
  for (auto& entry : headers) {
    if (ascii_iequals(entry.first, name)) {
      entry.first = std::string(name);
      entry.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& entry) { return ascii_iequals(entry.first, name); });
}

std::string json_dumps(const nlohmann::ordered_json& value) {
  std::string out;
  dump_python(value, out);
  return out;
}

std::string url_with_params(const std::string& url, const QueryParams& params) {
  if (params.empty()) return url;
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += quote_plus(key) + "=" + quote_plus(value);
  }
  std::string base = url;
  std::string fragment;
  // The fragment has to stay last, so it is cut off and put back after the query. Adding a="b c"
  // to "/p?x=1#f" gives "/p?x=1&a=b+c#f".
  if (const auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  if (base.find('?') == std::string::npos) {
    base += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    base += '&';
  }
  return base + query + fragment;
}

std::string resolve_url(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  std::string result = location;
  if (handle != nullptr) {
    char* out = nullptr;
    // Setting a second URL on a handle that already holds one makes libcurl resolve it against the
    // first, so base must be set before location. If a step fails, result keeps the location it
    // started with.
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &out, 0) == CURLUE_OK) {
      result = out;
    }
    curl_free(out);
    curl_url_cleanup(handle);
  }
  return result;
}

}  // namespace zelnor
