#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace zelnor {

class PhotoAsset;

/// The account's list of assets that this program asked the cloud to delete,
/// one asset record name per line, kept in the cookie directory beside the
/// session file and never shortened: auto-delete leaves the local copies of
/// these assets alone, in this run and every later one.
class DeletionLedger {
 public:
  explicit DeletionLedger(std::filesystem::path path) : path_(std::move(path)) {}

  /// "<cookie file name>.deleted" beside the session file of that name.
  static std::filesystem::path beside_session(const std::filesystem::path& session_path);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  /// Appends the name and waits until it is on disk (the folder entry too,
  /// for a new file). Throws std::filesystem::filesystem_error when it cannot:
  /// the caller must then not ask for the deletion.
  void record(const std::string& record_name) const;

  /// The names recorded so far; empty when there is no ledger yet. Throws
  /// std::filesystem::filesystem_error when an existing ledger cannot be read.
  [[nodiscard]] std::set<std::string> read() const;

 private:
  std::filesystem::path path_;
};

/// The name an asset goes by in the ledger: its asset record's recordName, the
/// name a deletion request carries; empty when the record has none.
std::string ledger_name(const PhotoAsset& photo);

}  // namespace zelnor
