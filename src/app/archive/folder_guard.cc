/*
 * Decides from the download record whether the download folder is really the one its files were
 * written in. unmounted_folder_reason() first compares the folder's device with the remembered
 * one, then looks for a sample of recorded files; no answer means that the pass may go on.
 * note_download_folder() stores the device that a later check compares with.
 */
#include "app/archive/folder_guard.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "app/plan/paths.h"
#include "app/record/download_record.h"

namespace zelnor {
namespace {

constexpr const char* NOTHING_DONE = "; nothing was downloaded or deleted";

struct KnownFolder {
  bool known = false;
  bool others = false;  // the record knows other download folders
  std::uint64_t device = 0;
};

// Roots are compared as text, so another spelling of the same folder counts as another folder.
KnownFolder known_folder(DownloadRecord& record, const std::string& root) {
  KnownFolder folder;
  RecordStatement read(record.database(), "SELECT root, device FROM download_folders");
  while (read.step()) {
    if (read.view(0) == root) {
      folder.known = true;
      folder.device = static_cast<std::uint64_t>(read.integer(1));
    } else {
      folder.others = true;
    }
  }
  return folder;
}

// stat() follows links, so a root that is a link answers with the device of the folder it points
// to. A missing path or one that is no folder gives nothing.
std::optional<std::uint64_t> device_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_dev);
}

// lstat() does not follow links: a link whose target is gone still exists here. An lstat() that
// fails for another reason counts as missing too.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::string> unmounted_folder_reason(DownloadRecord& record, const std::string& root) {
  KnownFolder folder;
  try {
    folder = known_folder(record, root);
  } catch (const RecordError&) {
    return std::nullopt;  // a record that fails costs proof, never the pass
  }
  // Rows written for another folder say nothing of this one: a new download
  // folder starts empty.
  if (!folder.known && folder.others) return std::nullopt;
  // Also reached when the table names no folder at all; the sample alone decides then.
  const std::vector<std::string> sample = record.sample_paths(GUARD_SAMPLE);
  if (sample.empty()) return std::nullopt;
  const std::optional<std::uint64_t> device = device_of(root);
  // A missing folder is caught below: every file in it is missing too.
  if (folder.known && device && *device != folder.device) {
    return fmt::format("The download folder {} looks unmounted or emptied: it is on another file system than the "
                       "one its files were written on{}",
                       root, NOTHING_DONE);
  }
  std::size_t missing = 0;
  for (const std::string& relative : sample) {
    if (!exists(join_path(root, relative))) ++missing;
  }
  // Exactly half missing still passes: with 100 checked, 50 missing go on and 51 stop the pass.
  if (missing * 2 <= sample.size()) return std::nullopt;
  return fmt::format("The download folder {} looks unmounted or emptied: {} of {} recorded files checked are "
                     "missing{}",
                     root, missing, sample.size(), NOTHING_DONE);
}

SampleCheck check_recorded_sample(DownloadRecord& record, const std::string& root) {
  SampleCheck check;
  try {
    for (const std::string& relative : record.sample_paths(GUARD_SAMPLE)) {
      ++check.checked;
      if (!exists(join_path(root, relative))) ++check.missing;
    }
  } catch (const RecordError&) {
    // Counts gathered before the failure are dropped, so a caller sees 0 checked and not a partial
    // sample.
    return {};
  }
  return check;
}

// Replaces the remembered device, so it belongs after unmounted_folder_reason(): called before,
// the check would compare the folder with itself. A missing folder leaves the old row alone.
void note_download_folder(DownloadRecord& record, const std::string& root) {
  const std::optional<std::uint64_t> device = device_of(root);
  if (!device) return;
  try {
    RecordStatement write(record.database(),
                          "INSERT OR REPLACE INTO download_folders (root, device, seen) VALUES (?1, ?2, ?3)");
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    write.bind(1, root).bind(2, static_cast<std::int64_t>(*device)).bind(3, static_cast<std::int64_t>(now)).step();
  } catch (const RecordError&) {
    // Without it the next pass checks a sample of files only.
  }
}

}  // namespace zelnor
