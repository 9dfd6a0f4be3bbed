#include "app/pass/pass_totals.h"

#include <fmt/format.h>

namespace zelnor {

void PassTotals::add(const AssetPlan& plan) {
  if (plan.record_error) ++failed;
  for (const PlannedVersion& file : plan.versions) {
    if (file.state == VersionState::PRESENT) ++present;
    if (file.result == VersionResult::DOWNLOADED) ++downloaded;
    if (file.result == VersionResult::FAILED) ++failed;
  }
}

FileFigures PassTotals::since(const PassTotals& before) const {
  return {downloaded - before.downloaded, failed - before.failed, present - before.present,
          deleted_in_cloud - before.deleted_in_cloud, deleted_locally - before.deleted_locally, 0};
}

std::string PassTotals::summary() const {
  std::string line =
      fmt::format("Summary: {} downloaded, {} already present, {} failed, {} deleted in iCloud, {} deleted locally",
                  downloaded, present, failed, deleted_in_cloud, deleted_locally);
  if (kept_unproven > 0) line += fmt::format(", {} kept in iCloud unproven", kept_unproven);
  if (failed_deletions > 0) {
    line += fmt::format(", {} failed deletion{} in iCloud", failed_deletions, failed_deletions == 1 ? "" : "s");
  }
  if (album_entries_made > 0 || album_entries_removed > 0) {
    line += fmt::format(", {} album entries made, {} removed", album_entries_made, album_entries_removed);
  }
  if (resumed > 0) line += fmt::format(", {} resumed", resumed);
  if (changes_read) line += fmt::format(", {} change{} read", *changes_read, *changes_read == 1 ? "" : "s");
  return line;
}

}  // namespace zelnor
