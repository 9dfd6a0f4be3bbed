#pragma once

#include "app/auth/callbacks.h"
#include "app/plan/callbacks.h"
#include "app/settings/config.h"
#include "app/status/status.h"
#include "client/callbacks.h"
#include "client/log.h"

namespace zelnor {

/// Everything an account run is handed besides the settings, bound once to
/// one account's settings.
struct AccountFunctions {
  PasswordProviders password_providers;
  FilenameCleaner filename_cleaner;
  FilenameBuilder filename_builder;
  LpFilenameGenerator lp_filename_generator;
  Passer passer;
  Downloader downloader;
  Notificator notificator;
};

/// The one place where an account's functions are chosen and bound: the
/// password-source table in the order of `global.password_providers`, the
/// file namers, the asset filter, the downloader and the notifier.
AccountFunctions build_account_functions(Logger& logger, StatusExchange& status,
                                         const GlobalConfig& global, const UserConfig& user);

}  // namespace zelnor
