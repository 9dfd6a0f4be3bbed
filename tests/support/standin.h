#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelnor::testing {

/// Status and body of one plain HTTP exchange with the stand-in.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  /// The first header of that name (compared without case), or "".
  [[nodiscard]] std::string header(std::string_view name) const;
};

struct StandinOptions {
  std::optional<std::filesystem::path> data_dir;  // --data-dir: state survives a restart
  std::optional<std::filesystem::path> log_file;  // --log: request log as JSON lines
};

/// A running build/zelnor-standin on a free port of 127.0.0.1, stopped (SIGTERM,
/// then SIGKILL) on destruction. It also exits by itself when the test process
/// dies. Movable, not copyable; use from one thread at a time.
/// The scenario format is described in tools/standin/README.md.
class StandinProcess {
 public:
  /// Each starts the stand-in and waits until it listens; throws
  /// std::runtime_error when it does not come up.
  static StandinProcess with_scenario(const nlohmann::json& scenario, const StandinOptions& options = {});
  static StandinProcess with_scenario_file(const std::filesystem::path& file, const StandinOptions& options = {});
  /// The bundled sample library (account "demo@example.com", "demo-password").
  static StandinProcess with_sample(const StandinOptions& options = {});
  /// `count` computed assets for "synthetic@example.com", "synthetic-password".
  static StandinProcess with_synthetic(std::size_t count, const StandinOptions& options = {});

  /// One account "user@example.com" with password "password" (s2k, no
  /// verification) and an empty primary library; edit the value to taste.
  static nlohmann::json basic_scenario();

  StandinProcess(StandinProcess&&) noexcept;
  StandinProcess& operator=(StandinProcess&&) noexcept;
  ~StandinProcess();

  [[nodiscard]] int port() const;
  /// "http://127.0.0.1:<port>", the value for ZELNOR_SERVICE_ORIGIN.
  [[nodiscard]] std::string origin() const;

  /// The request log: a list of {seq, method, path, query: [[name, value], ...]
  /// in the order sent, headers: {name: value}, body: text, status, fault?}.
  [[nodiscard]] nlohmann::json requests() const;
  /// The logged requests whose path contains `path_part`, in order.
  [[nodiscard]] std::vector<nlohmann::json> requests_to(std::string_view path_part) const;
  void clear_requests();

  /// Arms one fault (or a list); returns the ids. Format: README "Faults".
  std::vector<int> add_fault(const nlohmann::json& fault);
  void clear_faults();
  /// The armed faults with their `fired` counts.
  [[nodiscard]] nlohmann::json faults() const;
  /// Replaces the flaky link's settings (README "Flaky link"); {} makes the link clean.
  void set_flaky_link(const nlohmann::json& settings);
  /// Requests answered by kind and what the link did: README "Control endpoints".
  [[nodiscard]] nlohmann::json counts() const;
  /// Applies album changes (README "Changing the library"); returns the albums after them.
  nlohmann::json change_albums(const nlohmann::json& changes);
  /// Applies asset changes (delete, restore, hide, favorite, edit, arrive, purge, ...).
  void change_assets(const nlohmann::json& changes);
  /// Each zone's change history: [{apple_id, zone, kind, token, database_token,
  /// changes, last_change, floor}] (README "Change tokens").
  [[nodiscard]] nlohmann::json history() const;
  /// Applies history changes ({"op": "expire"}: every token handed out so far
  /// is refused as too old); returns the histories after them.
  nlohmann::json change_history(const nlohmann::json& changes);
  /// Accounts, libraries (with the asset records the client deleted) and session counts.
  [[nodiscard]] nlohmann::json state() const;

  /// One raw exchange on a fresh connection; `target` is path and query.
  /// Sends Content-Type application/json unless `headers` name another.
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  /// Stops the process now (also done by the destructor).
  void stop();

 private:
  struct Impl;
  explicit StandinProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Query parameter `name` of a logged request, or nothing.
std::optional<std::string> query_value(const nlohmann::json& request, std::string_view name);

}  // namespace zelnor::testing
