/*
 * Assembles the callbacks that belong to one account into a single value. The password sources and
 * the notice are real and built from the two configurations; the remaining callbacks are fixed
 * lambdas that hand cleaned names back unchanged, give an empty file name, accept the asset and
 * answer false for a download.
 */
#include "app/account_functions.h"

#include <string>

#include "app/email_notifications.h"
#include "app/password_sources.h"

namespace zelnor {

AccountFunctions build_account_functions(Logger& logger, StatusExchange& status,
                                         const GlobalConfig& global, const UserConfig& user) {
  AccountFunctions functions;
  functions.password_providers = build_password_providers(global, user, logger, status);
  // The notice keeps a reference to `logger`, so the logger must outlive the returned functions.
  functions.notificator = notificator_builder(
      logger, user.username, user.smtp_username, user.smtp_password, user.smtp_host, user.smtp_port,
      user.smtp_no_tls, user.notification_email, user.notification_email_from,
      user.notification_script);
  // Placeholders until file naming, the asset filter and the downloader
  // land; each is replaced here, bound to `user` and `global`.
  functions.filename_cleaner = [](const std::string& name) { return name; };
  functions.filename_builder = [](const PhotoAsset&) { return std::string(); };
  functions.lp_filename_generator = [](const std::string& name) { return name; };
  functions.passer = [](const PhotoAsset&) { return true; };
  functions.downloader = [](TrelvaneService&, Counter&, const PhotoAsset&) { return false; };
  return functions;
}

}  // namespace zelnor
