#include "standin/faults.h"

#include <map>
#include <set>
#include <stdexcept>

#include "standin/flaky_link.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

const std::map<std::string, Fault::Kind>& kinds() {
  static const std::map<std::string, Fault::Kind> table = {{"status", Fault::Kind::STATUS},
                                                           {"slow", Fault::Kind::SLOW},
                                                           {"break", Fault::Kind::BREAK},
                                                           {"drop", Fault::Kind::DROP},
                                                           {"indexing", Fault::Kind::INDEXING},
                                                           {"pace", Fault::Kind::PACE},
                                                           {"change", Fault::Kind::CHANGE}};
  return table;
}

// Ready-made error answers as the services give them.
void apply_preset(Fault& fault, const std::string& preset, const json& spec) {
  // A preset fills in kind, status and body only; the keys parse_fault reads afterwards can still
  // replace them.
  fault.kind = Fault::Kind::STATUS;
  if (preset == "access_denied") {
    fault.status = 403;
    fault.body = {{"uuid", "standin-fault"}, {"errorCode", "ACCESS_DENIED"},
                  {"errorMessage", "Access denied"}};
  } else if (preset == "zone_not_found") {
    fault.status = 404;
    fault.body = {{"uuid", "standin-fault"}, {"serverErrorCode", "ZONE_NOT_FOUND"},
                  {"reason", "Zone does not exist"}};
  } else if (preset == "service_error") {
    fault.status = 400;
    // Both texts must be JSON strings when given; a number as "code" raises a type error that
    // parse_fault reports as a bad fault.
    fault.body = {{"hasError", true},
                  {"service_errors", json::array({json{{"code", spec.value("code", "-1")},
                                                       {"message", spec.value("message", "Service error")}}})}};
  } else if (preset == "try_again_later") {
    // A records/modify answer whose one result the service could not apply
    // because another change held the zone's lock.
    fault.status = 200;
    // The HTTP status is a success, so a client notices the failure only by reading the record's
    // own error code.
    fault.body = {{"records",
                   json::array({json{{"recordName", spec.value("record", "")},
                                     {"serverErrorCode", "TRY_AGAIN_LATER"},
                                     {"reason", "Sync zone CAS Op-Lock failed for zone PrimarySync"}}})}};
  } else if (preset == "invalid_global_session") {
    fault.status = 401;
    fault.body = {{"success", false}, {"error", "Invalid global session"}};
  } else {
    throw std::invalid_argument("unknown fault preset '" + preset + "'");
  }
}

}  // namespace

json Fault::to_json() const {
  std::string kind_name;
  for (const auto& [name, value] : kinds()) {
    if (value == kind) kind_name = name;
  }
  return {{"id", id},       {"kind", kind_name}, {"method", method}, {"path", path},
          {"body_contains", body_contains},      {"traffic", traffic},  {"skip", skip},     {"times", times},
          {"fired", fired}, {"status", status},  {"body", body},     {"after_bytes", after_bytes},
          {"delay_ms", delay_ms}, {"state", state}, {"chunked", chunked}, {"rate", rate}, {"headers", headers},
          {"changes", changes}};
}

Fault parse_fault(const json& spec) {
  if (!spec.is_object()) throw std::invalid_argument("a fault is a JSON object");
  Fault fault;
  try {
    if (spec.contains("preset")) apply_preset(fault, spec["preset"].get<std::string>(), spec);
    if (spec.contains("kind")) {
      auto it = kinds().find(spec["kind"].get<std::string>());
      if (it == kinds().end()) throw std::invalid_argument("unknown fault kind " + spec["kind"].dump());
      fault.kind = it->second;
    }
    fault.method = spec.value("method", "");
    fault.path = spec.value("path", "");
    fault.body_contains = spec.value("body_contains", "");
    fault.traffic = spec.value("traffic", "");
    if (fault.kind == Fault::Kind::INDEXING) {
      if (fault.body_contains.empty()) fault.body_contains = "CheckIndexingState";
      if (fault.path.empty()) fault.path = "/records/query";
    }
    fault.skip = spec.value("skip", 0);
    fault.times = spec.value("times", 1);
    fault.status = spec.value("status", fault.status);
    if (spec.contains("body")) fault.body = spec["body"];
    fault.content_type = spec.value("content_type", "");
    if (spec.contains("headers")) {
      for (const auto& [name, value] : spec["headers"].items()) fault.headers.emplace_back(name, value.get<std::string>());
    }
    fault.after_bytes = spec.value("after_bytes", std::uint64_t{0});
    fault.ignore_range = spec.value("ignore_range", false);
    fault.chunked = spec.value("chunked", false);
    fault.delay_ms = spec.value("delay_ms", fault.kind == Fault::Kind::SLOW ? 1000 : 0);
    fault.state = spec.value("state", fault.state);
    fault.rate = spec.value("rate", std::uint64_t{0});
    fault.changes = spec.value("changes", json::array());
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("bad fault: ") + e.what());
  }
  if (fault.skip < 0 || fault.times < 0) throw std::invalid_argument("skip and times must not be negative");
  static const std::set<std::string> traffics = {"",         "listing", "identity", "setup",         "zones",
                                                 "indexing", "albums",  "page",     "count",         "modify",
                                                 "lookup",   "changes_database",    "changes_zone",  "download",
                                                 "other"};
  if (!traffics.contains(fault.traffic)) throw std::invalid_argument("unknown traffic '" + fault.traffic + "'");
  return fault;
}

std::vector<int> FaultTable::add(const json& spec) {
  // All items are parsed before the lock is taken, so one bad item in a list throws and arms none
  // of them.
  std::vector<Fault> parsed;
  if (spec.is_array()) {
    for (const auto& item : spec) parsed.push_back(parse_fault(item));
  } else {
    parsed.push_back(parse_fault(spec));
  }
  std::lock_guard lock(mutex_);
  std::vector<int> ids;
  for (Fault& fault : parsed) {
    // Ids go on rising after clear, so an id is not given to a second fault.
    fault.id = next_id_++;
    ids.push_back(fault.id);
    faults_.push_back(std::move(fault));
  }
  return ids;
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

json FaultTable::list() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const Fault& fault : faults_) out.push_back(fault.to_json());
  return out;
}

namespace {

bool matches(const Fault& fault, const std::string& method, const std::string& path, const std::string& body) {
  if (!fault.traffic.empty()) {
    const std::string kind = request_kind(path, body);
    if (fault.traffic == "listing" ? !is_listing_kind(kind) : fault.traffic != kind) return false;
  }
  return (fault.method.empty() || fault.method == method) &&
         (fault.path.empty() || path.find(fault.path) != std::string::npos) &&
         (fault.body_contains.empty() || body.find(fault.body_contains) != std::string::npos);
}

}  // namespace

std::optional<Fault> FaultTable::take(const std::string& method, const std::string& path,
                                      const std::string& body) {
  std::lock_guard lock(mutex_);
  for (Fault& fault : faults_) {
    if (fault.kind == Fault::Kind::PACE) continue;
    if (fault.times > 0 && fault.fired >= fault.times) continue;
    if (!matches(fault, method, path, body)) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    ++fault.fired;
    return fault;
  }
  return std::nullopt;
}

std::optional<Fault> FaultTable::pace(const std::string& method, const std::string& path,
                                      const std::string& body) const {
  std::lock_guard lock(mutex_);
  for (const Fault& fault : faults_) {
    // skip and times play no part here, so a pace applies to every matching request until the
    // table is cleared.
    if (fault.kind == Fault::Kind::PACE && matches(fault, method, path, body)) return fault;
  }
  return std::nullopt;
}

}  // namespace zelnor::standin
