#pragma once

// Exchange records (HAR-style request/response maps) and the scrubbing rule
// lists that the service applies to them before handing them to its observer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/cookie_jar.h"
#include "client/session.h"
#include "functional/json_rules.h"

namespace zelnor {

/// Name to unquoted value of a Cookie header ("a=1; b=\"2\"").
nlohmann::ordered_json cookie_str_to_dict(std::string_view header_value);
/// (name, value) of a cookie; the value may be absent.
std::pair<std::string, std::optional<std::string>> cookie_to_pair(const Cookie& cookie);
/// Map of cookie names to values; later names win, absent values are left out.
nlohmann::ordered_json jar_to_pairs(const std::vector<Cookie>& cookies);
/// The request body parsed as JSON when it parses, else the text; null without body.
nlohmann::ordered_json request_body(const RequestInfo& request);
/// True while a streamed body is open and unread.
bool is_streaming_response(const Response& response);
/// Null while streamed; else the body parsed as JSON when it parses, else the text.
nlohmann::ordered_json response_body(const Response& response);

/// The exchange record: {"request": {...}, "response": {...}}. Never reads a
/// streamed body.
nlohmann::ordered_json response_to_har_entry(const Response& response);

/// The scrubbing rule lists, built once per service.
struct ScrubbingRules {
  Rules cookie_obfuscate_rules;
  Rules header_obfuscate_rules;
  Rules header_pass_rules;
  Rules header_drop_rules;
  Rules validate_response_body_obfuscate_rules;
  Rules validate_response_body_drop_rules;
  Rules auth_srp_init_body_obfuscate_rules;
  Rules auth_srp_init_body_drop_rules;
  Rules auth_srp_complete_body_obfuscate_rules;
  Rules auth_srp_complete_body_drop_rules;
  Rules auth_srp_repair_complete_body_obfuscate_rules;
  Rules auth_srp_repair_complete_body_drop_rules;
  Rules auth_token_body_obfuscate_rules;
  Rules auth_token_body_drop_rules;
  /// Masks the verification code in request bodies (two-step and two-factor).
  Rules verification_code_mask_rules;

  /// Cookie, header-obfuscate, header-pass and header-drop rules, in order,
  /// then the verification-code mask.
  [[nodiscard]] Rules generic_chain() const;
  [[nodiscard]] Rules validate_chain() const;
  [[nodiscard]] Rules account_login_chain() const;
  [[nodiscard]] Rules srp_init_chain() const;
  [[nodiscard]] Rules srp_complete_chain() const;
  [[nodiscard]] Rules repair_chain() const;
  /// What the debug trace masks: every obfuscate list above, plus any path
  /// naming a token, password or verification code. Drops nothing.
  [[nodiscard]] Rules trace_chain() const;
};

ScrubbingRules build_scrubbing_rules();

}  // namespace zelnor
