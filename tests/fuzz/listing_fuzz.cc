// A page of a listing: the JSON reply of a records query, turned into assets
// and their versions, names and sidecar values, the way a run walks it. The
// input is the page the local server sends. Records may carry any field of
// any type or none; a page may only end the walk or the asset with an error,
// and no name built from it may leave the download folder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/metadata/xmp_sidecar.h"
#include "client/album.h"
#include "client/asset.h"
#include "client/file_match.h"
#include "client/log.h"
#include "fuzz/fuzz_env.h"
#include "client/naming.h"
#include "client/session.h"
#include "fuzz/json_mutator.h"
#include "fuzz/scripted_server.h"

namespace {

zelnor::fuzz::ScriptedServer* server;
zelnor::testing::FakeOwner* owner;
zelnor::TrelvaneSession* session;

void check_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    std::fprintf(stderr, "file name leaves the folder: \"%s\"\n", name.c_str());
    std::abort();
  }
}

// Runs one step of the asset's handling; an error ends only that step.
void step(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception&) {
    // Missing keys, invalid values and malformed data end the asset's handling.
  }
}

void walk_asset(const zelnor::PhotoAsset& photo) {
  using namespace zelnor;
  step([&] { (void)photo.id(); });
  step([&] { (void)photo.size(); });
  step([&] { (void)photo.dimensions(); });
  step([&] { (void)photo.asset_date(); });
  step([&] { (void)photo.added_date(); });
  step([&] { (void)photo.created(); });
  step([&] { (void)photo.item_type(); });
  step([&] { (void)photo.item_type_extension(); });
  step([&] { (void)photo.filename(); });
  for (const auto policy : {FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, FileMatchPolicy::NAME_ID7}) {
    for (const bool keep_unicode : {true, false}) {
      step([&] {
        const std::string base =
            build_filename_with_policies(policy, build_filename_cleaner(keep_unicode), photo);
        check_name(base);
        for (const auto raw : {RawTreatmentPolicy::AS_IS, RawTreatmentPolicy::AS_ORIGINAL,
                               RawTreatmentPolicy::AS_ALTERNATIVE}) {
          const VersionMap versions = photo.versions_with_raw_policy(raw);
          for (const auto& [size, version] : versions) {
            for (const LpFilenameGenerator& lp : {LpFilenameGenerator(lp_filename_concatinator),
                                                  LpFilenameGenerator(lp_filename_original)}) {
              check_name(calculate_version_filename(base, version, size, lp, photo.item_type()));
            }
          }
          static constexpr std::array<AssetVersionSize, 5> sizes{
              AssetVersionSize::ORIGINAL, AssetVersionSize::ADJUSTED, AssetVersionSize::ALTERNATIVE,
              AssetVersionSize::MEDIUM, AssetVersionSize::THUMB};
          const auto [chosen, overrides] =
              disambiguate_filenames(versions, sizes, photo, LpFilenameGenerator(lp_filename_concatinator));
          for (const auto& [size, name] : overrides) check_name(name);
        }
      });
    }
  }
  step([&] { (void)serialize_xmp(generate_xml(build_metadata(photo.asset_record()))); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelnor::fuzz::quiet_in_memory_process();
  server = new zelnor::fuzz::ScriptedServer;
  owner = new zelnor::testing::FakeOwner;
  owner->timeout = 5.0;
  session = new zelnor::TrelvaneSession(*owner, {});
  return 0;
}

ZELNOR_FUZZ_JSON_MUTATOR

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (page.is_discarded()) return 0;
  server->load(nlohmann::ordered_json::array(
      {{{"body", std::move(page)}}, {{"body", {{"records", nlohmann::ordered_json::array()}}}}}));
  session->cookies().clear_all();
  auto params = std::make_shared<const zelnor::PhotoParams>(zelnor::PhotoParams{{"dsid", "1"}});
  zelnor::PhotoAlbum album(params, *session, server->url("/database/1/com.apple.photos.cloud/production/private"),
                           "All Photos", "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted",
                           "CPLAssetByAssetDateWithoutHiddenOrDeleted");
  try {
    auto photos = album.photos();
    for (int i = 0; i < 1000; ++i) {
      auto photo = photos.next();
      if (!photo) break;
      walk_asset(*photo);
    }
  } catch (const std::exception&) {
    // A malformed page ends the walk with an error.
  }
  return 0;
}
