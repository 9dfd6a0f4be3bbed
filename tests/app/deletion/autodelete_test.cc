/*
 * Checks which local paths `autodelete_candidate_files` names for a photo. Each case builds asset
 * records, passes them with a folder structure and the requested sizes, and compares the resulting
 * paths as a set. The comparison is exact, so a surplus path fails as surely as a missing one,
 * which matters where the paths are candidates for deletion.
 */
#include "app/deletion/autodelete.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/log.h"
#include "client/naming.h"
#include "support/asset_records.h"

namespace zelnor {
namespace {

using testing::AssetRecords;

constexpr std::int64_t kCreatedMillis = 1'714'557'600'000;

// The folder follows the local date, so it is computed and not written out: the moment is 10:00
// UTC on 1 May 2024, which is already 2 May at UTC+14.
std::string day_folder() {
  return format_datetime(*to_local(*datetime_from_unix_seconds(kCreatedMillis / 1000.0)), "%Y/%m/%d");
}

std::set<std::string> in_folder(const std::string& folder, const std::vector<std::string>& names) {
  std::set<std::string> paths;
  for (const auto& name : names) paths.insert(folder + "/" + name);
  return paths;
}

TEST(AutodeleteTest, CandidatesCoverEveryVersionName) {
  AssetRecords edited("IMG_0004.JPG", "public.jpeg");
  edited.version("resOriginal", 10, "public.jpeg", "AA==")
      .version("resJPEGMed", 5, "public.jpeg", "AA==")
      .version("resJPEGThumb", 2, "public.jpeg", "AA==")
      .asset_date(kCreatedMillis);
  edited.asset()["fields"]["resJPEGFullRes"] = {
      {"value", {{"size", 9}, {"downloadURL", "https://example.invalid/full"}, {"fileChecksum", "AA=="}}}};
  edited.asset()["fields"]["resJPEGFullFileType"] = {{"value", "public.jpeg"}};

  AssetRecords live("IMG_0001.HEIC", "public.heic");
  live.version("resOriginal", 10, "public.heic", "AA==")
      .version("resOriginalVidCompl", 20, "com.apple.quicktime-movie", "AA==")
      .version("resVidMed", 7, "com.apple.quicktime-movie", "AA==")
      .asset_date(kCreatedMillis);

  // The edited photo asks for these two sizes only, yet its medium and thumb names are expected
  // too.
  const std::vector<AssetVersionSize> original_and_adjusted{AssetVersionSize::ORIGINAL, AssetVersionSize::ADJUSTED};
  const std::vector<AssetVersionSize> original{AssetVersionSize::ORIGINAL};
  const struct {
    const char* name;
    AssetRecords records;
    const std::vector<AssetVersionSize>& sizes;
    const char* folder_structure;
    std::set<std::string> expected;
    // Rows that leave this out pass null and expect default names alone.
    FilenameBuilder filename_builder = nullptr;
  } cases[] = {
      {"edited jpeg", edited, original_and_adjusted, "{:%Y/%m/%d}",
       in_folder("/d/" + day_folder(),
                     {"IMG_0004.JPG", "IMG_0004-adjusted.JPG", "IMG_0004-medium.JPG", "IMG_0004-thumb.JPG"})},
      // Both video sizes give the suffix-less name.
      {"live photo", live, original, "NoNe", in_folder("/d", {"IMG_0001.HEIC", "IMG_0001_HEVC.MOV"})},
      // An account storing id-suffixed names: its own names besides the default ones.
      {"live photo, id names", live, original, "none",
       in_folder("/d", {"IMG_0001.HEIC", "IMG_0001_HEVC.MOV", "IMG_0001_QVNTRVQ.HEIC", "IMG_0001_QVNTRVQ_HEVC.MOV"}),
       create_filename_builder(FileMatchPolicy::NAME_ID7, build_filename_cleaner(false))},
  };
  Logger& logger = Logger::get("zelnor");
  for (const auto& c : cases) {
    std::set<std::string> paths;
    // The directory ends in two slashes, but expected paths have one. `NoNe` must work like
    // `none`, whatever its case. Lengths are not compared.
    for (const auto& [path, lengths] :
         autodelete_candidate_files(logger, c.records.build(), c.folder_structure, "/d//", c.sizes,
                                    lp_filename_concatinator, RawTreatmentPolicy::AS_IS, c.filename_builder)) {
      paths.insert(path);
    }
    EXPECT_EQ(paths, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zelnor
