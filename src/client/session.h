#pragma once

// The HTTP session through which the client library talks to Apple's
// services: default headers, a cookie jar, redirects and time limits over the
// transport (http_transport.h), and the exchange pipeline: trace, observer,
// 503, session-data copy, persistence by the owner, error mapping.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/cookie_jar.h"
#include "client/exceptions.h"
#include "client/http_message.h"
#include "client/http_transport.h"
#include "client/response.h"
#include "functional/json_rules.h"

namespace zelnor {

/// Reads a JSON reply in place of the session's own parse of it. Returns true
/// when it has read the whole body and found it valid and free of the members
/// that name an error (the session then skips its parse and checks; the
/// reader may take the body); false leaves the reply, unchanged, to them.
using JsonReader = std::function<bool(std::string& body)>;

struct RequestOptions {
  QueryParams params;
  std::optional<std::string> data;
  std::optional<nlohmann::ordered_json> json;  // sent as json_dumps text
  Headers headers;                             // laid over the defaults
  std::optional<double> timeout;               // seconds; default: the service's
  bool stream = false;                         // body left for read()
  /// Component logger; the exchange is traced on its "http" child.
  /// Empty: the owner's logger.
  std::string logger_name;
  /// Set for large replies that the caller reads without a JSON tree.
  JsonReader json_reader;
};

/// Raises TrelvaneServiceUnavailableException "Apple iCloud is temporary
/// refusing to serve zelnor" on status 503; otherwise returns the response.
const Response& throw_on_503(const Response& response);

/// Runs `operation`; a failure to connect or a time-out becomes
/// TrelvaneConnectionErrorException "Cannot connect to Apple iCloud service: "
/// followed by why, with the failure as its cause. Other failures pass unchanged.
template <typename Operation>
auto handle_connection_error(Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const TransportConnectError& failure) {
    TrelvaneConnectionErrorException error("Cannot connect to Apple iCloud service: " + failure.explanation());
    error.set_cause(std::current_exception());
    throw error;
  }
}

/// What a session reads from and writes into the service that owns it.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  [[nodiscard]] virtual std::shared_ptr<TrelvanePasswordFilter> password_filter() const = 0;
  [[nodiscard]] virtual std::optional<double> http_timeout() const = 0;
  [[nodiscard]] virtual bool requires_2sa() const = 0;
  [[nodiscard]] virtual const std::string& apple_id() const = 0;
  /// The persistent session data, a JSON object of texts.
  virtual nlohmann::ordered_json& session_data() = 0;
  /// Public address of the iCloud web site, ending in "/".
  [[nodiscard]] virtual std::string public_home_url() const = 0;
  /// Logger of the owner's own calls ("trelvane.base").
  [[nodiscard]] virtual std::string logger_name() const = 0;
  /// Rules that mask secrets in the debug trace.
  [[nodiscard]] virtual const Rules& trace_rules() const = 0;
  /// Called once the headers of an exchange are in the session data: stores
  /// the session data and `cookies` for the next run. Throws the file
  /// system's errors.
  virtual void persist(const CookieJar& cookies) = 0;
  /// True when plain http may go to `origin` ("http://host:port"); https
  /// needs no leave and no other scheme is ever fetched.
  [[nodiscard]] virtual bool allows_plain_http(std::string_view origin) const = 0;
};

/// The HTTP session of one service. Used from one thread only.
class TrelvaneSession {
 public:
  using Observer = std::function<void(const Response&)>;
  /// Waits the given time on behalf of the library.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  /// `owner` must outlive the session. The observer may be empty.
  TrelvaneSession(SessionOwner& owner, Observer response_observer);
  ~TrelvaneSession();
  TrelvaneSession(const TrelvaneSession&) = delete;
  TrelvaneSession& operator=(const TrelvaneSession&) = delete;

  /// One exchange through the whole pipeline. Throws the Trelvane family,
  /// HttpTransferError, RefusedUrlError (for the URL or a redirect, before
  /// anything is sent to it), and the file system's errors of the file writes.
  Response request(std::string_view method, const std::string& url, const RequestOptions& options = {});
  Response get(const std::string& url, const RequestOptions& options = {}) {
    return request("GET", url, options);
  }
  Response post(const std::string& url, const RequestOptions& options = {}) {
    return request("POST", url, options);
  }
  Response put(const std::string& url, const RequestOptions& options = {}) {
    return request("PUT", url, options);
  }

  /// Sends exactly these headers and body, outside the pipeline: no default
  /// headers, no jar cookies, no session-data copy, no file writes, no status
  /// errors. Applies the time limit, maps connection failures, follows
  /// redirects, keeps reply cookies in the in-memory jar and hands the
  /// response to the observer.
  Response raw_request(std::string_view method, const std::string& url, const Headers& headers,
                       const std::optional<std::string>& body, const std::string& logger_name = {});

  /// Takes what a reply fetched for this session on another connection tells
  /// it: its cookies into the jar and its session headers into the session
  /// data, then stores both as after an exchange of its own. A reply that
  /// tells nothing writes nothing. Throws the file system's errors.
  void take_reply(const std::string& url, const Headers& headers);

  /// Hands the response to the observer, if any; returns it unchanged.
  const Response& observe(const Response& response);

  /// Builds, logs and raises the error of a failed exchange.
  [[noreturn]] void _raise_error(const nlohmann::ordered_json& code, const std::string& reason);

  [[nodiscard]] Headers& headers() { return default_headers_; }
  [[nodiscard]] const Headers& headers() const { return default_headers_; }
  [[nodiscard]] CookieJar& cookies() { return cookies_; }
  void set_verify(bool verify) { verify_ = verify; }
  [[nodiscard]] bool verify() const { return verify_; }
  void set_response_observer(Observer observer) { response_observer_ = std::move(observer); }
  [[nodiscard]] bool has_response_observer() const { return static_cast<bool>(response_observer_); }
  [[nodiscard]] SessionOwner& service() { return owner_; }

  /// A deliberate wait of the library's own between two tries (a listing
  /// page asked again after a pause). Through the hook when one is set, so
  /// that the program keeps a service manager's watchdog fed meanwhile and
  /// can show the wait; otherwise a plain sleep.
  void pause(std::chrono::milliseconds duration) const;
  void set_pause(Pause pause) { pause_ = std::move(pause); }

 private:
  Response send(std::string_view method, std::string url, Headers headers, std::optional<std::string> body,
                std::optional<double> timeout, bool stream, bool attach_cookies);

  SessionOwner& owner_;
  Observer response_observer_;
  Headers default_headers_;
  CookieJar cookies_;
  bool verify_ = true;
  Pause pause_;
  std::unique_ptr<HttpTransport> transport_;
};

}  // namespace zelnor
