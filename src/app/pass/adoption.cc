#include "app/pass/adoption.h"

#include <chrono>
#include <set>

#include "app/metadata/exif_stamp.h"
#include "app/pass/pass_context.h"
#include "app/plan/file_proof.h"
#include "app/plan/paths.h"
#include "client/log.h"

namespace zelnor {
namespace {

// Below this many adopted files, packing the record costs more than it saves.
constexpr std::size_t ADOPTIONS_WORTH_PACKING = 1000;

}  // namespace

void Adoption::adopt(const std::string& download_root) {
  const UserConfig& user = pass_.user;
  if (!user.record_existing || pass_.record == nullptr) return;
  if (!user.albums.empty() || user.recent || user.until_found) {
    pass_.logger.warning("--record-existing adopts files only after a walk of the whole library (without --album, "
                         "--recent or --until-found): nothing was adopted");
    return;
  }
  pass_.logger.info("Adopting the files downloaded before the download record (--record-existing)...");
  std::vector<RecordedFile> adopted;
  long long files = 0;
  long long ambiguous = 0;
  for (auto& [relative, claims] : adoptable_) {
    const std::string path = join_path(download_root, relative);
    std::set<std::string> assets;
    for (const RecordedFile& claim : claims) assets.insert(claim.zone + "/" + claim.asset);
    if (assets.size() != 1) {
      pass_.logger.info("Not adopting {}: {} photos of the library have that name and length", path, assets.size());
      ++ambiguous;
      continue;
    }
    const auto stamp = stamp_file(path);
    if (!stamp || stamp->length != claims.front().stamp.length) continue;
    for (RecordedFile& claim : claims) {
      claim.stamp = *stamp;
      adopted.push_back(std::move(claim));
    }
    ++files;
    pass_.logger.info("{}Adopted {}", user.dry_run ? "[DRY RUN] " : "", path);
  }
  // Adopted rows come in the order of their paths, which leaves SQLite's
  // pages about half full: many of them are worth packing once.
  if (!user.dry_run && pass_.record->put(adopted) && adopted.size() >= ADOPTIONS_WORTH_PACKING) {
    pass_.record->compact();
  }
  pass_.logger.info("Adopted {} existing file{}; {} left unproven", files, files == 1 ? "" : "s", ambiguous);
}

void Adoption::note(const AssetPlan& plan) {
  if (!pass_.user.record_existing || pass_.record == nullptr || plan.asset_name.empty()) return;
  const DownloaderSettings& settings = pass_.settings;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const PlannedVersion& file : plan.versions) {
    if (file.state != VersionState::PRESENT || !file.version) continue;
    if (holder_of(settings, plan, file.path, *file.version) != Holder::UNRECORDED) continue;
    const auto stamp = stamp_file(file.path);
    const auto relative = path_below(settings.directory, file.path);
    if (!stamp || !relative) continue;
    const bool same_length = stamp->length == file.version->size ||
                             (file.stamps_exif && is_stamped_copy(file.path, file.version->size, plan.stamp_date));
    if (!same_length) continue;
    adoptable_[*relative].push_back(RecordedFile{settings.zone, plan.asset_name, plan.master_name, version_key(file),
                                                 file.version->checksum.str(), *relative, *stamp, now, {}});
  }
}

}  // namespace zelnor
