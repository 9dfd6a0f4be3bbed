#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/library.h"
#include "standin/srp.h"

namespace zelnor::standin {

/// A scenario file that cannot be used; the message names the offending entry.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Verification { NONE, TWO_FACTOR, TWO_STEP };

/// One Apple ID and how the identity and setup services treat it.
struct Account {
  std::string apple_id;
  std::string password;
  std::string salt;  // bytes
  int iterations = 1000;
  PasswordProtocol protocol = PasswordProtocol::S2K;
  std::optional<int> signin_reply;  // forced status of /signin/complete
  Verification verification = Verification::NONE;
  std::vector<std::string> codes;
  nlohmann::json trusted_phones;   // [{id, obfuscatedNumber}] of the phone page
  nlohmann::json devices;          // two-step devices as /listDevices lists them
  std::string dsid;
  std::string country = "USA";
  std::string first_name;
  std::string last_name;
  int hsa_version = 0;
  bool qualifying_device = true;
  std::optional<std::string> domain_to_use;
  std::string password_key;  // derived once at load
  std::vector<std::size_t> zones;  // indexes into Scenario::zones
};

/// Everything a stand-in serves: accounts, their zones, and faults armed at start.
struct Scenario {
  std::vector<Account> accounts;
  std::vector<std::unique_ptr<Zone>> zones;
  std::shared_ptr<ChangeClock> clock = std::make_shared<ChangeClock>();  // shared by every zone
  nlohmann::json faults = nlohmann::json::array();
  nlohmann::json flaky_link;  // flaky link settings armed at start; null: none
};

/// Reads a scenario (format in tools/standin/README.md); relative content file
/// names are resolved against `base_dir`. Throws ScenarioError.
Scenario load_scenario(const nlohmann::json& document, const std::filesystem::path& base_dir);
/// Reads a scenario file. Throws ScenarioError.
Scenario load_scenario_file(const std::filesystem::path& path);
/// The bundled sample library (tools/standin/sample/scenario.json).
Scenario sample_scenario();
/// One account "synthetic@example.com" (password "synthetic-password") whose
/// primary library holds `count` computed assets.
Scenario synthetic_scenario(std::size_t count);

/// Milliseconds since the epoch of an ISO 8601 date-time ("2024-05-01T10:00:00Z",
/// offsets and fractions allowed), or nothing.
std::optional<std::int64_t> parse_iso_millis(const std::string& text);

}  // namespace zelnor::standin
