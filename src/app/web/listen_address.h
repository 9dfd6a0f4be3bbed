#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor {

/// Environment variable that moves the web page off its default address.
inline constexpr std::string_view WEBUI_ADDRESS_VARIABLE = "ZELNOR_WEBUI_ADDRESS";
/// Environment variable with more host names (comma-separated) that the page answers to.
inline constexpr std::string_view WEBUI_HOSTS_VARIABLE = "ZELNOR_WEBUI_HOSTS";
inline constexpr std::string_view DEFAULT_WEBUI_HOST = "127.0.0.1";
inline constexpr int DEFAULT_WEBUI_PORT = 8080;

/// A host name or IP address (IPv6 without brackets) and a port; 0 picks a free port.
struct ListenAddress {
  std::string host{DEFAULT_WEBUI_HOST};
  int port = DEFAULT_WEBUI_PORT;

  /// "host:port", with brackets around an IPv6 address.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

/// Reads "host:port", "host", "[v6]:port", "[v6]" or a bare IPv6 address;
/// a missing port is DEFAULT_WEBUI_PORT. Nothing when the text is not one of these.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

/// The warning to log when the page listens on `address`: one when other
/// machines can reach it, since it has no login; nothing on loopback.
std::optional<std::string> exposure_warning(const ListenAddress& address);

/// The host names the page answers to: the loopback names, the host it listens
/// on, and the names of `extra_names` (comma-separated, blanks ignored), all lower-case.
std::vector<std::string> allowed_host_names(const ListenAddress& address,
                                            std::string_view extra_names);

/// Whether a Host header ("name", "name:port", "[v6]" or "[v6]:port") names one
/// of `names`; any port, since a forwarded port may differ from the one listened on.
bool host_header_allowed(std::string_view header, const std::vector<std::string>& names);

}  // namespace zelnor
