/*
 * Tells the account's owner that verification is needed, by running a script, by sending an e-mail
 * over SMTP, or both. notificator_builder() packs the settings into a callback that can be called
 * later without arguments. The e-mail path works out sender and recipient, builds the whole
 * message in memory, checks it, and lets libcurl pull it through read_upload(). The helpers report
 * failure by throwing, and the callback turns those exceptions into log lines.
 */
#include "app/auth/email_notifications.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include "client/log.h"

// POSIX leaves the declaration of this variable to the program; it is passed on so that the script
// inherits the environment.
extern char** environ;

namespace zelnor {
namespace {

// Limits in seconds for connecting and for the whole transfer. The sign-in waits while the notice
// is sent, so these also bound how long a silent mail server can delay the dialogue.
constexpr long SMTP_CONNECT_TIMEOUT_SECONDS = 30;
constexpr long SMTP_TIMEOUT_SECONDS = 120;

void run_notification_script(const std::string& script) {
  // Log lines written so far must come before the script's own output.
  std::fflush(stdout);
  // The argument array needs a writable char*, which the const parameter cannot give. The path is
  // the only argument, and posix_spawn() does not search PATH for it.
  std::string path = script;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  // posix_spawn() returns the error number itself, so strerror() takes `rc` and not errno.
  if (rc != 0)
    throw std::runtime_error(fmt::format("Cannot run '{}': {}", script, std::strerror(rc)));
  int status = 0;
  // A signal can interrupt the wait before the script has ended, so EINTR means waiting again.
  // Collecting the child also keeps it from staying behind as a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The host goes into an smtp:// URL; anything that would change what the URL
// names (a path, user info, another port) is refused rather than passed on.
std::string smtp_url(const std::string& host, long long port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [ipv6](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' ||
           (ipv6 && c == ':');
  });
  if (!plain) throw std::runtime_error(fmt::format("Invalid SMTP host '{}'", host));
  if (port < 1 || port > 65535) throw std::runtime_error(fmt::format("Invalid SMTP port {}", port));
  return ipv6 ? fmt::format("smtp://[{}]:{}", host, port) : fmt::format("smtp://{}:{}", host, port);
}

// Reading position in a message that is referred to, not copied; the text must live until the
// transfer is over.
struct Upload {
  const std::string& text;
  std::size_t sent = 0;
};

// Called by libcurl until the message is used up; the return value is the number of bytes copied,
// and 0 means the end. A 100-byte text read into a 64-byte buffer gives 64, then 36, then 0.
extern "C" std::size_t read_upload(char* buffer, std::size_t size, std::size_t count,
                                   void* user_data) {
  auto* upload = static_cast<Upload*>(user_data);
  const std::size_t n = std::min(size * count, upload->text.size() - upload->sent);
  std::memcpy(buffer, upload->text.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

// These deleters let unique_ptr release the libcurl objects on each way out, including the
// exceptions thrown after they were created.
struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Takes what stands between the last "<" and the ">" after it, so "Name <box>" gives "box".
// Without such a pair the text is returned as it is.
std::string envelope_address(const std::string& sender) {
  const auto open = sender.rfind('<');
  if (open != std::string::npos) {
    const auto close = sender.find('>', open);
    if (close != std::string::npos) return sender.substr(open + 1, close - open - 1);
  }
  return sender;
}

// Headers and body are separated by the one empty line, and lines end in CRLF as mail requires.
// The date is in the server's local time, and its 16 characters fit the buffer with room to spare.
std::string build_2sa_message(const std::string& from, const std::string& to,
                              const std::string& username,
                              std::chrono::system_clock::time_point sent_at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(sent_at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%d/%m/%Y %H:%M", &local);
  return fmt::format(
      "From: {}\r\n"
      "To: {}\r\n"
      "Subject: zelnor: Two step authentication has expired\r\n"
      "Date: {}\r\n"
      "\r\n"
      "Hello,\r\n"
      "\r\n"
      "{}'s two-step authentication has expired for the zelnor script.\r\n"
      "Please log in to your server and run the script manually to update two-step authentication.",
      from, to, date, username);
}

void send_2sa_notification(Logger& logger, const std::string& username,
                           const std::optional<std::string>& smtp_email,
                           const std::optional<std::string>& smtp_password,
                           const std::string& smtp_host, long long smtp_port, bool smtp_no_tls,
                           const std::optional<std::string>& to_addr,
                           const std::optional<std::string>& from_addr) {
  // An explicit recipient wins over the SMTP login. The sender is the configured one, else one
  // made from the login, else the recipient itself.
  const std::string recipient = to_addr ? *to_addr : smtp_email.value_or("");
  std::string sender;
  if (from_addr) {
    sender = *from_addr;
  } else if (smtp_email && !smtp_email->empty()) {
    sender = fmt::format("Zelnor <{}>", *smtp_email);
  } else {
    sender = recipient;
  }
  logger.info("Sending 'two-step expired' notification via email...");

  const std::string url = smtp_url(smtp_host, smtp_port);
  const std::string message =
      build_2sa_message(sender, recipient, username, std::chrono::system_clock::now());
  const std::string mail_from = "<" + envelope_address(sender) + ">";
  const std::string rcpt_to = "<" + envelope_address(recipient) + ">";
  // Checked before libcurl is started. The user name and both addresses come from the settings and
  // are part of these texts, so a single accented letter in one of them stops the sending.
  if (!is_ascii(message) || !is_ascii(mail_from) || !is_ascii(rcpt_to)) {
    throw std::runtime_error("The notification e-mail can only hold ASCII characters");
  }

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("Cannot start the SMTP client");
  std::unique_ptr<curl_slist, SlistFree> recipients(curl_slist_append(nullptr, rcpt_to.c_str()));
  Upload upload{message};
  // Starts out empty so that the error path can tell whether libcurl wrote a detailed text, and
  // otherwise fall back to the general one for the code.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);  // the trace would show the login
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, SMTP_CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, SMTP_TIMEOUT_SECONDS);
  curl_easy_setopt(handle, CURLOPT_USE_SSL, smtp_no_tls ? CURLUSESSL_NONE : CURLUSESSL_ALL);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // A variable that is set but empty counts as unset, and libcurl's own certificate store stays in
  // use.
  if (const char* ca_file = std::getenv(SMTP_CA_FILE_ENV); ca_file != nullptr && *ca_file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  }
  // A login is set only when both halves are given; otherwise the mail is offered without one.
  if (smtp_email && smtp_password) {
    curl_easy_setopt(handle, CURLOPT_USERNAME, smtp_email->c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, smtp_password->c_str());
  }
  curl_easy_setopt(handle, CURLOPT_MAIL_FROM, mail_from.c_str());
  // libcurl copies string options but not this list or the Upload behind READDATA, so both must
  // stay alive until curl_easy_perform() returns.
  curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

  const CURLcode rc = curl_easy_perform(handle);
  if (rc != CURLE_OK) {
    throw std::runtime_error(fmt::format("Sending the e-mail failed: {}",
                                         *error_text ? error_text : curl_easy_strerror(rc)));
  }
  // Cleaning up the handle closes the session with QUIT.
}

Notificator notificator_builder(Logger& logger, std::string username,
                                std::optional<std::string> smtp_username,
                                std::optional<std::string> smtp_password, std::string smtp_host,
                                long long smtp_port, bool smtp_no_tls,
                                std::optional<std::string> notification_email,
                                std::optional<std::string> notification_email_from,
                                std::optional<std::string> notification_script) {
  // The settings are moved into the callback, which can then outlive the configuration; only the
  // logger is held by reference.
  return [&logger, username = std::move(username), smtp_username = std::move(smtp_username),
          smtp_password = std::move(smtp_password), smtp_host = std::move(smtp_host), smtp_port,
          smtp_no_tls, notification_email = std::move(notification_email),
          notification_email_from = std::move(notification_email_from),
          notification_script = std::move(notification_script)]() {
    // authenticator() calls this just before the dialogue, so an exception that escaped would end
    // the sign-in over a failed notice. The error line stays general, and the cause appears at
    // debug level.
    try {
      if (notification_script) {
        logger.debug("Executing notification script...");
        run_notification_script(*notification_script);
      }
      if (smtp_username || notification_email) {
        send_2sa_notification(logger, username, smtp_username, smtp_password, smtp_host, smtp_port,
                              smtp_no_tls, notification_email, notification_email_from);
      }
    } catch (const std::exception& error) {
      logger.error("Notification of the required MFA failed");
      logger.debug("{}", error.what());
    }
  };
}

}  // namespace zelnor
