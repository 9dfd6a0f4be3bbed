#pragma once

// The library files the walk found or made for each asset it settled, kept
// for the album pass so that it need not plan them again.

#include <memory>
#include <string>
#include <vector>

#include "app/plan/asset_plan.h"

struct sqlite3;

namespace zelnor {

class RecordStatement;

/// One library file of an asset, on disk.
struct LibraryFile {
  std::string path;      // normalised
  bool sidecar = false;  // may have an XMP sidecar beside it
};

/// The files of `plan` that are on disk now: present before, or downloaded
/// by this pass (never in a dry run).
std::vector<LibraryFile> files_on_disk(const AssetPlan& plan, bool dry_run);

/// By the asset's record name. A walk of a million assets notes a million of
/// them: they wait in a private temporary database that SQLite spills to
/// disk, so the pass's memory stays flat whatever the library's size.
class LibraryFiles {
 public:
  LibraryFiles();
  ~LibraryFiles();
  LibraryFiles(const LibraryFiles&) = delete;
  LibraryFiles& operator=(const LibraryFiles&) = delete;

  void note(const std::string& asset, const std::vector<LibraryFile>& files);
  /// Null for an asset the walk did not settle; else its files, valid until
  /// the next call.
  [[nodiscard]] const std::vector<LibraryFile>* find(const std::string& asset) const;

 private:
  bool open() const;
  void commit() const;

  mutable sqlite3* database_ = nullptr;
  mutable std::unique_ptr<RecordStatement> forget_;
  mutable std::unique_ptr<RecordStatement> insert_;
  mutable std::unique_ptr<RecordStatement> select_;
  mutable long long uncommitted_ = 0;
  mutable bool unusable_ = false;
  mutable std::vector<LibraryFile> found_;
};

}  // namespace zelnor
