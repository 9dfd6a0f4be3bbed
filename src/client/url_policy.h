#pragma once

// Which URLs the session may fetch. Addresses come from the network (download
// URLs in listing pages, Location headers), so libcurl's many schemes are
// narrowed to https, plus plain http to the local stand-in of the service.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelnor {

/// True when `host` can only be reached from this machine: "localhost", an
/// IPv4 address in 127.0.0.0/8 or the IPv6 loopback address, in any case,
/// IPv6 with or without brackets, with or without a ":port". A name that
/// merely starts like an address ("127.example.com") is not loopback.
bool is_loopback_host(std::string_view host);

/// The scheme of `url` in lower case ("file" for "file:///etc/hostname");
/// nullopt when it does not start with one.
std::optional<std::string> url_scheme(std::string_view url);

/// The origin "scheme://host:port" of an http(s) URL, host and scheme in
/// lower case and the port always written; nullopt for other URLs.
std::optional<std::string> http_origin(std::string_view url);

/// The rule of the program: plain http only to `allowed_origin` (the
/// ZELNOR_SERVICE_ORIGIN value), and only when that names a loopback host.
bool plain_http_allowed(std::string_view origin, const std::optional<std::string>& allowed_origin);

/// Why `url` must not be fetched, as a message that names the refused
/// scheme; nullopt when it may be fetched: https always, http when
/// `allow_http(origin)` holds.
std::optional<std::string> refused_url_reason(std::string_view url,
                                              const std::function<bool(std::string_view origin)>& allow_http);

}  // namespace zelnor
