#include "app/auth/authentication.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/status/status.h"
#include "client/exceptions.h"
#include "functional/ascii.h"

namespace zelnor {
namespace {

using functional::ascii_lower;

// Returns an owned string because callers pass the temporary result of prompt_string(), which a
// view would outlive.
std::string trim(std::string_view text) { return std::string(functional::ascii_trim(text)); }

// A decimal integer with an optional sign, in the normal form an integer is
// printed in; nothing when the text is no integer. Kept as text so that a
// number too large for any machine integer still reads as out of range.
std::optional<std::string> normal_integer_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign leaves nothing here, and all_of is true for an empty range, so emptiness needs its
  // own test.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Leading zeros are dropped: "-007" becomes "-7" and "+02" becomes "2". Text made of zeros alone
  // becomes "0" whatever its sign, so "-0" never comes out.
  const auto digits = text.find_first_not_of('0');
  if (digits == std::string_view::npos) return "0";
  return (negative ? "-" : "") + std::string(text.substr(digits));
}

constexpr std::string_view SUCCESS_2SA =
    "Great, you're all set up. The script can now be run without user interaction until 2SA "
    "expires.\n"
    "You can set up email notifications for when the two-step authentication expires.\n"
    "(Use --help to view information about SMTP options.)";
constexpr std::string_view SUCCESS_2FA =
    "Great, you're all set up. The script can now be run without user interaction until 2FA "
    "expires.\n"
    "You can set up email notifications for when the two-factor authentication expires.\n"
    "(Use --help to view information about SMTP options.)";
// Also handed to the web dialogue's set_error() after a rejected code, so it is more than an
// exception text.
constexpr const char* FAILED_TO_VERIFY_2FA = "Failed to verify two-factor authentication code";
constexpr const char* INVALID_CODE = "Invalid code, should be six digits. Try again";

// Answers are judged by their length in characters, not bytes.
std::size_t character_count(std::string_view text) {
  // Skips UTF-8 continuation bytes, which have the bit form 10xxxxxx. A two-byte letter such as C3
  // A9 therefore counts once, and a single accented letter is answered as a wrong index rather
  // than as a wrong length.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// _Exit() does not flush the C streams, so the flush must come first or the logged reason could be
// lost.
[[noreturn]] void end_program() {
  std::fflush(nullptr);
  std::_Exit(1);
}

// A failed push does not end the dialogue; both outcomes are only logged, and the caller goes on
// to wait for a code.
void trigger_push(TrelvaneService& service, Logger& logger) {
  if (service.trigger_push_notification()) {
    logger.debug("2FA push notification triggered");
  } else {
    logger.debug("Failed to trigger 2FA push notification, continuing anyway");
  }
}

// Checks the form only and leaves the verification to the caller. Besides a well-formed code, the
// way out is the EndOfInputError that prompt_string() throws.
std::string ask_six_digit_code(const std::string& message, Console& console) {
  for (;;) {
    std::string code = trim(prompt_string(message, console));
    if (is_valid_six_digit_code(code)) return code;
    echo(INVALID_CODE, console);
  }
}

}  // namespace

std::unique_ptr<TrelvaneService> authenticator(
    Logger& logger, const std::string& domain, const PasswordProvidersByName& password_providers,
    MFAProvider mfa_provider, StatusExchange& status_exchange, const std::string& username,
    const Notificator& notificator, TrelvaneService::ResponseObserver response_observer,
    std::optional<std::string> cookie_directory, std::optional<std::string> client_id,
    Console& console, std::chrono::milliseconds poll_interval) {
  logger.debug("Authenticating...");
  // The callback stays with the service and is asked again on a later
  // re-sign-in, so it owns what it needs.
  auto valid_password = std::make_shared<std::vector<std::string>>();
  auto password_provider = [providers = password_providers, username,
                            valid_password]() -> std::optional<std::string> {
    for (const auto& [name, source] : providers) {
      std::optional<std::string> password = source.first(username);
      if (password && !password->empty()) {
        valid_password->push_back(*password);
        return password;
      }
    }
    return std::nullopt;
  };

  auto service = std::make_unique<TrelvaneService>(
      domain, username, password_provider, std::move(response_observer),
      std::move(cookie_directory), std::move(client_id));

  const bool has_dsid = std::any_of(service->params().begin(), service->params().end(),
                                    [](const auto& param) { return param.first == "dsid"; });
  if (!has_dsid && service->data().empty())
    throw NoPasswordError();

  if (!valid_password->empty()) {
    for (const auto& [name, source] : password_providers)
      source.second(username, valid_password->front());
  }

  if (service->requires_2fa()) {
    logger.info("Two-factor authentication is required (2fa)");
    notificator();
    if (mfa_provider == MFAProvider::WEBUI) {
      request_2fa_web(*service, logger, status_exchange, poll_interval);
    } else {
      request_2fa(*service, logger, console);
    }
  } else if (service->requires_2sa()) {
    logger.info("Two-step authentication is required (2sa)");
    notificator();
    request_2sa(*service, logger, console);
  }
  return service;
}

void request_2sa(TrelvaneService& service, Logger& logger, Console& console) {
  std::vector<nlohmann::ordered_json> devices = service.trusted_devices();
  if (devices.empty()) {
    // No device to send a code to: nothing can be done without a person.
    logger.error("No trusted devices for two-step authentication");
    end_program();
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const nlohmann::ordered_json& device = devices[i];
    std::string label;
    // The device data is JSON from the service, so each field is checked for presence and type
    // before use. A device without a name is shown by its phone number, and the label ends after
    // "SMS to " when that is absent too.
    if (auto name = device.find("deviceName"); name != device.end() && name->is_string()) {
      label = name->get<std::string>();
    } else {
      auto phone = device.find("phoneNumber");
      label = "SMS to " + (phone != device.end() && phone->is_string() ? phone->get<std::string>()
                                                                       : std::string());
    }
    echo(fmt::format("  {}: {}", i, label), console);
  }
  // The list is known not to be empty here, so the range holds at least 0 and the default "0" is
  // always a valid choice. With three devices the answers 0 to 2 are accepted.
  const long long chosen = prompt_int_range("Please choose an option:", "0", 0,
                                            static_cast<long long>(devices.size()) - 1, console);
  // The same object goes to the sending and the checking call, so both speak of the same device.
  nlohmann::ordered_json& device = devices[static_cast<std::size_t>(chosen)];

  if (!service.send_verification_code(device)) {
    logger.error("Failed to send two-step authentication code");
    end_program();
  }
  const std::string code = prompt_string("Please enter two-step authentication code", console);
  if (!service.validate_verification_code(device, code)) {
    logger.error("Failed to verify two-step authentication code");
    end_program();
  }
  logger.info("{}", SUCCESS_2SA);
}

void request_2fa(TrelvaneService& service, Logger& logger, Console& console) {
  const std::vector<TrustedDevice> phones = service.get_trusted_phone_numbers();
  trigger_push(service, logger);

  const std::size_t count = phones.size();
  // Without a phone there is no index to offer, so only a six-digit code is asked for.
  if (count == 0) {
    const std::string code =
        ask_six_digit_code("Please enter two-factor authentication code", console);
    if (!service.validate_2fa_code(code)) throw TrelvaneFailedMFAException(FAILED_TO_VERIFY_2FA);
    logger.info("{}", SUCCESS_2FA);
    return;
  }
  // Each phone is named by one letter, so more than 26 could not be told apart, and the alphabet
  // would be indexed past its end below.
  if (count > DEVICE_INDEX_ALPHABET.size()) {
    throw TrelvaneFailedMFAException("Too many trusted devices for authentication");
  }
  for (std::size_t i = 0; i < count; ++i) {
    echo(fmt::format("  {}: {}", DEVICE_INDEX_ALPHABET[i], phones[i].obfuscated_number), console);
  }
  // One phone gives "a", three give "a..c".
  const std::string range =
      count == 1 ? std::string("a") : fmt::format("a..{}", DEVICE_INDEX_ALPHABET[count - 1]);

  std::string answer;
  // Repeats until the answer is a listed letter or six digits; lowering the case lets "B" stand
  // for "b". The length only selects the hint: with three phones, "d" is an invalid index,
  // "12345x" an invalid code and "1234" gets the general message.
  for (;;) {
    answer =
        ascii_lower(trim(prompt_string(fmt::format("Please enter two-factor authentication code or "
                                                   "device index ({}) to send SMS with a code",
                                                   range),
                                       console)));
    if (is_empty_string(answer)) {
      echo("Empty string. Try again", console);
    } else if (is_valid_device_index(answer, count, DEVICE_INDEX_ALPHABET) ||
               is_valid_six_digit_code(answer)) {
      break;
    } else if (character_count(answer) == 1) {
      echo(fmt::format("Invalid index, should be ({}). Try again", range), console);
    } else if (character_count(answer) == 6) {
      echo(INVALID_CODE, console);
    } else {
      echo(fmt::format("Should be index ({}) or six-digit code. Try again", range), console);
    }
  }

  if (is_valid_device_index(answer, count, DEVICE_INDEX_ALPHABET)) {
    // find() cannot miss here, since the validity test has placed the letter below the phone
    // count: "b" gives position 1, the second phone listed.
    const TrustedDevice& phone = phones[DEVICE_INDEX_ALPHABET.find(answer.front())];
    if (!service.send_2fa_code_sms(phone.id)) {
      throw TrelvaneFailedMFAException("Failed to send two-factor authentication code");
    }
    const std::string code = ask_six_digit_code(
        "Please enter two-factor authentication code that you received over SMS", console);
    // An SMS code is checked against the phone it was sent to; a code typed directly at the first
    // prompt goes through validate_2fa_code() instead.
    if (!service.validate_2fa_code_sms(phone.id, code))
      throw TrelvaneFailedMFAException(FAILED_TO_VERIFY_2FA);
  } else if (!service.validate_2fa_code(answer)) {
    throw TrelvaneFailedMFAException(FAILED_TO_VERIFY_2FA);
  }
  logger.info("{}", SUCCESS_2FA);
}

void request_2fa_web(TrelvaneService& service, Logger& logger, StatusExchange& status_exchange,
                     std::chrono::milliseconds poll_interval) {
  trigger_push(service, logger);
  if (!status_exchange.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_MFA)) {
    // An earlier attempt of this dialogue may have been cut short while its
    // code was checked; the page then still asks for a code (or has one).
    // Failing here would make every new attempt fail the same way at once.
    const Status status = status_exchange.get_status();
    if (status != Status::NEED_MFA && status != Status::SUPPLIED_MFA) {
      throw TrelvaneFailedMFAException(
          fmt::format("Expected NO_INPUT_NEEDED, but got {}", enum_name(status)));
    }
  }
  ServerErrorReporter server_error(logger, status_exchange, "a verification code");
  for (;;) {
    // The reporter is run before each status read, the first included. When an earlier attempt
    // left SUPPLIED_MFA behind, the wait ends at once and that code is used.
    for (server_error.check(); status_exchange.get_status() == Status::NEED_MFA;
         server_error.check()) {
      std::this_thread::sleep_for(poll_interval);
    }
    // The status must move to CHECKING_MFA before the code is read. Any status other than
    // SUPPLIED_MFA at this point ends the dialogue with an exception.
    if (!status_exchange.replace_status(Status::SUPPLIED_MFA, Status::CHECKING_MFA)) {
      throw TrelvaneFailedMFAException("Failed to change status");
    }
    std::optional<std::string> code = status_exchange.get_payload();
    if (!code || code->empty()) {
      throw TrelvaneFailedMFAException("Internal error: did not get code for SUPPLIED_MFA status");
    }
    if (service.validate_2fa_code(*code)) break;
    // A rejected code is reported through the exchange and the outer loop goes back to polling, so
    // the person can try again without a new sign-in.
    if (!status_exchange.set_error(FAILED_TO_VERIFY_2FA)) {
      throw TrelvaneFailedMFAException("Failed to chage status of invalid code");
    }
  }
  // The next web dialogue starts by expecting NO_INPUT_NEEDED, so the exchange is put back to it.
  status_exchange.replace_status(Status::CHECKING_MFA, Status::NO_INPUT_NEEDED);
  logger.info("{}", SUCCESS_2FA);
}

std::string prompt_string(const std::string& message, Console& console) {
  console.write(message + ": ");
  std::optional<std::string> line = console.read_line();
  // End of input is kept apart from an empty line, which is returned as an empty string. Without
  // the exception, the loops that ask again would spin forever on closed input.
  if (!line) throw EndOfInputError();
  return *line;
}

long long prompt_int_range(const std::string& message, const std::string& default_value,
                           long long min_val, long long max_val, Console& console) {
  for (;;) {
    console.write(fmt::format("{} [{}]: ", message, default_value));
    std::optional<std::string> line = console.read_line();
    if (!line) throw EndOfInputError();
    std::string response = trim(*line);
    if (response.empty()) response = default_value;
    // The sign must be normalised first, because from_chars() does not accept a leading "+".
    std::optional<std::string> number = normal_integer_text(response);
    if (!number) {
      echo(fmt::format("Invalid input: '{}' is not a valid integer", response), console);
      continue;
    }
    long long value = 0;
    const auto [end, error] =
        std::from_chars(number->data(), number->data() + number->size(), value);
    // A number too large for long long sets `error` and so gets the same range message as one that
    // merely lies outside. For the range 0 to 2, "-1" and a thirty-digit number are both refused
    // this way, each shown in full.
    if (error != std::errc() || value < min_val || value > max_val) {
      echo(fmt::format("Invalid input: {} is not in the range {}-{}", *number, min_val, max_val),
           console);
      continue;
    }
    return value;
  }
}

void echo(const std::string& message, Console& console) { console.write(message + "\n"); }

bool is_empty_string(std::string_view text) { return text.empty(); }

// Being in the alphabet is not enough: with two devices "b" (position 1) is valid, but "c"
// (position 2) is not.
bool is_valid_device_index(std::string_view text, std::size_t device_count,
                           std::string_view alphabet) {
  if (text.size() != 1) return false;
  const auto position = alphabet.find(text.front());
  return position != std::string_view::npos && position < device_count;
}

bool is_valid_six_digit_code(std::string_view text) {
  return text.size() == 6 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace zelnor
