#pragma once

#include <optional>
#include <string>

#include "app/plan/asset_plan.h"
#include "app/status/figures.h"

namespace zelnor {

/// What one account pass did, for its summary line and its status.
struct PassTotals {
  long long downloaded = 0;
  long long present = 0;
  long long failed = 0;
  long long deleted_in_cloud = 0;
  long long deleted_locally = 0;
  long long kept_unproven = 0;
  long long failed_deletions = 0;
  long long album_entries_made = 0;
  long long album_entries_removed = 0;
  long long resumed = 0;
  /// Changed records a delta pass read; nothing for a walk.
  std::optional<long long> changes_read;

  void add(const AssetPlan& plan);
  /// What grew since `before`, for the run's figures.
  [[nodiscard]] FileFigures since(const PassTotals& before) const;
  /// "Summary: ..." with the optional parts only when they are not zero.
  [[nodiscard]] std::string summary() const;
};

}  // namespace zelnor
