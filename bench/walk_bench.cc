// Walks a synthetic library served by the stand-in, newest first, page by page,
// reading of each asset what an incremental pass reads (id, name, date,
// versions). Reports assets per second, this process's CPU time per asset
// (the stand-in's not included) and its peak resident memory: the walk holds
// one page at a time, so the peak must not grow with the library.
//
//   build-bench/bench/walk_bench --benchmark_filter='/10000'
//   build-bench/bench/walk_bench --benchmark_filter='/100000'
// (one size per process gives each its own peak).

#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "client/photos.h"
#include "client/service.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

using zelnor::TrelvaneService;
using zelnor::testing::StandinProcess;
using zelnor::testing::TempDir;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_WalkSyntheticLibrary(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  StandinProcess standin = StandinProcess::with_synthetic(count);
  ::setenv("ZELNOR_SERVICE_ORIGIN", standin.origin().c_str(), 1);
  TempDir cookies;
  TrelvaneService service("com", "synthetic@example.com",
                          [] { return std::optional<std::string>("synthetic-password"); },
                          TrelvaneService::ResponseObserver{}, cookies.path().string());
  zelnor::PhotosService& photos = service.photos();
  const double rss_before = peak_rss_mib();
  const double cpu_before = cpu_seconds();

  int64_t walked = 0;
  for (auto _ : state) {
    zelnor::PhotoAlbum album = photos.all();
    for (const auto& asset : album.photos()) {
      benchmark::DoNotOptimize(asset.id().size());
      benchmark::DoNotOptimize(asset.filename().size());
      benchmark::DoNotOptimize(asset.asset_date());
      benchmark::DoNotOptimize(asset.versions().size());
      ++walked;
    }
  }
  if (walked != static_cast<int64_t>(count) * state.iterations()) {
    state.SkipWithError("the walk did not see every asset");
  }
  state.counters["assets_per_second"] =
      benchmark::Counter(static_cast<double>(walked), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_asset"] =
      walked == 0 ? 0.0 : (cpu_seconds() - cpu_before) * 1e6 / static_cast<double>(walked);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
  ::unsetenv("ZELNOR_SERVICE_ORIGIN");
}

BENCHMARK(BM_WalkSyntheticLibrary)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
