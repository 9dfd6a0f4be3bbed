// One cold walk of the whole library served by the stand-in at
// ZELNOR_SERVICE_ORIGIN: "today" takes the pages one at a time as
// PhotoAlbum::photos() does, a number N keeps N pages in flight. Prints one
// line: the walk's wall time in seconds (sign-in and the album's count not
// included), the assets handed out, the distinct ones among them, the
// album's count, and this process's peak resident memory in MiB. bench/cold_walk_client.sh runs it once per N.
//
//   cold_walk_bench today|N COOKIE_DIR [APPLE_ID PASSWORD]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "client/listing_walk.h"
#include "client/photos.h"
#include "client/service.h"

namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s today|N COOKIE_DIR [APPLE_ID PASSWORD]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string apple_id = argc > 3 ? argv[3] : "synthetic@example.com";
  const std::string password = argc > 4 ? argv[4] : "synthetic-password";
  try {
    zelnor::TrelvaneService service("com", apple_id, [&] { return std::optional<std::string>(password); },
                                    zelnor::TrelvaneService::ResponseObserver{}, argv[2]);
    zelnor::PhotoAlbum album = service.photos().all();
    const std::int64_t count = album.length();
    zelnor::DistinctIds seen;
    long long handed = 0;
    const auto start = std::chrono::steady_clock::now();
    if (mode == "today") {
      for (const auto& asset : album.photos()) {
        seen.add(asset.id());
        ++handed;
      }
    } else {
      zelnor::ListingPool pool(album.session(), std::stoul(mode));
      zelnor::ListingWalk walk(album, pool, {.count = count});
      while (auto asset = walk.next()) {
        seen.add(asset->id());
        ++handed;
      }
      if (walk.check().verdict != zelnor::ListingVerdict::COMPLETE) std::fprintf(stderr, "walk not complete\n");
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    std::printf("%.2f %lld %lld %lld %.1f\n", wall.count(), handed, static_cast<long long>(seen.count()),
                static_cast<long long>(count), peak_rss_mib());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cold walk failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
