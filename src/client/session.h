#pragma once

// The HTTP session through which the client library talks to Apple's
// services: persistent connections, default headers, a cookie jar, redirects,
// time limits, and the exchange pipeline (trace, observer, 503, session-data
// copy, file writes, error mapping).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/cookie_jar.h"
#include "client/exceptions.h"
#include "functional/json_rules.h"

namespace zelnor {

/// Ordered header or parameter list; header names compare without case.
using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

/// Value of the first header of this name (case ignored), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
/// Replaces the first header of this name (case ignored, keeping its place,
/// taking the new spelling) or appends it.
void set_header(Headers& headers, std::string_view name, std::string value);
/// Removes every header of this name (case ignored).
void remove_header(Headers& headers, std::string_view name);

/// JSON text the way the services' web clients write it: separators ", " and
/// ": ", characters beyond ASCII as \u escapes, keys in insertion order.
std::string json_dumps(const nlohmann::ordered_json& value);

/// `url` with `params` appended as a form-encoded query.
std::string url_with_params(const std::string& url, const QueryParams& params);

/// What was sent, after redirects the last request.
struct RequestInfo {
  std::string method;
  std::string url;  // query included
  Headers headers;  // Cookie included when one was sent
  std::optional<std::string> body;
};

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
};

class Transfer;
class HttpTransport;

/// One exchange's response. Movable, not copyable. A streamed response keeps
/// its connection until the body is read to the end or the response is gone.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  [[nodiscard]] int status_code() const { return status_code_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const Headers& headers() const { return headers_; }
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return find_header(headers_, name);
  }
  /// Final URL, after redirects.
  [[nodiscard]] const std::string& url() const { return request_.url; }
  [[nodiscard]] const RequestInfo& request() const { return request_; }
  /// Cookies that this response set.
  [[nodiscard]] const std::vector<Cookie>& cookies() const { return cookies_; }

  /// The whole body (reads what is left of a streamed one). Throws HttpTransferError.
  const std::string& content();
  std::string text() { return content(); }
  /// The body parsed as JSON (the exchange's own parse, the first time).
  /// Throws nlohmann::json::parse_error, HttpTransferError.
  nlohmann::ordered_json json();

  /// Up to `n` bytes of the body; 0 at its end. Throws HttpTransferError when
  /// the transfer breaks off.
  std::size_t read(char* buf, std::size_t n);
  /// True while a streamed body has not been read.
  [[nodiscard]] bool is_streaming() const;
  /// The body when it has been read (never for an open stream), else nullptr.
  [[nodiscard]] const std::string* loaded_content() const { return transfer_ ? nullptr : &content_; }

 private:
  friend class TrelvaneSession;
  Response();

  int status_code_ = 0;
  std::string reason_;
  Headers headers_;
  RequestInfo request_;
  std::vector<Cookie> cookies_;
  std::string content_;
  bool content_read_ = false;
  std::size_t content_pos_ = 0;  // read() position within content_
  std::optional<nlohmann::ordered_json> parsed_;  // the exchange's parse of content_, taken by json()
  std::unique_ptr<Transfer> transfer_;  // set while a streamed body is open
};

/// Raises TrelvaneServiceUnavailableException "Apple iCloud is temporary
/// refusing to serve zelnor" on status 503; otherwise returns the response.
const Response& throw_on_503(const Response& response);

/// Thrown by the transport when connecting fails or times out; turned into
/// TrelvaneConnectionErrorException by handle_connection_error.
class TransportConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Runs `operation`; a failure to connect or a time-out becomes
/// TrelvaneConnectionErrorException "Cannot connect to Apple iCloud service"
/// with the failure as its cause. Other failures pass unchanged.
template <typename Operation>
auto handle_connection_error(Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const TransportConnectError&) {
    TrelvaneConnectionErrorException error("Cannot connect to Apple iCloud service");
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
  [[nodiscard]] virtual std::filesystem::path session_path() const = 0;
  [[nodiscard]] virtual std::filesystem::path cookiejar_path() const = 0;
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
};

/// The HTTP session of one service. Used from one thread only.
class TrelvaneSession {
 public:
  using Observer = std::function<void(const Response&)>;

  /// `owner` must outlive the session. The observer may be empty.
  TrelvaneSession(SessionOwner& owner, Observer response_observer);
  ~TrelvaneSession();
  TrelvaneSession(const TrelvaneSession&) = delete;
  TrelvaneSession& operator=(const TrelvaneSession&) = delete;

  /// One exchange through the whole pipeline. Throws the Trelvane family,
  /// HttpTransferError, and the file system's errors of the file writes.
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

 private:
  Response send(std::string_view method, std::string url, Headers headers, std::optional<std::string> body,
                std::optional<double> timeout, bool stream, bool attach_cookies);
  void save_files();

  SessionOwner& owner_;
  Observer response_observer_;
  Headers default_headers_;
  CookieJar cookies_;
  bool verify_ = true;
  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace zelnor
