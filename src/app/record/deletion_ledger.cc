/*
 * Keeps the ledger in the download record's deletions table and brings an older text ledger into
 * it. Single names and imported ones both go through note_deletions, which ignores a name already
 * there, so repeating either is harmless.
 */
#include "app/record/deletion_ledger.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "app/record/download_record.h"
#include "client/asset.h"
#include "client/durable_file.h"
#include "client/log.h"

namespace zelnor {

namespace fs = std::filesystem;

fs::path DeletionLedger::legacy_path(const fs::path& session_path) {
  fs::path path = session_path;
  path.replace_extension(".deleted");
  return path;
}

void DeletionLedger::record(const std::string& record_name) { record_.note_deletions({record_name}); }

std::set<std::string> DeletionLedger::read() { return record_.deletions(); }

std::set<std::string> ledger_lines(const std::string& text) {
  std::set<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // An empty line has end equal to start: "a\n\nb" yields a from 0 to 1, skips 2, then takes b
    // from 3 to 4.
    if (end > start) names.emplace(text, start, end - start);
    start = end + 1;
  }
  return names;
}

void take_over_old_ledger(Logger& logger, DownloadRecord& record, const fs::path& session_path) {
  const fs::path old = DeletionLedger::legacy_path(session_path);
  std::error_code error;
  if (!fs::exists(old, error)) {
    // exists() also returns false when the check itself fails; only the error code tells that from
    // a missing file.
    if (error) throw fs::filesystem_error("Cannot read the deletion ledger", old, error);
    return;
  }
  const std::set<std::string> names = ledger_lines(read_file_bytes(old));
  // Committed before the rename: a crash in between leaves the old file in place, and the next run
  // imports it again.
  record.note_deletions(std::vector<std::string>(names.begin(), names.end()));
  fs::path retired = old;
  retired += ".imported";
  fs::rename(old, retired);
  fsync_folder(folder_of_file(old));
  logger.info("Moved the deletion ledger {} into the download record ({} names); the old file is now {}",
              old.string(), names.size(), retired.string());
}

std::string ledger_name(const PhotoAsset& photo) {
  const auto& record = photo.asset_record();
  if (!record.is_object()) return {};
  const auto name = record.find("recordName");
  if (name == record.end() || !name->is_string()) return {};
  return name->get<std::string>();
}

}  // namespace zelnor
