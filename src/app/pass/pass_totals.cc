/*
 * Counts what a pass did and words the counts as a summary line. add() takes in an asset's plan
 * once its files have their results, since() gives the growth between two snapshots, and summary()
 * reports the whole. The `dry_run` flag changes what the last two say, not what add() counts.
 */
#include "app/pass/pass_totals.h"

#include <fmt/format.h>

namespace zelnor {
namespace {

std::string counted(long long count, const char* one, const char* many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

void PassTotals::add(const AssetPlan& plan) {
  // An asset whose sizes could not be resolved has a plan without versions, so it counts as one
  // failure here and the loop adds nothing.
  if (plan.record_error) ++failed;
  for (const PlannedVersion& file : plan.versions) {
    if (file.result == VersionResult::MOVED) {
      ++moved;
    } else if (file.state == VersionState::PRESENT) {
      ++present;
    }
    if (file.result == VersionResult::DOWNLOADED) ++downloaded;
    if (file.result == VersionResult::FAILED) ++failed;
  }
}

FileFigures PassTotals::since(const PassTotals& before) const {
  // Downloads that were only planned must not reach the run's figures; failures and files already
  // present are still reported.
  if (dry_run) return {0, failed - before.failed, present - before.present, 0, 0, 0};
  return {downloaded - before.downloaded, failed - before.failed, present - before.present,
          deleted_in_cloud - before.deleted_in_cloud, deleted_locally - before.deleted_locally, 0};
}

std::string PassTotals::summary() const {
  // Assets and files side by side: a live photo is one asset and two files.
  const char* would = dry_run ? "would be " : "";
  std::string line = fmt::format(
      "Summary{}: {}, {} {}downloaded, {} already present, {} failed, {} {}deleted in iCloud, {} {}deleted locally",
      dry_run ? " (dry run, nothing was changed)" : "", counted(assets, "asset", "assets"),
      counted(downloaded, "file", "files"), would, present, failed, deleted_in_cloud, would, deleted_locally, would);
  if (moved > 0) line += fmt::format(", {} {}moved", moved, would);
  if (kept_unproven > 0) line += fmt::format(", {} kept in iCloud unproven", kept_unproven);
  if (kept_without_originals > 0) {
    line += fmt::format(", {} kept in iCloud without {} originals on disk", kept_without_originals,
                        kept_without_originals == 1 ? "its" : "their");
  }
  if (failed_deletions > 0) {
    line += fmt::format(", {} failed deletion{} in iCloud", failed_deletions, failed_deletions == 1 ? "" : "s");
  }
  // Both numbers appear if either is above zero, as in "3 album entries made, 0 removed".
  if (album_entries_made > 0 || album_entries_removed > 0) {
    line += fmt::format(", {} album entries {}made, {} {}removed", album_entries_made, would, album_entries_removed,
                        would);
  }
  if (resumed > 0) line += fmt::format(", {} resumed", resumed);
  // Tests for a value, not for zero: a delta pass that read nothing still prints "0 changes read".
  if (changes_read) line += fmt::format(", {} change{} read", *changes_read, *changes_read == 1 ? "" : "s");
  return line;
}

}  // namespace zelnor
