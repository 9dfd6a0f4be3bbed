#pragma once

// A recorded file moved to the path a new layout gives it instead of being
// downloaded again: a rename, or a copy across file systems, under the same
// rules as a download (its rows pending and the move journalled before the
// rename, the folders flushed after), its rows moved in the same step and
// its sidecar carried along.

#include <string>
#include <system_error>

#include "app/plan/asset_plan.h"

namespace zelnor {

class Logger;

/// Renames `from` to `to`, never over something already at `to` (then
/// EEXIST); EXDEV when the two are on different file systems. On a file
/// system that cannot rename without replacing, a hard link is made where no
/// name is and the old name removed; without hard links either, `to` is
/// looked at just before the rename.
[[nodiscard]] std::error_code rename_without_replacing(const std::string& from, const std::string& to);

/// Copies the regular file `from` to `to` across file systems: through a
/// temporary file beside `to`, with `from`'s mode and times, whose bytes must
/// hash to `sha256` and which is flushed before it takes its name (never
/// over something at `to`). `from` stays. Leaves nothing behind on failure.
[[nodiscard]] std::error_code copy_without_replacing(const std::string& from, const std::string& to,
                                                     const std::string& sha256);

/// Carries the sidecar "<from>.xmp", when it is a regular file, to
/// "<to>.xmp" unless something is there already (then it stays, with a line
/// that says so). The caller flushes the folders. True when it moved.
bool carry_sidecar(Logger& logger, const std::string& from, const std::string& to);

/// Carries out the TO_MOVE files of `plan` in plan order, on the run thread:
/// "Moved A to B" (paths relative to the download folder) and the file PRESENT
/// with result MOVED; in a dry run "[DRY RUN] Would move A to B" and nothing
/// changes. A file that changed since it was planned is downloaded instead
/// (its state becomes TO_DOWNLOAD); one that cannot be moved is one error line
/// and FAILED. Other files are left as they are.
void move_planned_files(Logger& logger, const DownloaderSettings& settings, AssetPlan& plan);

}  // namespace zelnor
