#pragma once

// --record-existing: files downloaded before the download record existed
// become its rows, once a walk of the whole library has seen every asset
// that could claim them.

#include <memory>
#include <string>

#include "app/plan/asset_plan.h"
#include "app/record/download_record.h"

namespace zelnor {

struct PassContext;

class Adoption {
 public:
  explicit Adoption(PassContext& pass);
  ~Adoption();
  Adoption(const Adoption&) = delete;
  Adoption& operator=(const Adoption&) = delete;

  /// Notes the unrecorded files the plan found present under its own names
  /// with the version's length (or as this program's EXIF-stamped copy).
  void note(const AssetPlan& plan);

  /// A file that no row vouches for becomes the record of the one asset of
  /// the library that plans it with its length. Anything less than the whole
  /// library could miss the twin that makes it ambiguous.
  void adopt(const std::string& download_root);

 private:
  bool open_candidates();

  PassContext& pass_;
  // Every asset that plans an unrecorded file with its length, by path below
  // the download folder, waits in a temporary table of the record's
  // database (spilled to disk, not kept in memory: a library of a million
  // files must not need a million rows in memory). Each candidate is its
  // own write of the temporary table: the record's own transactions come
  // between them.
  std::unique_ptr<RecordStatement> insert_;
  bool failed_ = false;
};

}  // namespace zelnor
