// The reader that decides whether an existing sidecar was written by this
// program (and may be replaced) or by another one (and is kept). The input
// is the sidecar already on disk; the run is dry, so nothing is written.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/metadata/xmp_sidecar.h"
#include "client/log.h"
#include "fuzz/fuzz_env.h"
#include "support/temp_dir.h"

namespace {

zelnor::testing::TempDir* folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelnor::fuzz::quiet_in_memory_process();
  folder = new zelnor::testing::TempDir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto photo = folder->path() / "IMG_0001.JPG";
  {
    std::ofstream sidecar(folder->path() / "IMG_0001.JPG.xmp", std::ios::binary | std::ios::trunc);
    sidecar.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static const nlohmann::ordered_json record = {
      {"fields", {{"assetDate", {{"value", 1700000000000}}}, {"isFavorite", {{"value", 1}}}}}};
  zelnor::generate_xmp_file(zelnor::Logger::get("fuzz"), photo, record, /*dry_run=*/true);
  return 0;
}
