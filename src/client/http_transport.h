#pragma once

// The HTTP transport under a session: one libcurl multi handle whose
// connection cache keeps a persistent connection per host. A transfer is one
// request and its response, without redirects, cookies or error mapping.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/http_message.h"

namespace zelnor {

/// Why no answer came, in the terms a user can act on.
enum class ConnectFailure { NAME_NOT_RESOLVED, REFUSED, TIMED_OUT, CERTIFICATE, TLS, NO_ANSWER, OTHER };

/// Thrown when connecting fails or waiting for data times out; the session
/// turns it into TrelvaneConnectionErrorException. what(): libcurl's text.
class TransportConnectError : public std::runtime_error {
 public:
  TransportConnectError(const std::string& text, ConnectFailure failure)
      : std::runtime_error(text), failure_(failure) {}
  [[nodiscard]] ConnectFailure failure() const { return failure_; }
  /// The failure in a few words with what to check, for the end of a
  /// "Cannot connect" line.
  [[nodiscard]] std::string explanation() const;

 private:
  ConnectFailure failure_;
};

/// What one transfer sends. Exactly `headers` go out: libcurl adds none of its own.
struct TransferRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<double> timeout;  // seconds, per wait for data; none: no limit
  bool stream = false;            // the body is read ahead only as far as a small buffer
  bool verify = true;             // TLS certificate and host name checked
};

class HttpTransport;

/// A started transfer whose status line and headers have arrived. Owns its
/// connection until its body is read to the end or it is destroyed.
/// REQUIRES: the transport that started it outlives it.
class Transfer {
 public:
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] int status() const;
  [[nodiscard]] const std::string& reason() const;
  [[nodiscard]] const Headers& headers() const;

  /// The rest of the body. Throws TransportConnectError when a wait for data
  /// timed out, HttpTransferError when the transfer broke off.
  std::string read_all();
  /// Up to `n` bytes of the body; 0 at its end. Throws HttpTransferError when
  /// the transfer breaks off or times out.
  std::size_t read(char* out, std::size_t n);
  /// Reads the body to its end and drops it, failures included, so the
  /// connection can serve the next request.
  void drain();

  struct State;  // libcurl's side, defined where libcurl is used

 private:
  friend class HttpTransport;
  explicit Transfer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Used from one thread only.
class HttpTransport {
 public:
  /// Throws HttpTransferError when libcurl cannot be set up.
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// Sends `request` and waits for the response head. Throws
  /// TransportConnectError when no head arrives (refused, unresolved, timed
  /// out, TLS failure) and HttpTransferError when libcurl cannot start it.
  std::unique_ptr<Transfer> start(const TransferRequest& request);

 private:
  friend class Transfer;
  struct Multi;
  std::unique_ptr<Multi> multi_;
};

}  // namespace zelnor
