#pragma once

#include <optional>
#include <string>

#include "app/plan/asset_plan.h"
#include "app/status/figures.h"

namespace zelnor {

/// What one account pass did, for its summary line and its status.
struct PassTotals {
  /// Assets taken from the walk, skipped ones included: the number the
  /// pass's "Downloading N ..." line announced.
  long long assets = 0;
  /// Files; in a dry run the files that would have been downloaded.
  long long downloaded = 0;
  long long present = 0;
  /// Files moved to their path from the one the record held (a new layout);
  /// in a dry run those that would have been.
  long long moved = 0;
  long long failed = 0;
  long long deleted_in_cloud = 0;
  long long deleted_locally = 0;
  long long kept_unproven = 0;
  long long kept_without_originals = 0;  // only smaller sizes (or no live-photo video, no RAW) on disk
  long long failed_deletions = 0;
  long long album_entries_made = 0;
  long long album_entries_removed = 0;
  long long resumed = 0;
  /// A dry run changes nothing: its counts say what would have been done.
  bool dry_run = false;
  /// Changed records a delta pass read; nothing for a walk.
  std::optional<long long> changes_read;

  void add(const AssetPlan& plan);
  /// What grew since `before`, for the run's figures; a dry run downloads and deletes nothing.
  [[nodiscard]] FileFigures since(const PassTotals& before) const;
  /// "Summary: A assets, F files downloaded, ..." with the optional parts only
  /// when they are not zero; in a dry run what would have been done.
  [[nodiscard]] std::string summary() const;
};

}  // namespace zelnor
