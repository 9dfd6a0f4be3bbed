/*
 * Decides for each request whether a simulated link passes it, refuses it or cuts its answer
 * short, and keeps tallies of the results. Parsed settings go in through configure(), which also
 * restarts the attempt numbers. decide() then hashes seed, request key and attempt number instead
 * of advancing a random generator, so the only state it changes is the attempt count per key. The
 * helpers at the end sort requests into kinds by path and body and write HTTP dates.
 */
#include "standin/flaky_link.h"

#include <ctime>
#include <stdexcept>

namespace zelnor::standin {
namespace {

using nlohmann::json;

// A fixed 64-bit hash, because std::hash may give other values under another standard library and
// the replay would then differ. Reading the bytes as unsigned keeps non-ASCII text from being
// sign-extended.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A uniform draw in [0, 1) from the seed, the request and a stream number.
double draw(std::uint64_t seed, std::uint64_t request, std::uint64_t stream) {
  // The shift keeps the top 53 bits, as many as a double holds exactly, and the factor scales them
  // by 2^-53. The largest result is just below 1, so a share of 1 is hit by every draw and a share
  // of 0 by none.
  return static_cast<double>(mix(mix(seed ^ request) + stream) >> 11) * 0x1.0p-53;
}

double share(const json& spec, const char* key, double fallback) {
  double value = spec.value(key, fallback);
  if (value < 0 || value > 1) throw std::invalid_argument(std::string(key) + " is a share from 0 to 1");
  return value;
}

}  // namespace

json FlakySettings::to_json() const {
  return {{"seed", seed},
          {"cut", cut},
          {"reset", reset},
          {"refuse", refuse},
          {"refuse_status", refuse_status},
          {"retry_after", retry_after ? json(*retry_after) : json()},
          {"retry_after_date", retry_after_date},
          {"listing_cut", listing_cut},
          {"listing_refuse", listing_refuse},
          {"refuse_all", refuse_all},
          {"break_files", break_files}};
}

FlakySettings parse_flaky_settings(const json& spec) {
  if (!spec.is_object()) throw std::invalid_argument("flaky link settings are a JSON object");
  FlakySettings s;
  try {
    s.seed = spec.value("seed", s.seed);
    s.cut = share(spec, "cut", 0);
    s.reset = share(spec, "reset", 0);
    s.refuse = share(spec, "refuse", 0);
    s.listing_cut = share(spec, "listing_cut", 0);
    s.listing_refuse = share(spec, "listing_refuse", 0);
    // decide() splits one draw between both outcomes, so the two shares must fit side by side in
    // [0, 1). This exception is no json::exception and passes the handler below unchanged.
    if (s.cut + s.refuse > 1 || s.listing_cut + s.listing_refuse > 1) {
      throw std::invalid_argument("cut and refuse shares add up to more than 1");
    }
    s.refuse_status = spec.value("refuse_status", s.refuse_status);
    if (spec.contains("retry_after")) {
      // An explicit null turns the header off, while a missing key leaves the default of one
      // second.
      s.retry_after = spec["retry_after"].is_null() ? std::nullopt : std::optional<int>(spec["retry_after"].get<int>());
    }
    s.retry_after_date = spec.value("retry_after_date", false);
    s.refuse_all = spec.value("refuse_all", false);
    for (const auto& name : spec.value("break_files", json::array())) s.break_files.insert(name.get<std::string>());
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("bad flaky link settings: ") + e.what());
  }
  return s;
}

void FlakyLink::configure(FlakySettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
  // A new setting starts a new replay.
  attempts_.clear();
}

FlakySettings FlakyLink::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

bool FlakyLink::breaks_files() const {
  std::lock_guard lock(mutex_);
  return !settings_.break_files.empty();
}

FlakyDecision FlakyLink::decide(LinkTraffic traffic, const std::string& key, const std::vector<std::string>& names) {
  if (traffic == LinkTraffic::OTHER) return {};
  std::lock_guard lock(mutex_);
  const bool download = traffic == LinkTraffic::DOWNLOAD;
  const double refuse = download ? settings_.refuse : settings_.listing_refuse;
  const double cut = download ? settings_.cut : settings_.listing_cut;
  const bool always_refuse = download && settings_.refuse_all;
  bool always_cut = false;
  for (const std::string& name : names) always_cut = always_cut || (download && settings_.break_files.contains(name));
  // Leaving before the map is touched means a request that nothing can affect uses up no attempt
  // number.
  if (refuse == 0 && cut == 0 && !always_refuse && !always_cut) return {};

  // A new key starts at attempt 0. Mixing the small number first spreads it over all 64 bits, so
  // repeated requests get unrelated draws.
  const std::uint64_t request = fnv1a(key) ^ mix(attempts_[key]++);
  FlakyDecision decision;
  const double u = draw(settings_.seed, request, 0);
  // One draw picks the outcome: with refuse 0.3 and cut 0.2, u = 0.1 refuses, 0.4 cuts and 0.6
  // passes. Refusal is tested first, so refuse_all wins over a file named in break_files.
  if (always_refuse || u < refuse) {
    decision.action = FlakyDecision::Action::REFUSE;
  } else if (always_cut || u < refuse + cut) {
    decision.action = FlakyDecision::Action::CUT;
    // The cut falls between 5% and 95% of the body, so a draw of 0.5 cuts in the middle. Streams 1
    // and 2 keep the place and the reset independent of the draw that chose the cut.
    decision.cut_at = 0.05 + 0.9 * draw(settings_.seed, request, 1);
    decision.reset = draw(settings_.seed, request, 2) < settings_.reset;
  }
  return decision;
}

void RequestCounts::count(const std::string& kind, bool resume) {
  std::lock_guard lock(mutex_);
  ++kinds_[kind];
  ++total_;
  if (resume) ++resumes_;
}

void RequestCounts::count_action(const FlakyDecision& decision) {
  std::lock_guard lock(mutex_);
  if (decision.action == FlakyDecision::Action::REFUSE) ++refused_;
  // The two counters don't overlap: a cut that ends in a reset is counted as a reset only.
  if (decision.action == FlakyDecision::Action::CUT) ++(decision.reset ? reset_ : cut_);
}

void RequestCounts::count_fault() {
  std::lock_guard lock(mutex_);
  ++faults_;
}

void RequestCounts::clear() {
  std::lock_guard lock(mutex_);
  kinds_.clear();
  total_ = resumes_ = cut_ = reset_ = refused_ = faults_ = 0;
}

json RequestCounts::to_json() const {
  std::lock_guard lock(mutex_);
  return {{"total", total_},
          {"kinds", kinds_},
          {"resumed_downloads", resumes_},
          {"flaky", {{"cut", cut_}, {"reset", reset_}, {"refused", refused_}}},
          {"faults_fired", faults_}};
}

std::string request_kind(const std::string& path, const std::string& body) {
  auto starts = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
  auto ends = [&](const std::string& suffix) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (starts("/content/")) return "download";
  if (starts("/appleauth/")) return "identity";
  if (starts("/setup/")) return "setup";
  if (starts("/database/")) {
    if (ends("/zones/list")) return "zones";
    if (ends("/records/modify")) return "modify";
    if (ends("/records/lookup")) return "lookup";
    if (ends("/changes/database")) return "changes_database";
    if (ends("/changes/zone")) return "changes_zone";
    if (ends("/internal/records/query/batch")) return "count";
    if (ends("/records/query")) {
      // These three queries share one path, so only the text of the body tells them apart.
      // Anything unrecognised counts as a page.
      if (body.find("CheckIndexingState") != std::string::npos) return "indexing";
      if (body.find("CPLAlbumByPositionLive") != std::string::npos) return "albums";
      return "page";
    }
  }
  return "other";
}

bool is_listing_kind(const std::string& kind) {
  return kind == "indexing" || kind == "albums" || kind == "page" || kind == "count" || kind == "lookup" ||
         kind == "changes_database" || kind == "changes_zone";
}

std::string http_date_in(int seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  std::tm tm{};
  // The reentrant form fills the local struct, so parallel calls don't overwrite each other's
  // time.
  gmtime_r(&when, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

}  // namespace zelnor::standin
