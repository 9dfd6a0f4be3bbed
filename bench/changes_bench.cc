// What the change calls cost against a synthetic library of 100,000 assets
// whose every listing and change request waits 200 ms: the requests to the
// photos database and the wall time of signing in, the indexing check, asking
// the database what changed and, when something did, reading the zone's
// changes and pairing its assets (masters looked up). Reports the requests
// beside those a full walk of the library needs (one per 100 assets).
//
//   build-bench/bench/changes_bench
//   build-bench/bench/changes_bench --benchmark_filter='/1000$'

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/changes.h"
#include "client/photos.h"
#include "client/service.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using zelnor::TrelvaneService;
using zelnor::testing::StandinProcess;
using zelnor::testing::TempDir;

constexpr std::size_t LIBRARY = 100'000;
constexpr int LATENCY_MS = 200;

std::string synthetic_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "syn%08zx", index);
  return name;
}

// `changes` assets changed in as many ways as the stand-in offers, spread
// over the library.
void make_changes(StandinProcess& standin, std::size_t changes) {
  const char* ops[] = {"hide", "favorite", "delete", "edit", "purge"};
  json batch = json::array();
  for (std::size_t i = 0; i < changes; ++i) {
    batch.push_back({{"op", ops[i % 5]}, {"assets", {synthetic_name(i * (LIBRARY / changes))}}});
  }
  standin.change_assets(batch);
}

void BM_DeltaAfterChanges(benchmark::State& state) {
  const auto changes = static_cast<std::size_t>(state.range(0));
  json scenario = {{"accounts",
                    {{{"apple_id", "synthetic@example.com"},
                      {"password", "synthetic-password"},
                      {"libraries", {{{"synthetic", LIBRARY}}}}}}},
                   {"faults", {{{"kind", "pace"}, {"traffic", "listing"}, {"delay_ms", LATENCY_MS}}}}};
  StandinProcess standin = StandinProcess::with_scenario(scenario);
  ::setenv("ZELNOR_SERVICE_ORIGIN", standin.origin().c_str(), 1);
  TempDir cookies;
  const json history = standin.history()[0];
  const std::string zone_token = history["token"];
  const std::string database_token = history["database_token"];
  make_changes(standin, changes);

  double seconds = 0;
  std::size_t records = 0;
  std::size_t assets = 0;
  for (auto _ : state) {
    standin.clear_requests();
    const auto start = std::chrono::steady_clock::now();
    TrelvaneService service("com", "synthetic@example.com",
                            [] { return std::optional<std::string>("synthetic-password"); },
                            TrelvaneService::ResponseObserver{}, cookies.path().string());
    zelnor::PhotosService& photos = service.photos();
    const zelnor::DatabaseChanges database = zelnor::changes_database(photos, database_token);
    if (database.lists("PrimarySync")) {
      std::vector<zelnor::ChangedRecord> changed;
      std::optional<std::string> token = zone_token;
      for (bool more = true; more;) {
        zelnor::ZoneChanges page = zelnor::changes_zone(photos, token);
        changed.insert(changed.end(), page.records.begin(), page.records.end());
        token = page.sync_token;
        more = page.more_coming;
      }
      records = changed.size();
      assets = zelnor::pair_assets(photos, changed).assets.size();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["database_requests"] = static_cast<double>(standin.requests_to("/database/").size());
  state.counters["changes_requests"] = static_cast<double>(standin.requests_to("/changes/").size());
  state.counters["lookup_requests"] = static_cast<double>(standin.requests_to("/records/lookup").size());
  state.counters["walk_page_requests"] = static_cast<double>(LIBRARY / 100 + 1);
  state.counters["records"] = static_cast<double>(records);
  state.counters["assets"] = static_cast<double>(assets);
  state.counters["wall_s"] = seconds;
  ::unsetenv("ZELNOR_SERVICE_ORIGIN");
}

BENCHMARK(BM_DeltaAfterChanges)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
