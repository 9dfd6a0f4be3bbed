#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelnor::standin {

/// How a flaky link treats requests (README: "Flaky link"). Shares are
/// fractions of the requests of their kind, drawn from `seed`.
struct FlakySettings {
  std::uint64_t seed = 1;
  double cut = 0;              // downloads whose body is cut mid-file
  double reset = 0;            // of those cuts, the share ended by a TCP reset
  double refuse = 0;           // downloads refused with `refuse_status`
  int refuse_status = 503;
  std::optional<int> retry_after = 1;  // seconds; nothing: no Retry-After header
  bool retry_after_date = false;       // send Retry-After as an HTTP date
  double listing_cut = 0;      // the same for the photos database's queries
  double listing_refuse = 0;
  bool refuse_all = false;     // every download refused
  std::set<std::string> break_files;  // file names (or CPLMaster names) whose every download is cut

  [[nodiscard]] nlohmann::json to_json() const;
};

/// Parses settings; missing keys keep their defaults. Throws std::invalid_argument.
FlakySettings parse_flaky_settings(const nlohmann::json& spec);

/// What the link does to one request.
struct FlakyDecision {
  enum class Action { PASS, REFUSE, CUT };
  Action action = Action::PASS;
  double cut_at = 0;   // CUT: the share of the answer's body that gets through, in (0, 1)
  bool reset = false;  // CUT: end with a reset rather than an orderly close
};

/// Which requests the link may touch.
enum class LinkTraffic { DOWNLOAD, LISTING, OTHER };

/// The flaky link and its decisions. The n-th request with the same method,
/// path and body gets the same decision for the same seed, whatever the order
/// in which parallel connections arrive, so a run replays exactly.
/// Thread-safe.
class FlakyLink {
 public:
  void configure(FlakySettings settings);
  [[nodiscard]] FlakySettings settings() const;
  /// Whether any file is named to break, so that decide() needs download names.
  [[nodiscard]] bool breaks_files() const;
  /// `key` names the request (method, path and body); `names` are a
  /// download's file name and CPLMaster record name, matched by break_files.
  FlakyDecision decide(LinkTraffic traffic, const std::string& key, const std::vector<std::string>& names);

 private:
  mutable std::mutex mutex_;
  FlakySettings settings_;
  std::map<std::string, std::uint64_t> attempts_;
};

/// Requests answered, by kind, and what the link and the faults did to them.
/// Thread-safe.
class RequestCounts {
 public:
  /// `resume`: a download whose Range starts past the first byte.
  void count(const std::string& kind, bool resume);
  void count_action(const FlakyDecision& decision);
  void count_fault();
  void clear();
  [[nodiscard]] nlohmann::json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> kinds_;
  std::uint64_t total_ = 0;
  std::uint64_t resumes_ = 0;
  std::uint64_t cut_ = 0;
  std::uint64_t reset_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t faults_ = 0;
};

/// The kind of a request for the counts: identity, setup, zones, indexing,
/// albums, page, count, modify, lookup, changes_database, changes_zone,
/// download or other.
std::string request_kind(const std::string& path, const std::string& body);
/// Whether a kind is one of the photos database's listing requests: the
/// indexing check, albums, pages, counts, lookups and both change requests.
bool is_listing_kind(const std::string& kind);

/// An HTTP date (IMF-fixdate) `seconds` from now.
std::string http_date_in(int seconds);

}  // namespace zelnor::standin
