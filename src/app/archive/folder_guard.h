#pragma once

// The unmounted-share guard. When the share behind the download folder is
// not mounted, its mount point is an empty folder on the system disk: a pass
// would download the whole library there, and deletions would act on a world
// in which every file is missing. The record knows better.

#include <optional>
#include <string>

namespace zelnor {

class DownloadRecord;

/// How many recorded files the guard looks for.
inline constexpr std::size_t GUARD_SAMPLE = 100;

/// Why the pass must not act on `root`, as the line to log; nothing when it
/// may. It may not when the record knows the folder and the folder is
/// missing or on another file system than before, or when more than half of
/// a sample of recorded files are missing.
[[nodiscard]] std::optional<std::string> unmounted_folder_reason(DownloadRecord& record, const std::string& root);

/// A sample of recorded files looked for below `root`.
struct SampleCheck {
  std::size_t checked = 0;
  std::size_t missing = 0;
};

/// Looks for up to GUARD_SAMPLE recorded files chosen at random; none when
/// the record fails.
[[nodiscard]] SampleCheck check_recorded_sample(DownloadRecord& record, const std::string& root);

/// Remembers `root` and its file system as the folder the rows are written in.
void note_download_folder(DownloadRecord& record, const std::string& root);

}  // namespace zelnor
