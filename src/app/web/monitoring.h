#pragma once

#include <optional>
#include <string>

namespace zelnor {

class StatusExchange;

/// Content type of the Prometheus text format.
inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

/// The run's figures in Prometheus' text format, with HELP and TYPE lines:
/// per account (label `account`, the Apple ID as given) and for the process.
/// Holds no secret: account names, counts, times and the version only.
std::string metrics_text(const StatusExchange& exchange);

/// Why the service is not well, in one line (which account, what it waits
/// for or how its last pass ended, since when), or nothing while every
/// account's last pass ended 0 or 3 (or none has ended) and nothing awaits a person.
std::optional<std::string> health_problem(const StatusExchange& exchange);

}  // namespace zelnor
