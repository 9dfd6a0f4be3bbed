/*
 * Turns the text of a listen address into host and port, and decides which Host headers the web
 * page answers to. A parsed ListenAddress holds an IPv6 host without brackets, and text() puts
 * them back for output. The list built by allowed_host_names is the one host_header_allowed
 * searches; both sides are lower-cased, so its exact comparison ignores case.
 */
#include "app/web/listen_address.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "client/url_policy.h"
#include "functional/string.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

std::optional<int> parse_port(std::string_view text) {
  // At most five digits keep the number at 99999 or below, so the int cannot overflow and the
  // range check can wait until after the loop: "70000" passes the loop and fails there. 0 is
  // accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<std::string> exposure_warning(const ListenAddress& address) {
  if (is_loopback_host(address.host)) return std::nullopt;
  return fmt::format(
      "The web page on {} can be reached from other machines and has no login: anyone who "
      "reaches it sees the accounts and can post passwords and codes. Prefer SSH forwarding or "
      "a reverse proxy with authentication",
      address.text());
}

std::vector<std::string> allowed_host_names(const ListenAddress& address,
                                            std::string_view extra_names) {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1", functional::lower(address.host)};
  for (const auto& item : functional::split(",")(std::string(extra_names))) {
    std::string name = functional::lower(functional::strip(item));
    // "[v6]" in the list means the same as the bare address in a Host header.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

bool host_header_allowed(std::string_view header, const std::vector<std::string>& names) {
  std::string_view host = header;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // `port` still starts with its colon here, so "name:" leaves an empty number and is refused,
  // while plain "name" has nothing to check.
  if (!port.empty() && !parse_port(port.substr(1))) return false;
  if (host.empty()) return false;
  std::string name = functional::lower(host);
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string ListenAddress::text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/') return std::nullopt;
  }
  ListenAddress address;
  std::string_view port_text;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    address.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      // "[::1]:" announces a port and gives none. An empty `port_text` means "no port given"
      // further down, so without this check the text would quietly get the default port.
      if (port_text.empty()) return std::nullopt;
    }
  } else if (size_t colon = text.find(':'); colon == std::string_view::npos) {
    address.host = std::string(text);
  } else if (text.find(':', colon + 1) != std::string_view::npos) {
    address.host = std::string(text);  // an IPv6 address without brackets and port
  } else {
    if (colon == 0) return std::nullopt;
    address.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (port_text.empty()) return std::nullopt;
  }
  // Catches brackets beyond the one leading pair, as in "a]:80" or "[[::1]", whose host would come
  // out as "[::1".
  if (address.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  address.port = DEFAULT_WEBUI_PORT;
  if (!port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    address.port = *port;
  }
  return address;
}

}  // namespace zelnor
