/*
 * Gives each download worker a session of its own, started from a copy of the account's sign-in
 * state. On the run thread, snapshot_session() gathers headers, cookies and settings into a shared
 * read-only snapshot. A TransferConnection loads that snapshot, answers its session's questions
 * about the owner from it, and moves to a later one through refresh(). An answer of 429 or 503
 * leaves the session as TransferRefused, with the wait the server asked for.
 */
#include "app/transfer/transfer_connection.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "client/datetime.h"
#include "client/refusal_gate.h"
#include "client/photos.h"
#include "client/service.h"

namespace zelnor {

std::shared_ptr<const SessionSnapshot> snapshot_session(TrelvaneService& icloud, std::uint64_t generation) {
  auto snapshot = std::make_shared<SessionSnapshot>();
  TrelvaneSession& session = icloud.photos().session();
  snapshot->generation = generation;
  snapshot->headers = session.headers();
  snapshot->cookies = session.cookies();
  snapshot->http_timeout = icloud.http_timeout();
  snapshot->password_filter = icloud.password_filter();
  snapshot->requires_2sa = icloud.requires_2sa();
  snapshot->apple_id = icloud.apple_id();
  snapshot->public_home_url = icloud.public_home_url();
  snapshot->logger_name = icloud.logger_name();
  snapshot->trace_rules = icloud.trace_rules();
  // Holds a reference to the service, not a copy, so the service must outlive every snapshot and
  // every connection that still holds one.
  snapshot->allows_plain_http = [&icloud](std::string_view origin) { return icloud.allows_plain_http(origin); };
  return snapshot;
}

TransferRefused::TransferRefused(int status, std::optional<std::chrono::milliseconds> retry_after)
    : std::runtime_error("download refused with status " + std::to_string(status)),
      status_(status),
      retry_after_(retry_after) {}

std::optional<std::chrono::milliseconds> parse_retry_after(const std::optional<std::string>& value) {
  return retry_after_delay(value);
}

TransferConnection::TransferConnection(std::shared_ptr<const SessionSnapshot> snapshot) {
  session_ = std::make_unique<TrelvaneSession>(*this, [](const Response& response) {
    const int status = response.status_code();
    if (status == 429 || status == 503) {
      throw TransferRefused(status, parse_retry_after(response.header("Retry-After")));
    }
  });
  // Has to follow the creation of session_, because take() writes headers and cookies into it. It
  // also sets snapshot_, which the overrides below read without a null check.
  take(snapshot);
}

TransferConnection::~TransferConnection() = default;

void TransferConnection::refresh(const std::shared_ptr<const SessionSnapshot>& snapshot) {
  // Only a strictly higher generation counts: a connection on generation 3 ignores another 3 or a
  // 2, and its session keeps the headers and cookies it has now.
  if (snapshot && snapshot->generation > snapshot_->generation) take(snapshot);
}

void TransferConnection::take(const std::shared_ptr<const SessionSnapshot>& snapshot) {
  snapshot_ = snapshot;
  session_->headers() = snapshot->headers;
  session_->cookies() = snapshot->cookies;
}

std::shared_ptr<TrelvanePasswordFilter> TransferConnection::password_filter() const {
  return snapshot_->password_filter;
}
std::optional<double> TransferConnection::http_timeout() const { return snapshot_->http_timeout; }
bool TransferConnection::requires_2sa() const { return snapshot_->requires_2sa; }
const std::string& TransferConnection::apple_id() const { return snapshot_->apple_id; }
std::string TransferConnection::public_home_url() const { return snapshot_->public_home_url; }
std::string TransferConnection::logger_name() const { return snapshot_->logger_name; }
const Rules& TransferConnection::trace_rules() const { return snapshot_->trace_rules; }
bool TransferConnection::allows_plain_http(std::string_view origin) const {
  return snapshot_->allows_plain_http(origin);
}

}  // namespace zelnor
