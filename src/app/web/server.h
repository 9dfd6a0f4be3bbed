#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/listen_address.h"

namespace zelnor {

class Logger;
class StatusExchange;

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
