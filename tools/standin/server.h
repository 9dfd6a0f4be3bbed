#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "standin/scenario.h"

namespace zelnor::standin {

struct ServerOptions {
  std::optional<std::filesystem::path> log_file;  // request log as JSON lines
  std::optional<std::filesystem::path> data_dir;  // sessions and deletions kept across restarts
  nlohmann::json flaky_link;                      // flaky link settings; null: a clean link
};

/// The stand-in's HTTP server on 127.0.0.1: identity, setup and photos
/// services, downloads and the /__control endpoints, all on one origin.
/// bind() and serve() run on one thread; stop() may be called from any thread
/// (a signal-handling thread included) and makes serve() return.
class Server {
 public:
  Server(Scenario scenario, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds the port (0: a free one) and returns it; throws std::runtime_error.
  int bind(int port);
  /// Answers requests until stop().
  void serve();
  void stop();
  /// "http://127.0.0.1:<port>" once bound.
  [[nodiscard]] std::string origin() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnor::standin
