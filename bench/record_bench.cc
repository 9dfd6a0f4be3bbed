// The download record at the size of a large library: rows with the service's
// 36-character record names, one transaction per asset as the walk writes
// them. Reports the file's size per version file (and per 1,000) once the
// record is closed, and the time of a lookup by path, at random and in the
// order of a walk; then the question a pass with nothing to do asks of every
// file it finds present (is it this asset's, as recorded?), answered from
// memory, and the one read of every row that the first such question costs;
// and the look at each present file, by its path or through its held folder;
// and every row replaced at once, as --record-existing after a restore does.
//
//   build-bench/bench/record_bench --benchmark_filter='/100000'

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/record/download_record.h"
#include "client/log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zelnor::DownloadRecord;
using zelnor::RecordedFile;

std::string uuid(std::mt19937_64& random) {
  const auto a = random();
  const auto b = random();
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

// A library of `files` version files: four in five assets are a photo alone,
// the rest a live photo with its video.
std::vector<RecordedFile> library(long long files) {
  std::mt19937_64 random(7);
  std::vector<RecordedFile> rows;
  rows.reserve(static_cast<std::size_t>(files));
  for (long long i = 0; static_cast<long long>(rows.size()) < files; ++i) {
    const std::string asset = uuid(random);
    const std::string master = uuid(random);
    const std::string folder = fmt::format("{}/{:02}/{:02}", 2010 + i % 15, 1 + i % 12, 1 + i % 28);
    const std::string name = fmt::format("IMG_{:04}", i % 10000);
    const std::int64_t mtime = 1'700'000'000'000'000'000LL + static_cast<std::int64_t>(random() % 1'000'000'000'000);
    rows.push_back({"PrimarySync", asset, master, "original", fmt::format("A{:027X}", random() >> 8),
                    folder + "/" + name + ".HEIC", {static_cast<std::int64_t>(2'000'000 + random() % 4'000'000),
                    mtime, 1'000'000 + static_cast<std::uint64_t>(i), 2049}, 1'765'000'000, std::string(32, 'h')});
    if (i % 5 == 4 && static_cast<long long>(rows.size()) < files) {
      rows.push_back({"PrimarySync", asset, master, "live_original", fmt::format("A{:027X}", random() >> 8),
                      folder + "/" + name + "_HEVC.MOV", {static_cast<std::int64_t>(3'000'000 + random() % 4'000'000),
                      mtime, 2'000'000 + static_cast<std::uint64_t>(i), 2049}, 1'765'000'000, std::string(32, 'h')});
    }
  }
  return rows;
}

// Writes the rows asset by asset, as a walk that downloads them does.
void fill(DownloadRecord& record, const std::vector<RecordedFile>& rows) {
  std::size_t start = 0;
  while (start < rows.size()) {
    std::size_t end = start + 1;
    while (end < rows.size() && rows[end].asset == rows[start].asset) ++end;
    record.put(std::span(rows).subspan(start, end - start));
    start = end;
  }
}

void BM_RecordSize(benchmark::State& state) {
  const auto rows = library(state.range(0));
  double bytes = 0;
  for (auto _ : state) {
    zelnor::testing::TempDir dir;
    const fs::path path = dir.path() / "bench.downloads.db";
    {
      DownloadRecord record(zelnor::Logger::get("zelnor.bench"), path);
      fill(record, rows);
    }
    bytes = static_cast<double>(fs::file_size(path));
  }
  state.counters["bytes_per_file"] = bytes / static_cast<double>(rows.size());
  state.counters["KiB_per_1000_files"] = bytes / static_cast<double>(rows.size()) * 1000 / 1024;
}
BENCHMARK(BM_RecordSize)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LookupByPath(benchmark::State& state) {
  const auto rows = library(state.range(0));
  zelnor::testing::TempDir dir;
  DownloadRecord record(zelnor::Logger::get("zelnor.bench"), dir.path() / "bench.downloads.db");
  fill(record, rows);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.files_at(rows[next].path));
    next = (next + 7919) % rows.size();
  }
}
BENCHMARK(BM_LookupByPath)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A pass walks the library newest first, so it asks for the paths of one
// date folder after another.
void BM_LookupInWalkOrder(benchmark::State& state) {
  const auto rows = library(state.range(0));
  zelnor::testing::TempDir dir;
  DownloadRecord record(zelnor::Logger::get("zelnor.bench"), dir.path() / "bench.downloads.db");
  fill(record, rows);
  std::vector<std::string> paths;
  for (const RecordedFile& row : rows) paths.push_back(row.path);
  std::sort(paths.rbegin(), paths.rend());
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.files_at(paths[next]));
    next = (next + 1) % paths.size();
  }
}
BENCHMARK(BM_LookupInWalkOrder)->Arg(100000)->Unit(benchmark::kMicrosecond);

// What a pass asks of each present file, in the order of a walk; the first
// call's read of every row is spread over the iterations.
void BM_HoldsInWalkOrder(benchmark::State& state) {
  auto rows = library(state.range(0));
  zelnor::testing::TempDir dir;
  DownloadRecord record(zelnor::Logger::get("zelnor.bench"), dir.path() / "bench.downloads.db");
  fill(record, rows);
  std::sort(rows.begin(), rows.end(),
            [](const RecordedFile& a, const RecordedFile& b) { return a.path > b.path; });
  std::size_t next = 0;
  for (auto _ : state) {
    const RecordedFile& row = rows[next];
    benchmark::DoNotOptimize(record.holds(row.zone, row.asset, row.path, row.stamp));
    next = (next + 1) % rows.size();
  }
}
BENCHMARK(BM_HoldsInWalkOrder)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The first question of a pass: every row read once into memory.
void BM_FirstHolds(benchmark::State& state) {
  const auto rows = library(state.range(0));
  zelnor::testing::TempDir dir;
  const fs::path path = dir.path() / "bench.downloads.db";
  {
    DownloadRecord record(zelnor::Logger::get("zelnor.bench"), path);
    fill(record, rows);
  }
  for (auto _ : state) {
    state.PauseTiming();
    {
      DownloadRecord record(zelnor::Logger::get("zelnor.bench"), path);
      state.ResumeTiming();
      benchmark::DoNotOptimize(record.holds(rows[0].zone, rows[0].asset, rows[0].path, rows[0].stamp));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstHolds)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Every row replaced in one write once the pass has asked its first question
// (--record-existing after a restore): the in-memory fingerprints follow each
// row. The time per row should barely grow with the record (O(n log n) in all).
void BM_ReplaceEveryRow(benchmark::State& state) {
  auto rows = library(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    zelnor::testing::TempDir dir;
    DownloadRecord record(zelnor::Logger::get("zelnor.bench"), dir.path() / "bench.downloads.db");
    record.put(rows);
    benchmark::DoNotOptimize(record.holds(rows[0].zone, rows[0].asset, rows[0].path, rows[0].stamp));
    for (RecordedFile& row : rows) ++row.stamp.mtime_ns;
    state.ResumeTiming();
    record.put(rows);
  }
  state.counters["us_per_row"] = benchmark::Counter(
      static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReplaceEveryRow)->Arg(20000)->Arg(100000)->Iterations(2)->Unit(benchmark::kMillisecond);

// The look at each file a pass finds present, in walk order through date
// folders of 40 files each, seven path components deep as in
// /tmp/x/photos/2024/05/31/IMG_0001.HEIC: by its path (0) or through the
// held folder (1).
void BM_StampInWalkOrder(benchmark::State& state) {
  zelnor::testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) {
    const fs::path folder = dir.path() / "photos" / fmt::format("{}/{:02}/{:02}", 2010 + i / 40 / 336,
                                                                1 + i / 40 / 28 % 12, 1 + i / 40 % 28);
    if (i % 40 == 0) fs::create_directories(folder);
    paths.push_back((folder / fmt::format("IMG_{:04}.HEIC", i % 10000)).string());
    std::ofstream(paths.back()).put('x');
  }
  zelnor::FolderStamper stamper;
  std::size_t next = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(zelnor::stamp_file(paths[next]));
    } else {
      benchmark::DoNotOptimize(stamper.stamp(paths[next]));
    }
    next = (next + 1) % paths.size();
  }
}
BENCHMARK(BM_StampInWalkOrder)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
