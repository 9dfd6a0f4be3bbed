#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/terminal/console.h"
#include "app/auth/password_sources.h"
#include "app/settings/mfa_provider.h"
#include "app/auth/callbacks.h"
#include "client/service.h"

namespace zelnor {

/// Letters that name the trusted phone numbers in the console 2FA dialogue.
inline constexpr std::string_view DEVICE_INDEX_ALPHABET = "abcdefghijklmnopqrstuvwxyz";

/// Standard input ended while an answer was awaited.
class EndOfInputError : public std::runtime_error {
 public:
  EndOfInputError() : std::runtime_error("End of input while waiting for an answer") {}
};

/// No source gave a password and no stored session was valid: "None of
/// providers gave password". The run says which sources it tried.
class NoPasswordError : public std::runtime_error {
 public:
  NoPasswordError() : std::runtime_error("None of providers gave password") {}
};

class StatusExchange;

/// Signs the account in: constructs the service with a password callback that
/// asks the sources in order, lets every source's writer store a password that
/// was used, and, when verification is required, sends the notice and runs
/// the console or web dialogue. Throws the service's errors unchanged,
/// TrelvaneFailedMFAException from the 2FA dialogues, and NoPasswordError. The console 2SA dialogue ends the
/// program on failure. `console` and `poll_interval` are the dialogues' seams.
std::unique_ptr<TrelvaneService> authenticator(
    Logger& logger, const std::string& domain, const PasswordProvidersByName& password_providers,
    MFAProvider mfa_provider, StatusExchange& status_exchange, const std::string& username,
    const Notificator& notificator, TrelvaneService::ResponseObserver response_observer = {},
    std::optional<std::string> cookie_directory = std::nullopt,
    std::optional<std::string> client_id = std::nullopt, Console& console = standard_console(),
    std::chrono::milliseconds poll_interval = WEB_POLL_INTERVAL);

/// Console two-step verification. On failure logs the reason and ends the
/// program at once with exit status 1 (output flushed; no exit handlers run,
/// so the web server's threads are not torn down under it).
void request_2sa(TrelvaneService& service, Logger& logger, Console& console = standard_console());

/// Console two-factor verification: a pushed code or an SMS code to a chosen
/// phone. Throws TrelvaneFailedMFAException.
void request_2fa(TrelvaneService& service, Logger& logger, Console& console = standard_console());

/// Two-factor verification through the web page, waiting on the status record
/// without a time limit. Throws TrelvaneFailedMFAException.
void request_2fa_web(TrelvaneService& service, Logger& logger, StatusExchange& status_exchange,
                     std::chrono::milliseconds poll_interval = WEB_POLL_INTERVAL);

/// Writes "{message}: " and reads one line. Throws EndOfInputError at the end of input.
std::string prompt_string(const std::string& message, Console& console = standard_console());

/// Asks "{message} [{default}]: " until the answer (the default when empty) is
/// an integer in min_val..max_val. Throws EndOfInputError at the end of input.
long long prompt_int_range(const std::string& message, const std::string& default_value,
                           long long min_val, long long max_val,
                           Console& console = standard_console());

/// Writes the message and a line end.
void echo(const std::string& message, Console& console = standard_console());

/// True exactly for the empty text.
[[nodiscard]] bool is_empty_string(std::string_view text);

/// True when `text` is one character of `alphabet` at a position below `device_count`.
[[nodiscard]] bool is_valid_device_index(std::string_view text, std::size_t device_count,
                                         std::string_view alphabet);

/// True when `text` is exactly six ASCII digits.
[[nodiscard]] bool is_valid_six_digit_code(std::string_view text);

}  // namespace zelnor
