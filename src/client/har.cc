/*
 * Turns an HTTP exchange into a JSON record and assembles the rule lists that scrub such records.
 * response_to_har_entry takes cookies out of the header maps into maps of their own and stores
 * bodies as JSON where they parse. The rule patterns address the record by dotted paths such as
 * request.headers.Origin, so the key names used here and the patterns in build_scrubbing_rules
 * must change together. That function fills the lists, and the chain methods join selections of
 * them in a fixed order without altering them.
 */
#include "client/har.h"

#include "functional/ascii.h"

namespace zelnor {

namespace {

using functional::ascii_trim;

nlohmann::ordered_json parse_or_text(const std::string& text) {
  // The false argument turns exceptions off, so a failed parse yields a discarded value instead of
  // throwing. An empty body does not parse and stays an empty string, while a body of 123 becomes
  // a number.
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return text;
  return parsed;
}

// Header map of a message; a repeated name joins its values with ", ".
nlohmann::ordered_json header_map(const Headers& headers, std::string_view left_out) {
  auto object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : headers) {
    if (name == left_out) continue;
    auto it = object.find(name);
    // Values in this map are stored as strings only, so get<std::string>() cannot fail on a type
    // mismatch.
    if (it != object.end()) {
      *it = it->get<std::string>() + ", " + value;
    } else {
      object[name] = value;
    }
  }
  return object;
}

}  // namespace

// Cuts the header at each ";" and each piece at its first "=", so "a=b=c" gives the name a and the
// value "b=c". Pieces without "=" or with an empty name are skipped, and a repeated name keeps its
// last value.
nlohmann::ordered_json cookie_str_to_dict(std::string_view header_value) {
  auto cookies = nlohmann::ordered_json::object();
  std::size_t start = 0;
  // The bound includes size() because after a trailing ";" start equals the size. substr then
  // returns an empty piece, which has no "=" and is skipped.
  while (start <= header_value.size()) {
    std::size_t end = header_value.find(';', start);
    if (end == std::string_view::npos) end = header_value.size();
    const std::string_view pair = ascii_trim(header_value.substr(start, end - start));
    start = end + 1;
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      const std::string name(ascii_trim(pair.substr(0, eq)));
      std::string_view value = ascii_trim(pair.substr(eq + 1));
      // The size check keeps a value that is one lone quote from counting as both the opening and
      // the closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string unquoted;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
          // Drops a backslash and keeps the character after it, so "a\"b" in quotes becomes a"b.
          // The bound stops the skip from reaching the closing quote: a backslash directly before
          // that quote is kept as it is.
          if (value[i] == '\\' && i + 2 < value.size()) ++i;
          unquoted += value[i];
        }
        if (!name.empty()) cookies[name] = unquoted;
      } else if (!name.empty()) {
        cookies[name] = std::string(value);
      }
    }
    if (end == header_value.size()) break;
  }
  return cookies;
}

std::pair<std::string, std::optional<std::string>> cookie_to_pair(const Cookie& cookie) {
  return {cookie.name, cookie.value};
}

nlohmann::ordered_json jar_to_pairs(const std::vector<Cookie>& cookies) {
  auto pairs = nlohmann::ordered_json::object();
  for (const auto& cookie : cookies) {
    auto [name, value] = cookie_to_pair(cookie);
    if (value) pairs[name] = *value;
  }
  return pairs;
}

nlohmann::ordered_json request_body(const RequestInfo& request) {
  if (!request.body) return nullptr;
  // A body whose text is the JSON literal null also comes back as null, the same result as having
  // no body.
  return parse_or_text(*request.body);
}

bool is_streaming_response(const Response& response) { return response.is_streaming(); }

nlohmann::ordered_json response_body(const Response& response) {
  const std::string* content = response.loaded_content();
  if (content == nullptr) return nullptr;
  return parse_or_text(*content);
}

nlohmann::ordered_json response_to_har_entry(const Response& response) {
  const RequestInfo& sent = response.request();
  auto request_cookies = nlohmann::ordered_json::object();
  for (const auto& [name, value] : sent.headers) {
    // Several Cookie headers merge into one map, where a later header overrides the same name from
    // an earlier one.
    if (name == "Cookie") request_cookies.update(cookie_str_to_dict(value));
  }
  nlohmann::ordered_json request = {
      {"method", sent.method},
      {"url", sent.url},
      {"headers", header_map(sent.headers, "Cookie")},
      {"cookies", std::move(request_cookies)},
  };
  // The content key is left out for a null result, so a reader of the record must expect it to be
  // absent.
  if (auto content = request_body(sent); !content.is_null()) request["content"] = std::move(content);

  nlohmann::ordered_json reply = {
      {"status_code", response.status_code()},
      {"headers", header_map(response.headers(), "Set-Cookie")},
      {"cookies", jar_to_pairs(response.cookies())},
  };
  if (!is_streaming_response(response)) {
    if (auto content = response_body(response); !content.is_null()) reply["content"] = std::move(content);
  }
  // Both elements are pairs that begin with a string, which makes the JSON library build an object
  // and not an array. These two keys are the first path segments that the anchored rule patterns
  // expect.
  return {{"request", std::move(request)}, {"response", std::move(reply)}};
}

Rules ScrubbingRules::generic_chain() const {
  return join_rules({&cookie_obfuscate_rules, &header_obfuscate_rules, &header_pass_rules, &header_drop_rules,
                     &verification_code_mask_rules});
}

Rules ScrubbingRules::validate_chain() const {
  return join_rules({&cookie_obfuscate_rules, &header_obfuscate_rules, &header_pass_rules, &header_drop_rules,
                     &validate_response_body_obfuscate_rules, &validate_response_body_drop_rules});
}

// The token lists already contain the account patterns of validate_chain, because
// build_scrubbing_rules copies them in. That is why the validate lists are not joined again here.
Rules ScrubbingRules::account_login_chain() const {
  return join_rules({&cookie_obfuscate_rules, &header_obfuscate_rules, &header_pass_rules, &header_drop_rules,
                     &auth_token_body_obfuscate_rules, &auth_token_body_drop_rules});
}

Rules ScrubbingRules::srp_init_chain() const {
  return join_rules({&cookie_obfuscate_rules, &header_obfuscate_rules, &header_pass_rules, &header_drop_rules,
                     &auth_srp_init_body_obfuscate_rules, &auth_srp_init_body_drop_rules});
}

Rules ScrubbingRules::srp_complete_chain() const {
  return join_rules({&cookie_obfuscate_rules, &header_obfuscate_rules, &header_pass_rules, &header_drop_rules,
                     &auth_srp_complete_body_obfuscate_rules, &auth_srp_complete_body_drop_rules});
}

Rules ScrubbingRules::repair_chain() const {
  return join_rules({&cookie_obfuscate_rules, &header_obfuscate_rules, &header_pass_rules, &header_drop_rules,
                     &auth_srp_repair_complete_body_obfuscate_rules, &auth_srp_repair_complete_body_drop_rules});
}

Rules ScrubbingRules::trace_chain() const {
  // Built on the first call and then shared by all ScrubbingRules objects, since the list depends
  // on no member. Only the first pattern is tied to a full path; the others are bare words that
  // can occur at any depth.
  static const Rules secrets = obfuscate_rule({
      R"(^(request|response)\.headers\.(Cookie|Set-Cookie|Authorization)$)",
      "token",
      "password",
      "securityCode",
      "verificationCode",
  });
  return join_rules({&verification_code_mask_rules, &cookie_obfuscate_rules, &header_obfuscate_rules, &secrets,
                     &validate_response_body_obfuscate_rules, &auth_srp_init_body_obfuscate_rules,
                     &auth_srp_complete_body_obfuscate_rules, &auth_token_body_obfuscate_rules});
}

// The order of the assignments matters near the end: the token lists copy the validate lists, so
// those must be filled first or the copies would be empty.
ScrubbingRules build_scrubbing_rules() {
  ScrubbingRules rules;
  rules.cookie_obfuscate_rules = obfuscate_rule({"X_APPLE_.*", "DES.*", "acn01", "aasp"});
  rules.header_obfuscate_rules = obfuscate_rule({"X-APPLE-.*", "scnt"});
  rules.header_pass_rules = pass_rule({R"(^(request|response)\.headers\.(Origin|Referer|Content-Type|Location)$)"});
  rules.header_drop_rules = drop_rule({R"(^(request|response)\.headers\..+)"});
  // The "$" after appleId limits that pattern to the one field; without it, the pattern would also
  // fit the start of appleIdAlias and appleIdEntries. Patterns without "$", such as the one for
  // fullName, are prefixes and also fit longer paths.
  rules.validate_response_body_obfuscate_rules = obfuscate_rule({
      R"(^response\.content\.dsInfo\.appleId$)",
      R"(^response\.content\.dsInfo\.appleIdAlias$)",
      R"(^response\.content\.dsInfo\.iCloudAppleIdAlias$)",
      R"(^response\.content\.dsInfo\.appleIdEntries\.value$)",
      R"(^response\.content\.dsInfo\.fullName)",
      R"(^response\.content\.dsInfo\.firstName)",
      R"(^response\.content\.dsInfo\.lastName)",
      R"(^response\.content\.dsInfo\.dsid)",
      R"(^response\.content\.dsInfo\.notificationId)",
      R"(^response\.content\.dsInfo\.aDsID)",
      R"(^response\.content\.dsInfo\.primaryEmail)",
  });
  // The patterns for webservices and urls end in a dot, so they describe the entries below those
  // keys and not the keys themselves. The apps pattern has no such dot and fits the apps key too.
  rules.validate_response_body_drop_rules = drop_rule({
      R"(^response\.content\.webservices\.)",
      R"(^response\.content\.configBag\.urls\.)",
      R"(^response\.content\.apps.*)",
      R"(^response\.content\.dsInfo\.mailFlags)",
  });
  // The pattern for a is closed with "$" because an open one would also fit accountName.
  rules.auth_srp_init_body_obfuscate_rules = obfuscate_rule({
      R"(^request\.content\.accountName)",
      R"(^request\.content\.a$)",
      R"(^response\.content\.salt)",
      R"(^response\.content\.b)",
      R"(^response\.content\.c)",
  });
  rules.auth_srp_complete_body_obfuscate_rules = obfuscate_rule({
      R"(^request\.content\.accountName)",
      R"(^request\.content\.c)",
      R"(^request\.content\.m1)",
      R"(^request\.content\.m2)",
      R"(^request\.content\.trustTokens\.)",
  });
  rules.auth_token_body_obfuscate_rules = obfuscate_rule({
      R"(^request\.content\.dsWebAuthToken)",
      R"(^request\.content\.trustToken)",
  });
  rules.auth_token_body_obfuscate_rules.insert(rules.auth_token_body_obfuscate_rules.end(),
                                               rules.validate_response_body_obfuscate_rules.begin(),
                                               rules.validate_response_body_obfuscate_rules.end());
  rules.auth_token_body_drop_rules = rules.validate_response_body_drop_rules;
  // Covers two body shapes: a verificationCode at the top level, and a code nested inside a
  // securityCode object.
  rules.verification_code_mask_rules = mask_rule({
      R"(^request\.content\.verificationCode$)",
      R"(^request\.content\.securityCode\.code$)",
  });
  return rules;
}

}  // namespace zelnor
