/*
 * Sets up the state that one account's pass shares and reports its counts to the run's figures as
 * increments, by comparing `totals` with `published`, the copy of what was last sent.
 */
#include "app/pass/pass_context.h"

#include "app/status/status.h"
#include "app/transfer/asset_download.h"
#include "client/naming.h"

namespace zelnor {

// The arguments are kept as references, so what they name has to outlive the context.
PassContext::PassContext(Logger& log_to, StatusExchange& exchange, const GlobalConfig& global_config,
                         const UserConfig& user_config, const Passer& filter, const Downloader& plan_and_fetch,
                         const LpFilenameGenerator& lp_namer)
    : logger(log_to),
      status_exchange(exchange),
      global(global_config),
      user(user_config),
      passer(filter),
      downloader(plan_and_fetch),
      lp_filename_generator(lp_namer),
      filename_builder(create_filename_builder(user_config.file_match_policy,
                                               build_filename_cleaner(user_config.keep_unicode_in_filenames))),
      print(standard_line_printer()) {
  totals.dry_run = user_config.dry_run;
  published.dry_run = user_config.dry_run;
}

void PassContext::publish_figures(long long assets_seen) {
  totals.assets += assets_seen;
  FileFigures grown = totals.since(published);
  grown.assets_seen = assets_seen;
  status_exchange.get_figures().add_files(grown);
  // If `downloaded` was 3 and is now 5, 2 were sent; without this copy the next call would send
  // them again.
  published = totals;
}

}  // namespace zelnor
