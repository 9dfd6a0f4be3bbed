#include "app/account_functions.h"

#include <string>

#include "app/password_sources.h"

namespace zelnor {

AccountFunctions build_account_functions(Logger& logger, StatusExchange& status,
                                         const GlobalConfig& global, const UserConfig& user) {
  AccountFunctions functions;
  functions.password_providers = build_password_providers(global, user, logger, status);
  // Placeholders until file naming, the asset filter, the downloader and
  // the notifier land; each is replaced here, bound to `user` and `global`.
  functions.filename_cleaner = [](const std::string& name) { return name; };
  functions.filename_builder = [](const PhotoAsset&) { return std::string(); };
  functions.lp_filename_generator = [](const std::string& name) { return name; };
  functions.passer = [](const PhotoAsset&) { return true; };
  functions.downloader = [](TrelvaneService&, Counter&, const PhotoAsset&) { return false; };
  functions.notificator = [] {};
  return functions;
}

}  // namespace zelnor
