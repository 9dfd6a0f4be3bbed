#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/auth/callbacks.h"

namespace zelnor {

class Logger;

/// Names a CA file that curl trusts for the SMTP server instead of the
/// system's, for servers with a private certificate authority.
inline constexpr const char* SMTP_CA_FILE_ENV = "ZELNOR_SMTP_CA_FILE";

/// The notice that verification is needed, bound to one account's settings:
/// runs the script (without a shell, no arguments, waited for), then sends the
/// e-mail when an SMTP user name or a notification address is set. Failures
/// are logged and never leave the callback. `logger` must outlive it.
Notificator notificator_builder(Logger& logger, std::string username,
                                std::optional<std::string> smtp_username,
                                std::optional<std::string> smtp_password, std::string smtp_host,
                                long long smtp_port, bool smtp_no_tls,
                                std::optional<std::string> notification_email,
                                std::optional<std::string> notification_email_from,
                                std::optional<std::string> notification_script);

/// Sends the "two-step expired" e-mail over SMTP (STARTTLS unless `smtp_no_tls`,
/// login only with both user name and password). Throws std::runtime_error on failure.
void send_2sa_notification(Logger& logger, const std::string& username,
                           const std::optional<std::string>& smtp_email,
                           const std::optional<std::string>& smtp_password,
                           const std::string& smtp_host, long long smtp_port, bool smtp_no_tls,
                           const std::optional<std::string>& to_addr,
                           const std::optional<std::string>& from_addr);

/// The e-mail text with CR LF line ends, dated `sent_at` in local time.
std::string build_2sa_message(const std::string& from, const std::string& to,
                              const std::string& username,
                              std::chrono::system_clock::time_point sent_at);

/// The address part of a sender value: what stands between "<" and ">", or the whole value.
std::string envelope_address(const std::string& sender);

}  // namespace zelnor
