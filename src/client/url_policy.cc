/*
 * Decides whether a URL may be fetched, from its scheme, its origin and, for plain http, the host
 * behind it. refused_url_reason settles https itself and hands an http origin to a callback;
 * plain_http_allowed holds a rule that fits there, admitting one configured loopback origin.
 * Origins are compared as text, so both sides need the form that http_origin writes, port
 * included.
 */
#include "client/url_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "client/cookie_jar.h"
#include "functional/ascii.h"

namespace zelnor {

namespace {

// `text` without a trailing ":digits"; nullopt when what follows the colon is no port.
std::optional<std::string_view> without_port(std::string_view text, std::size_t colon) {
  // Only digits are asked for, not a range: "host:99999" passes, "host:" does not.
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return text.substr(0, colon);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::optional<std::string_view> bare = host;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':' || !without_port(host, close + 1)) return false;
    }
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    bare = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    bare = without_port(host, host.find(':'));  // more colons: a bare IPv6 address
  }
  if (!bare) return false;
  const std::string name = functional::ascii_lower(*bare);
  if (name == "localhost") return true;
  in_addr v4{};
  // inet_pton takes nothing but four decimal parts, so "127.example.com" fails here. The shift
  // leaves the first byte, 127 for 127.0.0.1.
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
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
  // `allowed` is tested first: http_origin succeeds only if the same parse did, so `parts` can be
  // dereferenced after it.
  return allowed && parts->scheme == "http" && is_loopback_host(parts->host) && *allowed == origin;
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
  // Reached only when no origin could be read, since http and https URLs with one have returned
  // above.
  if (*scheme == "http" || *scheme == "https") return "Refusing to fetch a malformed " + *scheme + " URL";
  return "Refusing to fetch a URL with the scheme \"" + *scheme + "\": only https is allowed";
}

}  // namespace zelnor
