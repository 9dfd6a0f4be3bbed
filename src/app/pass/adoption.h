#pragma once

// --record-existing: files downloaded before the download record existed
// become its rows, once a walk of the whole library has seen every asset
// that could claim them.

#include <map>
#include <string>
#include <vector>

#include "app/plan/asset_plan.h"
#include "app/record/download_record.h"

namespace zelnor {

struct PassContext;

class Adoption {
 public:
  explicit Adoption(PassContext& pass) : pass_(pass) {}

  /// Notes the unrecorded files the plan found present under its own names
  /// with the version's length (or as this program's EXIF-stamped copy).
  void note(const AssetPlan& plan);

  /// A file that no row vouches for becomes the record of the one asset of
  /// the library that plans it with its length. Anything less than the whole
  /// library could miss the twin that makes it ambiguous.
  void adopt(const std::string& download_root);

 private:
  PassContext& pass_;
  // By path below the download folder, every asset that plans an unrecorded
  // file there with its length.
  std::map<std::string, std::vector<RecordedFile>> adoptable_;
};

}  // namespace zelnor
