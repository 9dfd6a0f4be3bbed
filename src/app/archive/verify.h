#pragma once

// --verify: every recorded file read back and held against its row, so that
// bit rot, a bad copy between volumes or an edit in place is found before it
// is taken for the photo's copy.

#include <cstdint>
#include <optional>
#include <string>

namespace zelnor {

class DownloadRecord;
class Logger;

struct VerifySettings {
  std::string root;                     // the download folder, normalised
  std::optional<long long> rate_mb_s;   // at most this many MB read a second
  bool dry_run = false;                 // report only: nothing is moved aside or written
  bool progress_bar = false;
};

/// What a verify found.
struct VerifyTotals {
  long long files = 0;
  std::int64_t bytes = 0;
  long long changed = 0;
  long long missing = 0;
  long long unreadable = 0;
  std::int64_t ended = 0;  // seconds since the epoch

  [[nodiscard]] bool all_match() const { return changed == 0 && missing == 0 && unreadable == 0; }
  /// "Verified 104,000 files, 41.3 GB: 2 changed, 1 missing".
  [[nodiscard]] std::string summary() const;
};

/// Reads every file the record holds below settings.root. A file whose bytes
/// or length differ from its row is reported, moved aside to "<name>.damaged"
/// and its row forgotten, so that it never proves a deletion and the next
/// pass downloads it again; a missing or unreadable file is reported and its
/// row kept (a share may come back). A row without a content hash gets one.
/// Logs a line per finding and the summary; keeps the result in the record.
VerifyTotals verify_archive(Logger& logger, DownloadRecord& record, const VerifySettings& settings);

/// The last verify kept in the record, if any.
[[nodiscard]] std::optional<VerifyTotals> last_verify(DownloadRecord& record);

}  // namespace zelnor
