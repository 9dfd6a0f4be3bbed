#include "app/account_functions.h"

#include <optional>
#include <string>

namespace zelnor {
namespace {

// A reader that answers with the same password, whatever user it is asked for.
PasswordReader create_constant_password_provider(std::optional<std::string> password) {
  return [password = std::move(password)](const std::string&) { return password; };
}

void dummy_password_writter(const std::string&, const std::string&) {}

// Stand-in for the sources whose readers are not built yet: they have no password.
PasswordSource silent_source() {
  return {[](const std::string&) -> std::optional<std::string> { return std::nullopt; },
          dummy_password_writter};
}

}  // namespace

AccountFunctions build_account_functions(Logger& /*logger*/, StatusExchange& /*status*/,
                                         const GlobalConfig& global, const UserConfig& user) {
  AccountFunctions functions;
  for (PasswordProvider provider : global.password_providers) {
    switch (provider) {
      case PasswordProvider::PARAMETER:
        functions.password_providers.emplace_back(
            provider, PasswordSource{create_constant_password_provider(user.password),
                                     dummy_password_writter});
        break;
      case PasswordProvider::WEBUI:    // placeholder until the web reader lands
      case PasswordProvider::CONSOLE:  // placeholder until the console reader lands
      case PasswordProvider::KEYRING:  // placeholder until the keyring lands
        functions.password_providers.emplace_back(provider, silent_source());
        break;
    }
  }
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
