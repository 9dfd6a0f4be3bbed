#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor {

class Logger;
class StatusExchange;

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

/// The web page of the program: its routes over the shared StatusExchange,
/// templates and static files read from `data_directory`.
/// Requests run on the HTTP server's worker threads; the object itself is
/// driven from one thread (start/stop or bind/serve). It must outlive serving.
class WebServer {
 public:
  WebServer(Logger& logger, StatusExchange& exchange, std::filesystem::path data_directory);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Host names the page answers to besides the loopback names and the bound
  /// host (see allowed_host_names). Call before bind().
  void allow_host_names(std::string_view extra_names);
  /// Loads the templates and binds the address. Returns one line saying what
  /// failed (address and reason), or nothing when the server is ready to serve.
  std::optional<std::string> bind(const ListenAddress& address);
  /// Answers requests on the calling thread until stop(). REQUIRES: bind() succeeded.
  void serve();
  /// bind() then serve() on a thread of its own; the error line when bind() fails.
  std::optional<std::string> start(const ListenAddress& address);
  /// The bound port (useful after binding port 0); 0 before bind().
  [[nodiscard]] int port() const;
  /// Stops serving and waits for the thread start() made. Safe to call twice.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Serves the web page for the rest of the process on the calling thread, at
/// ZELNOR_WEBUI_ADDRESS or 127.0.0.1:8080. When it cannot start it logs one
/// error line, stores it with StatusExchange::set_server_error and returns.
void serve_app(Logger& logger, StatusExchange& exchange);

/// Runs serve_app on a detached thread, which does not keep the process alive,
/// and returns at once. REQUIRES: `logger` and `exchange` live until the process ends.
void start_serve_app_thread(Logger& logger, StatusExchange& exchange);

}  // namespace zelnor
