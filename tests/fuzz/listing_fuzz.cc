// A page of a listing: the JSON reply of a records query, turned into assets
// and their versions, names and sidecar values, the way a run walks it. The
// input is the page the local server sends, byte for byte. Records may carry
// any field of any type or none; a page may only end the walk or the asset
// with an error, and no name built from it may leave the download folder.
// The page is walked twice, once as the service's JSON (the lean reader) and
// once as plain text (the JSON tree reader); every value and every error
// text must be the same both ways.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "app/metadata/xmp_sidecar.h"
#include "client/album.h"
#include "client/asset.h"
#include "client/datetime.h"
#include "client/exceptions.h"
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

// Runs one step of the asset's handling; an error ends only that step. The
// step's result, or its error, joins the transcript.
void step(std::string& transcript, const std::function<std::string()>& body) {
  try {
    transcript += body();
  } catch (const std::exception& error) {
    // Missing keys, invalid values and malformed data end the asset's handling.
    transcript += std::string("!") + typeid(error).name() + " " + error.what();
  }
  transcript += "\n";
}

std::string walk_asset(const zelnor::PhotoAsset& photo) {
  using namespace zelnor;
  std::string out;
  step(out, [&] { return photo.id(); });
  step(out, [&] { return std::to_string(photo.size()); });
  step(out, [&] { return std::to_string(photo.dimensions().first) + "x" + std::to_string(photo.dimensions().second); });
  step(out, [&] { return datetime_text(photo.asset_date()); });
  step(out, [&] { return datetime_text(photo.added_date()); });
  step(out, [&] { return datetime_text(photo.created()); });
  step(out, [&] {
    const auto type = photo.item_type();
    return type ? std::string(enum_name(*type)) : std::string("none");
  });
  step(out, [&] { return photo.item_type_extension(); });
  step(out, [&] { return photo.filename(); });
  for (const auto policy : {FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, FileMatchPolicy::NAME_ID7}) {
    for (const bool keep_unicode : {true, false}) {
      step(out, [&] {
        std::string names;
        const std::string base =
            build_filename_with_policies(policy, build_filename_cleaner(keep_unicode), photo);
        check_name(base);
        names += base;
        for (const auto raw : {RawTreatmentPolicy::AS_IS, RawTreatmentPolicy::AS_ORIGINAL,
                               RawTreatmentPolicy::AS_ALTERNATIVE}) {
          const VersionMap versions = photo.versions_with_raw_policy(raw);
          for (const auto& [size, version] : versions) {
            names += " " + std::to_string(version.size) + "," + version.url + "," + version.checksum;
            for (const LpFilenameGenerator& lp : {LpFilenameGenerator(lp_filename_concatinator),
                                                  LpFilenameGenerator(lp_filename_original)}) {
              const std::string name = calculate_version_filename(base, version, size, lp, photo.item_type());
              check_name(name);
              names += " " + name;
            }
          }
          static constexpr std::array<AssetVersionSize, 5> sizes{
              AssetVersionSize::ORIGINAL, AssetVersionSize::ADJUSTED, AssetVersionSize::ALTERNATIVE,
              AssetVersionSize::MEDIUM, AssetVersionSize::THUMB};
          const auto [chosen, overrides] =
              disambiguate_filenames(versions, sizes, photo, LpFilenameGenerator(lp_filename_concatinator));
          for (const auto& [size, name] : overrides) {
            check_name(name);
            names += " " + name;
          }
        }
        return names;
      });
    }
  }
  step(out, [&] { return photo.master_record().dump() + photo.asset_record().dump(); });
  step(out, [&] { return serialize_xmp(generate_xml(build_metadata(photo.asset_record()))); });
  return out;
}

// Walks the page served with the media type `type`; the transcript of every
// asset and how the walk ended. Sets `service_error` when the session took
// the reply for an error of the service, which only a JSON reply can be.
std::string walk_page(const std::string& page, const char* type, bool& service_error) {
  server->load(nlohmann::ordered_json::array(
      {{{"text", page}, {"type", type}}, {{"body", {{"records", nlohmann::ordered_json::array()}}}}}));
  session->cookies().clear_all();
  auto params = std::make_shared<const zelnor::PhotoParams>(zelnor::PhotoParams{{"dsid", "1"}});
  zelnor::PhotoAlbum album(params, *session, server->url("/database/1/com.apple.photos.cloud/production/private"),
                           "All Photos", "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted",
                           "CPLAssetByAssetDateWithoutHiddenOrDeleted");
  std::string transcript;
  service_error = false;
  try {
    auto photos = album.photos();
    for (int i = 0; i < 1000; ++i) {
      auto photo = photos.next();
      if (!photo) break;
      transcript += walk_asset(*photo);
    }
    transcript += "end";
  } catch (const zelnor::TrelvaneException&) {
    service_error = true;
  } catch (const std::exception& error) {
    // A malformed page ends the walk with an error.
    transcript += std::string("walk error ") + typeid(error).name() + " " + error.what();
  }
  return transcript;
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
  const std::string page(reinterpret_cast<const char*>(data), size);
  bool service_error = false;
  const std::string lean = walk_page(page, "application/json", service_error);
  if (service_error) return 0;  // the session's own checks, the same for both readers
  bool unused = false;
  const std::string tree = walk_page(page, "text/plain", unused);
  if (lean != tree) {
    std::fprintf(stderr, "the readers differ\n--- lean reader:\n%s\n--- tree reader:\n%s\n", lean.c_str(),
                 tree.c_str());
    std::abort();
  }
  return 0;
}
