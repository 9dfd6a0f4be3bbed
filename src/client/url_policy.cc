#include "client/url_policy.h"

#include "client/cookie_jar.h"
#include "functional/ascii.h"

namespace zelnor {

bool is_loopback_url_host(std::string_view host) {
  const bool ipv4_loopback =
      host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
  return host == "localhost" || host == "[::1]" || ipv4_loopback;
}

std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme.front())) return std::nullopt;
  for (const char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return functional::ascii_lower(scheme);
}

std::optional<std::string> http_origin(std::string_view url) {
  const auto parts = parse_cookie_url(url);
  if (!parts) return std::nullopt;
  return parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);
}

bool plain_http_allowed(std::string_view origin, const std::optional<std::string>& allowed_origin) {
  if (!allowed_origin) return false;
  const auto allowed = http_origin(*allowed_origin);
  const auto parts = parse_cookie_url(*allowed_origin);
  return allowed && parts->scheme == "http" && is_loopback_url_host(parts->host) && *allowed == origin;
}

std::optional<std::string> refused_url_reason(std::string_view url,
                                              const std::function<bool(std::string_view origin)>& allow_http) {
  const auto scheme = url_scheme(url);
  if (!scheme) return std::string("Refusing to fetch a URL without a scheme");
  const auto origin = http_origin(url);
  if (*scheme == "https" && origin) return std::nullopt;
  if (*scheme == "http" && origin) {
    if (allow_http(*origin)) return std::nullopt;
    return "Refusing to fetch a plain http URL from " + *origin + ": only https is allowed";
  }
  if (*scheme == "http" || *scheme == "https") return "Refusing to fetch a malformed " + *scheme + " URL";
  return "Refusing to fetch a URL with the scheme \"" + *scheme + "\": only https is allowed";
}

}  // namespace zelnor
