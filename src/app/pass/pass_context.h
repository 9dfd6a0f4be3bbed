#pragma once

// What every step of one account pass shares: the account's settings and
// callbacks, its download record, and the totals of its summary line.

#include <memory>

#include "app/pass/pass_totals.h"
#include "app/plan/asset_plan.h"
#include "app/plan/callbacks.h"
#include "app/record/download_record.h"
#include "app/settings/config.h"
#include "client/callbacks.h"

namespace zelnor {

class Logger;
class StatusExchange;

struct PassContext {
  PassContext(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global, const UserConfig& user,
              const Passer& passer, const Downloader& downloader, const LpFilenameGenerator& lp_filename_generator);

  /// Monitors see the pass's figures grow asset by asset, not only at its end.
  void publish_figures(long long assets_seen);

  Logger& logger;
  StatusExchange& status_exchange;
  const GlobalConfig& global;
  const UserConfig& user;
  const Passer& passer;
  const Downloader& downloader;
  const LpFilenameGenerator& lp_filename_generator;
  FilenameBuilder filename_builder;
  LinePrinter print;
  PassTotals totals;
  PassTotals published;  // what the run's figures already hold of totals
  // Opened for the walk; declared before settings, which points into it.
  std::unique_ptr<DownloadRecord> record;
  DownloaderSettings settings;
};

}  // namespace zelnor
