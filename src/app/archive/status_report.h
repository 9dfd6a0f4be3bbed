#pragma once

// What the record can tell without asking Apple: files and bytes held per
// library, and how the last pass of each went (--status).

#include <cstdint>
#include <string>

#include "app/plan/asset_plan.h"

namespace zelnor {

class DownloadRecord;
class Logger;

/// How one pass of one library ended.
struct PassOutcome {
  std::string zone;
  std::int64_t started = 0;  // seconds since the epoch
  std::int64_t ended = 0;
  std::string kind;  // "full walk", ...
  int status = 0;
  long long failed = 0;
  long long kept_unproven = 0;
  std::string summary;
};

/// Keeps the outcome as the library's last pass; a record that fails costs the report only.
void note_pass(DownloadRecord& record, const PassOutcome& outcome);

/// Prints the report of the record at `record_path`, one item a line, for
/// the account `username`. Returns 0, or 1 when the record cannot be read.
int print_status_report(Logger& logger, const std::string& username, const std::string& record_path, const LinePrinter& print);

}  // namespace zelnor
