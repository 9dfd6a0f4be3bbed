/*
 * Builds one account's functions in dependency order, from settings already parsed: the cleaner
 * feeds the filename builder, and that one builder feeds both the passer and the downloader, so
 * the two work from the same naming rule.
 */
#include "app/run/account_functions.h"

#include <string>

#include "app/auth/email_notifications.h"
#include "app/auth/password_sources.h"
#include "app/plan/asset_filter.h"
#include "app/transfer/asset_download.h"
#include "client/naming.h"

namespace zelnor {

AccountFunctions build_account_functions(Logger& logger, StatusExchange& status,
                                         const GlobalConfig& global, const UserConfig& user) {
  AccountFunctions functions;
  functions.password_providers = build_password_providers(global, user, logger, status);
  functions.notificator = notificator_builder(
      logger, user.username, user.smtp_username, user.smtp_password, user.smtp_host, user.smtp_port,
      user.smtp_no_tls, user.notification_email, user.notification_email_from,
      user.notification_script);
  // Every policy other than ORIGINAL falls to lp_filename_concatinator. Both branches are wrapped
  // so the conditional has a single type.
  functions.lp_filename_generator =
      user.live_photo_mov_filename_policy == LivePhotoMovFilenamePolicy::ORIGINAL
          ? LpFilenameGenerator(lp_filename_original)
          : LpFilenameGenerator(lp_filename_concatinator);
  functions.filename_cleaner = build_filename_cleaner(user.keep_unicode_in_filenames);
  // Takes the cleaner from the field set just above; moved before it, the builder would receive
  // one not yet assigned.
  functions.filename_builder = create_filename_builder(user.file_match_policy, functions.filename_cleaner);
  functions.passer = build_passer(logger, user, functions.filename_builder);
  // Comes after both namers are set, as it takes the live photo one too.
  functions.downloader =
      build_downloader(logger, global, user, functions.lp_filename_generator, functions.filename_builder);
  return functions;
}

}  // namespace zelnor
