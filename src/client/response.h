#pragma once

// The response of one exchange, as the session hands it to its callers.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/cookie_jar.h"
#include "client/http_message.h"

namespace zelnor {

class Transfer;

/// What was sent, after redirects the last request.
struct RequestInfo {
  std::string method;
  std::string url;  // query included
  Headers headers;  // Cookie included when one was sent
  std::optional<std::string> body;
};

/// One exchange's response. Movable, not copyable. A streamed response keeps
/// its connection until the body is read to the end or the response is gone;
/// it must not outlive the session that made it.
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
  std::size_t content_pos_ = 0;  // read() position within content_
  std::optional<nlohmann::ordered_json> parsed_;  // the exchange's parse of content_, taken by json()
  std::unique_ptr<Transfer> transfer_;  // set while a streamed body is open
};

}  // namespace zelnor
