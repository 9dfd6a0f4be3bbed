#pragma once

// A worker's own HTTP session for version downloads: its own connection, the
// account session's headers and cookies, and nothing written to the account's
// session or cookie file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/cookie_jar.h"
#include "client/session.h"
#include "functional/json_rules.h"

namespace zelnor {

class TrelvaneService;

/// What a worker's session copies from the account's session. Taken on the
/// run thread; read-only afterwards, so workers share it.
struct SessionSnapshot {
  /// Goes up by one with every new sign-in of the account.
  std::uint64_t generation = 0;
  Headers headers;
  CookieJar cookies;
  std::optional<double> http_timeout;
  std::shared_ptr<TrelvanePasswordFilter> password_filter;
  bool requires_2sa = false;
  std::string apple_id;
  std::string public_home_url;
  std::string logger_name;
  Rules trace_rules;
  /// The account's rule for plain http; it reads only settings fixed at sign-in.
  std::function<bool(std::string_view origin)> allows_plain_http;
};

/// REQUIRES: the run thread, which owns `icloud`.
std::shared_ptr<const SessionSnapshot> snapshot_session(TrelvaneService& icloud, std::uint64_t generation);

/// The server refused a download for now (429 or 503). Thrown out of the
/// session's exchange, before any error mapping, so that nothing on the way
/// logs the refusal as a failure: the runner tries the transfer again.
class TransferRefused : public std::runtime_error {
 public:
  TransferRefused(int status, std::optional<std::chrono::milliseconds> retry_after);
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] std::optional<std::chrono::milliseconds> retry_after() const { return retry_after_; }

 private:
  int status_;
  std::optional<std::chrono::milliseconds> retry_after_;
};

/// Retry-After as seconds or as an HTTP date (the time until it, none when it
/// is past), at most a day; nothing for anything else.
std::optional<std::chrono::milliseconds> parse_retry_after(const std::optional<std::string>& value);

/// One worker's session. Used by one thread at a time.
class TransferConnection final : public SessionOwner {
 public:
  explicit TransferConnection(std::shared_ptr<const SessionSnapshot> snapshot);
  ~TransferConnection() override;
  TransferConnection(const TransferConnection&) = delete;
  TransferConnection& operator=(const TransferConnection&) = delete;

  /// Takes the snapshot's headers and cookies when it is newer than the one in use.
  void refresh(const std::shared_ptr<const SessionSnapshot>& snapshot);
  [[nodiscard]] TrelvaneSession& session() { return *session_; }

  [[nodiscard]] std::shared_ptr<TrelvanePasswordFilter> password_filter() const override;
  [[nodiscard]] std::optional<double> http_timeout() const override;
  [[nodiscard]] bool requires_2sa() const override;
  [[nodiscard]] const std::string& apple_id() const override;
  nlohmann::ordered_json& session_data() override { return session_data_; }
  [[nodiscard]] std::string public_home_url() const override;
  [[nodiscard]] std::string logger_name() const override;
  [[nodiscard]] const Rules& trace_rules() const override;
  /// Writes nothing: the session and cookie files belong to the account's session.
  void persist(const CookieJar& /*cookies*/) override {}
  [[nodiscard]] bool allows_plain_http(std::string_view origin) const override;

 private:
  void take(const std::shared_ptr<const SessionSnapshot>& snapshot);

  std::shared_ptr<const SessionSnapshot> snapshot_;
  nlohmann::ordered_json session_data_ = nlohmann::ordered_json::object();
  std::unique_ptr<TrelvaneSession> session_;
};

}  // namespace zelnor
