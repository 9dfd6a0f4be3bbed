#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace zelnor {

class DownloadRecord;
class Logger;
class PhotoAsset;

/// The account's list of assets that this program asked the cloud to delete,
/// a table of its download record, never shortened: auto-delete leaves the
/// local copies of these assets alone, in this run and every later one.
class DeletionLedger {
 public:
  explicit DeletionLedger(DownloadRecord& record) : record_(record) {}

  /// "<cookie file name>.deleted" beside the session file of that name: where
  /// earlier versions kept the list, one name a line.
  static std::filesystem::path legacy_path(const std::filesystem::path& session_path);

  /// Records the name and waits until it is on disk (the transaction is
  /// flushed in full). Throws RecordError when it cannot: the caller must
  /// then not ask for the deletion.
  void record(const std::string& record_name);

  /// The names recorded so far. Throws RecordError when they cannot be read.
  [[nodiscard]] std::set<std::string> read();

 private:
  DownloadRecord& record_;
};

/// Moves the list of an earlier version's "<cookie file name>.deleted" file
/// into the record, once: every line that names something, a last line cut
/// short by a crash included (it names no asset, so it only ever keeps a file
/// more), then renames the file to "....deleted.imported" so it is never read
/// again. Nothing when there is no such file. Throws
/// std::filesystem::filesystem_error when it cannot be read or retired, and
/// RecordError when the record cannot take the names: the file then stays.
void take_over_old_ledger(Logger& logger, DownloadRecord& record, const std::filesystem::path& session_path);

/// The names of a ledger file's text: one a line, empty lines skipped, the
/// last line kept even without its line end.
[[nodiscard]] std::set<std::string> ledger_lines(const std::string& text);

/// The name an asset goes by in the ledger: its asset record's recordName, the
/// name a deletion request carries; empty when the record has none.
std::string ledger_name(const PhotoAsset& photo);

}  // namespace zelnor
