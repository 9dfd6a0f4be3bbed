#pragma once

// The photos of a library that a pass under --keep-icloud-recent-days left
// in iCloud although a later walk in the same state may delete them: those
// still within the window, and those whose deletion could not yet be proven
// or done. Nothing in iCloud changes as a photo ages, so a pass that reads
// the changes finds the photos that aged out since here, by creation time.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelnor {

class DownloadRecord;

/// The latest creation time (seconds since the epoch) of a photo that a
/// window of `keep_days` may delete at `now` or within the hour after: the
/// walk of a pass that reads changes ages its photos from the moment it
/// starts, after the lookups. Saturates instead of overflowing.
[[nodiscard]] std::int64_t aged_out_by(std::int64_t now, long long keep_days);

/// One library's rows; each call is one transaction of the record, under its
/// lock (transfers write beside the walk). A failed record answers nothing
/// and keeps nothing, as for its other rows.
class KeepWindowRows {
 public:
  KeepWindowRows(DownloadRecord& record, std::string zone) : record_(record), zone_(std::move(zone)) {}

  /// The photo (its asset record name) stays in iCloud for now; `created`
  /// in seconds since the epoch.
  bool keep(std::string_view asset, std::int64_t created);
  /// The photos named need no more watching: deleted, or never to be deleted as they are.
  bool forget(const std::vector<std::string>& assets);
  /// The photos created at or before `created_by`, oldest first.
  [[nodiscard]] std::vector<std::string> created_by(std::int64_t created_by);

 private:
  DownloadRecord& record_;
  std::string zone_;
};

}  // namespace zelnor
