#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelnor {

/// A trusted phone number as the identity service lists it, masked digits shown as "*".
struct TrustedDevice {
  long long id = 0;
  std::string obfuscated_number;

  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

/// Identifiers of the sign-in session that the SMS requests carry; absent ones are not sent.
struct AuthenticatedSession {
  std::optional<std::string> client_id;
  std::optional<std::string> scnt;
  std::optional<std::string> session_id;
};

/// What the SMS request builders need: the domain ("com" or "cn") and the session identifiers.
struct TrustedPhoneContextProvider {
  std::string domain;
  AuthenticatedSession oauth_session;
};

/// Header names and values in the order they go out.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// A built request; building sends nothing.
struct Request {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> data;
  /// Sent as a JSON body, keys in the order they were put in.
  std::optional<nlohmann::ordered_json> json;
};

/// The identity service's "/appleauth/auth" URL for the domain ("cn", anything else means "com").
std::string _auth_url(std::string_view domain);
/// The OAuth headers that never change.
HeaderList _oauth_const_headers();
/// The OAuth redirect header naming the iCloud web site of the domain.
HeaderList _oauth_redirect_header(std::string_view domain);
/// The session identifiers as headers; absent values are left out.
HeaderList _oauth_headers(const AuthenticatedSession& auth_session);

/// GET of the trusted phone page.
Request build_trusted_phone_numbers_request(const TrustedPhoneContextProvider& context);
/// PUT that asks for a code by SMS to the phone `device_id`.
Request build_send_sms_code_request(const TrustedPhoneContextProvider& context,
                                    long long device_id);
/// POST that checks a code received by SMS on the phone `device_id`.
Request build_verify_sms_code_request(const TrustedPhoneContextProvider& context,
                                      long long device_id, const std::string& code);

/// The trusted phone numbers of the page's last boot-args section, in page order;
/// empty when the page has none. Never throws for a malformed page.
std::vector<TrustedDevice> parse_trusted_phone_numbers_payload(std::string_view text);
/// The numbers of a reply: parsed only for status 200 or 204, otherwise none.
std::vector<TrustedDevice> parse_trusted_phone_numbers_response(int status, std::string_view body);

}  // namespace zelnor
