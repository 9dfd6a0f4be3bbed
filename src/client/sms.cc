/*
 * Builds the requests that list trusted phones, ask for an SMS code and check it, and reads the
 * phone list out of the page that answers the first one. The builders only assemble data: they
 * start from the same base headers and return a Request for the caller to send. The way back goes
 * from the status check to an HTML tree, from there to the JSON inside a script element, and ends
 * in TrustedDevice values whose ids fit the two later requests. No state is kept between calls, so
 * domain and session identifiers come in through the context.
 */
#include "client/sms.h"

#include <gumbo.h>

#include "client/service.h"

namespace zelnor {
namespace {

// Any domain but "cn" talks to the "com" hosts.
ServiceOrigins origins(std::string_view domain) {
  return *service_origins(domain == "cn" ? "cn" : "com");
}

void append(HeaderList& to, const HeaderList& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The list keeps this order, constant headers first and session headers last, and callers append
// their own after it. With only `scnt` set in the session it holds 4 + 1 + 1 = 6 entries.
HeaderList base_headers(const TrustedPhoneContextProvider& context) {
  HeaderList headers = _oauth_const_headers();
  append(headers, _oauth_redirect_header(context.domain));
  append(headers, _oauth_headers(context.oauth_session));
  return headers;
}

nlohmann::ordered_json phone_number(long long device_id) {
  nlohmann::ordered_json phone = nlohmann::ordered_json::object();
  phone["id"] = device_id;
  return phone;
}

// The script elements of the page in document order; gumbo has already
// lower-cased tag and attribute names as an HTML tokenizer does.
void collect_boot_args(const GumboNode* node, nlohmann::json& page_data) {
  // Template nodes keep their data in the same `v.element` member as elements, so both can be read
  // below. Text and comment nodes end the recursion here.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& element = node->v.element;
  if (element.tag == GUMBO_TAG_SCRIPT) {
    // Both attributes must be present and match exactly: a script whose class is "boot_args extra"
    // is passed over.
    const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
    const GumboAttribute* klass = gumbo_get_attribute(&element.attributes, "class");
    if (type != nullptr && klass != nullptr &&
        std::string_view(type->value) == "application/json" &&
        std::string_view(klass->value) == "boot_args") {
      // The pieces are joined before parsing, because JSON text cut at a node border would not
      // parse on its own.
      std::string text;
      for (unsigned i = 0; i < element.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA ||
            child->type == GUMBO_NODE_WHITESPACE) {
          text += child->v.text.text;
        }
      }
      if (!text.empty()) {
        // A section that is not JSON leaves what an earlier one gave.
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        // With `false` as its last argument, parse reports bad input as a discarded value and does
        // not throw. A valid section replaces the earlier one as a whole, without merging: valid,
        // broken, valid yields the third, while valid, broken yields the first.
        if (!parsed.is_discarded()) page_data = std::move(parsed);
      }
    }
    return;
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    collect_boot_args(static_cast<const GumboNode*>(element.children.data[i]), page_data);
  }
}

// Lets lookups be chained without checks in between: a missing key or a non-object gives the
// shared empty object, on which the next lookup again finds nothing. The result otherwise refers
// into `value`, which must outlive it. A key that is present but holds null is returned as null.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!value.is_object()) return empty;
  auto it = value.find(key);
  return it == value.end() ? empty : *it;
}

// The pointer refers into `holder`. Null means that there is no array at all, whereas an array
// without entries is returned as it is, so the caller has to check for both.
const nlohmann::json* phone_list(const nlohmann::json& holder) {
  const nlohmann::json& verification = member(holder, "phoneNumberVerification");
  if (!verification.is_object()) return nullptr;
  auto it = verification.find("trustedPhoneNumbers");
  if (it == verification.end() || !it->is_array()) return nullptr;
  return &*it;
}

std::string unmask(std::string number) {
  static constexpr std::string_view BULLET = "\u2022";
  // In UTF-8 the bullet takes three bytes and the star one, so each replacement shortens the
  // string by two. The search goes on at `at + 1`, just behind the new star: three bullets and
  // "12" shrink from 11 bytes to 5.
  for (auto at = number.find(BULLET); at != std::string::npos; at = number.find(BULLET, at + 1)) {
    number.replace(at, BULLET.size(), "*");
  }
  return number;
}

// Accepts JSON integers only; 3 passes, while 3.0 and "3" give nullopt and make the caller skip
// the entry.
std::optional<long long> device_id(const nlohmann::json& id) {
  if (id.is_number_integer()) return id.get<long long>();
  return std::nullopt;
}

}  // namespace

std::string _auth_url(std::string_view domain) {
  return origins(domain).auth_root + "/appleauth/auth";
}

HeaderList _oauth_const_headers() {
  const std::string key(OAUTH_WIDGET_KEY);
  return {
      {"X-Apple-OAuth-Client-Id", key},
      {"X-Apple-OAuth-Client-Type", "firstPartyAuth"},
      {"X-Apple-OAuth-Require-Grant-Code", "true"},
      {"X-Apple-Widget-Key", key},
  };
}

HeaderList _oauth_redirect_header(std::string_view domain) {
  return {{"X-Apple-OAuth-Redirect-URI", origins(domain).home}};
}

HeaderList _oauth_headers(const AuthenticatedSession& auth_session) {
  HeaderList headers;
  // Only an absent value is left out; one that is set but empty still produces a header.
  if (auth_session.client_id) headers.emplace_back("X-Apple-OAuth-State", *auth_session.client_id);
  if (auth_session.scnt) headers.emplace_back("scnt", *auth_session.scnt);
  if (auth_session.session_id)
    headers.emplace_back("X-Apple-ID-Session-Id", *auth_session.session_id);
  return headers;
}

Request build_trusted_phone_numbers_request(const TrustedPhoneContextProvider& context) {
  return Request{"GET", _auth_url(context.domain), base_headers(context), std::nullopt,
                 std::nullopt};
}

Request build_send_sms_code_request(const TrustedPhoneContextProvider& context,
                                    long long device_id) {
  HeaderList headers = base_headers(context);
  headers.emplace_back("Content-type", "application/json; charset=utf-8");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["phoneNumber"] = phone_number(device_id);
  body["mode"] = "sms";
  return Request{"PUT", _auth_url(context.domain) + "/verify/phone", std::move(headers),
                 std::nullopt, std::move(body)};
}

Request build_verify_sms_code_request(const TrustedPhoneContextProvider& context,
                                      long long device_id, const std::string& code) {
  HeaderList headers = base_headers(context);
  headers.emplace_back("Content-type", "application/json; charset=utf-8");
  headers.emplace_back("Accept", "application/json; charset=utf-8");
  nlohmann::ordered_json security_code = nlohmann::ordered_json::object();
  // The code stays a JSON string, so leading zeros survive: "012345" as a number would lose its
  // first digit.
  security_code["code"] = code;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["phoneNumber"] = phone_number(device_id);
  body["securityCode"] = std::move(security_code);
  body["mode"] = "sms";
  return Request{"POST", _auth_url(context.domain) + "/verify/phone/securitycode",
                 std::move(headers), std::nullopt, std::move(body)};
}

std::vector<TrustedDevice> parse_trusted_phone_numbers_payload(std::string_view text) {
  nlohmann::json page_data = nlohmann::json::object();
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
  collect_boot_args(output->root, page_data);
  // The tree can go before the lookups below, since page_data owns its parsed values and holds no
  // pointers into gumbo's memory.
  gumbo_destroy_output(&kGumboDefaultOptions, output);

  const nlohmann::json& two_sv = member(member(page_data, "direct"), "twoSV");
  const nlohmann::json* numbers = phone_list(two_sv);
  // The list directly under twoSV wins if it has entries; otherwise the one under
  // bridgeInitiateData is tried. That second try may turn an empty list into a null pointer, and
  // both end in an empty result.
  if (numbers == nullptr || numbers->empty())
    numbers = phone_list(member(two_sv, "bridgeInitiateData"));
  if (numbers == nullptr) return {};

  std::vector<TrustedDevice> devices;
  for (const nlohmann::json& element : *numbers) {
    // An unusable entry is skipped on its own and does not spoil the rest: of two entries with the
    // ids 1 and "2", the first is still returned.
    if (!element.is_object()) continue;
    auto id = element.find("id");
    auto number = element.find("obfuscatedNumber");
    if (id == element.end() || number == element.end() || !number->is_string()) continue;
    std::optional<long long> value = device_id(*id);
    if (!value) continue;
    devices.push_back(TrustedDevice{*value, unmask(number->get<std::string>())});
  }
  return devices;
}

std::vector<TrustedDevice> parse_trusted_phone_numbers_response(int status, std::string_view body) {
  if (status != 200 && status != 204) return {};
  return parse_trusted_phone_numbers_payload(body);
}

}  // namespace zelnor
