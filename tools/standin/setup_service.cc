// The setup service under /setup/ws/1: stored-session validation, account
// login and the two-step verification calls.
#include <algorithm>
#include <ctime>

#include "standin/codec.h"
#include "standin/service_state.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

constexpr const char* WEBAUTH_COOKIE = "X-APPLE-WEBAUTH-TOKEN";

std::string http_date_in_days(int days) {
  // The cast widens days before the multiplication, so the product is computed as time_t: 30 days
  // give 2592000 seconds.
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  // UTC is needed because the format below ends in a literal GMT.
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

// Each set_header call adds another Set-Cookie line instead of replacing the one before, so all
// the cookies reach the client. The v=2:t= prefix of the first one must stay in step with
// web_session, which strips it again.
void set_login_cookies(httplib::Response& res, const std::string& web_token, const Account& account,
                       bool trusted) {
  // Some cookies last for the browser session only and some carry an expiry,
  // as the real service mixes them; values are quoted as it quotes them.
  res.set_header("Set-Cookie", std::string(WEBAUTH_COOKIE) + "=\"v=2:t=" + web_token + "\"; Path=/; HttpOnly");
  res.set_header("Set-Cookie", "X-APPLE-DS-WEB-SESSION-TOKEN=\"" + random_token(24) + "\"; Path=/; HttpOnly");
  res.set_header("Set-Cookie", "X-APPLE-WEBAUTH-USER=\"v=1:s=0:d=" + account.dsid +
                                   "\"; Path=/; Expires=" + http_date_in_days(30) + "; HttpOnly");
  // The cookie's random value is not stored in the state. What counts as trusted is the flag on
  // the session token, which the caller must have settled before this call.
  if (trusted) {
    res.set_header("Set-Cookie", "X-APPLE-WEBAUTH-HSA-TRUST=\"" + random_token(32) +
                                     "\"; Path=/; Expires=" + http_date_in_days(30) + "; HttpOnly");
  }
}

// The web session of the request's X-APPLE-WEBAUTH-TOKEN cookie.
WebSession* web_session(ServiceState& state, const httplib::Request& req) {
  auto cookie = request_cookie(req, WEBAUTH_COOKIE);
  // rfind with position 0 is a starts-with test. The prefix has six characters, so v=2:t=abc
  // yields the key abc; request_cookie has already taken off the quotes.
  if (!cookie || cookie->rfind("v=2:t=", 0) != 0) return nullptr;
  auto it = state.web.find(cookie->substr(6));
  // The pointer leads into the map itself. Map nodes do not move, so it stays valid when other
  // sessions are added, but not once its own entry is erased.
  return it == state.web.end() ? nullptr : &it->second;
}

// One answer for three cases, since web_session returns nullptr alike for a missing cookie, a
// wrong prefix and an unknown token.
void reply_unauthenticated(httplib::Response& res) {
  reply_json(res, 421, {{"success", false}, {"error", "Missing X-APPLE-WEBAUTH-TOKEN cookie"}});
}

// On false the 400 answer is already written and the caller must stop. The dsid has to be that of
// the account behind the cookie, so a session cannot be used with another account's dsid.
bool check_dsid(ServiceState& state, const WebSession& session, const httplib::Request& req,
                httplib::Response& res) {
  // get_param_value returns an empty string for an absent parameter, so missing and empty values
  // are refused alike.
  if (req.get_param_value("dsid") != state.account(session.account).dsid ||
      req.get_param_value("clientId").empty() || req.get_param_value("clientBuildNumber").empty()) {
    reply_json(res, 400, {{"success", false},
                          {"error", "Missing or wrong dsid, clientId or clientBuildNumber parameter"}});
    return false;
  }
  return true;
}

void validate(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  WebSession* session = web_session(state, req);
  if (!session) {
    reply_unauthenticated(res);
    return;
  }
  // The answer is rebuilt from the state on each call, so trust gained through validate_code after
  // the login shows up here without a new login.
  reply_json(res, 200, account_data(state, *session));
}

// Exchanges a session token for a web session. The checks that can refuse the login all come
// before the first change to the state, so a refused request leaves tokens and web sessions as
// they were.
void account_login(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  // Fetched as plain JSON with a null default, so a missing or non-string token ends in the 421
  // below instead of a type error.
  json token_value = body->value("dsWebAuthToken", json());
  auto token = token_value.is_string() ? state.tokens.find(token_value.get<std::string>()) : state.tokens.end();
  // A token whose repair is pending is known but refused just like an unknown one, until
  // needs_repair is cleared.
  if (token == state.tokens.end() || token->second.needs_repair) {
    reply_json(res, 421, {{"success", false}, {"error", "Invalid dsWebAuthToken"}});
    return;
  }
  const Account& account = state.account(token->second.account);
  json country = body->value("accountCountryCode", json());
  // The country is optional: absent or null passes, but a value that is present must equal the
  // account's exactly.
  if (!country.is_null() && country != account.country) {
    reply_json(res, 400, {{"success", false}, {"error", "accountCountryCode does not match the session"}});
    return;
  }
  if (body->value("extended_login", false) != true) {
    reply_json(res, 400, {{"success", false}, {"error", "extended_login must be true"}});
    return;
  }
  // A trust token only helps when it was issued for the same account. An unknown or foreign one is
  // no error: the login goes on with the trusted flag unchanged, and the client learns from
  // hsaChallengeRequired whether a code is still needed.
  json trust_value = body->value("trustToken", json(""));
  if (trust_value.is_string()) {
    auto trust = state.trust_tokens.find(trust_value.get<std::string>());
    if (trust != state.trust_tokens.end() && trust->second == token->second.account) {
      token->second.trusted = true;
    }
  }
  std::string web_token = random_token(48);
  WebSession& session = state.web[web_token];
  // The web session keeps the session token's key, not a copy of its trusted flag; account_data
  // and validate_code reach the flag through that key.
  session = {token->second.account, token->first};
  set_login_cookies(res, web_token, account, token->second.trusted);
  reply_json(res, 200, account_data(state, session));
}

void list_devices(ServiceState& state, WebSession& session, httplib::Response& res) {
  reply_json(res, 200, {{"devices", state.account(session.account).devices}});
}

void send_code(ServiceState& state, WebSession& session, const httplib::Request& req, httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const json& devices = state.account(session.account).devices;
  bool known = body->is_object() &&
               std::any_of(devices.begin(), devices.end(), [&](const json& d) {
                 return d.value("deviceId", json()) == body->value("deviceId", json());
               });
  // An unknown device still gets status 200, with success false. Nothing is generated or sent: the
  // codes that validate_code accepts are fixed in the account.
  reply_json(res, 200, {{"success", known}});
}

void validate_code(ServiceState& state, WebSession& session, const httplib::Request& req,
                   httplib::Response& res) {
  auto body = json_body(req, res);
  if (!body) return;
  const Account& account = state.account(session.account);
  json code = body->value("verificationCode", json());
  // The type test must come first, because get<std::string>() throws on other types. A code sent
  // as the number 123456 is therefore refused even if the string "123456" is listed. Codes are not
  // used up, so one can be accepted again.
  if (!code.is_string() ||
      std::find(account.codes.begin(), account.codes.end(), code.get<std::string>()) == account.codes.end()) {
    reply_wrong_code(res);
    return;
  }
  // Trust is set on the session token, so it holds for every web session created from that token,
  // not just the calling one.
  state.tokens[session.session_token].trusted = true;
  res.set_header("Set-Cookie", "X-APPLE-WEBAUTH-HSA-TRUST=\"" + random_token(32) +
                                   "\"; Path=/; Expires=" + http_date_in_days(30) + "; HttpOnly");
  reply_json(res, 200, {{"success", true}});
}

}  // namespace

json account_data(ServiceState& state, const WebSession& session) {
  const Account& account = state.account(session.account);
  // This single flag drives two opposite fields below: a trusted token gives hsaChallengeRequired
  // false and hsaTrustedBrowser true.
  bool trusted = state.tokens[session.session_token].trusted;
  // Every service URL in the answer is the server's own origin, so a client that follows them
  // keeps talking to this server. The origin must be set before the first call.
  json ckdatabase = {{"url", state.origin}, {"pcsRequired", true}, {"status", "active"}};
  json data = {
      {"dsInfo",
       {{"dsid", account.dsid},
        {"appleId", account.apple_id},
        {"primaryEmail", account.apple_id},
        {"appleIdAlias", ""},
        {"appleIdEntries", json::array({json{{"isPrimary", true}, {"type", "EMAIL"}, {"value", account.apple_id}}})},
        {"firstName", account.first_name},
        {"lastName", account.last_name},
        {"fullName", account.first_name + " " + account.last_name},
        {"countryCode", account.country},
        {"locale", "en_US"},
        {"languageCode", "en-us"},
        {"hsaVersion", account.hsa_version},
        {"hasICloudQualifyingDevice", account.qualifying_device},
        {"isManagedAppleID", false},
        {"isPaidDeveloper", false}}},
      {"hasMinimumDeviceForPhotosWeb", true},
      {"iCDPEnabled", false},
      {"webservices",
       {{"ckdatabasews", ckdatabase},
        {"photos", {{"url", state.origin}, {"uploadUrl", state.origin}, {"status", "active"}}},
        {"findme", {{"url", state.origin}, {"status", "active"}}}}},
      {"pcsEnabled", true},
      {"isExtendedLogin", true},
      {"hsaChallengeRequired", !trusted},
      {"hsaTrustedBrowser", trusted},
      {"apps", {{"photos", json::object()}, {"find", json::object()}}},
      {"requestInfo", {{"country", account.country}, {"timeZone", "GMT"}}}};
  // The key is left out entirely when the account has no such domain, rather than sent as null.
  if (account.domain_to_use) data["domainToUse"] = *account.domain_to_use;
  return data;
}

bool handle_setup(ServiceState& state, const std::string& route, const httplib::Request& req,
                  httplib::Response& res) {
  const std::string& m = req.method;
  // These two routes come before the shared checks: accountLogin creates the cookie those checks
  // need, and validate asks for the cookie but not for the dsid parameters.
  if (route == "/validate" && m == "POST") {
    validate(state, req, res);
    return true;
  }
  if (route == "/accountLogin" && m == "POST") {
    account_login(state, req, res);
    return true;
  }
  bool devices = route == "/listDevices" && m == "GET";
  bool send = route == "/sendVerificationCode" && m == "POST";
  bool check = route == "/validateVerificationCode" && m == "POST";
  // Decided before the session lookup, so an unknown route or a wrong method returns false instead
  // of a 421. From here on the result is true even for refusals, because a response has been
  // written.
  if (!devices && !send && !check) return false;
  WebSession* session = web_session(state, req);
  if (!session) {
    reply_unauthenticated(res);
    return true;
  }
  if (!check_dsid(state, *session, req, res)) return true;
  // The three flags name different routes, so exactly one of these calls runs.
  if (devices) list_devices(state, *session, res);
  if (send) send_code(state, *session, req, res);
  if (check) validate_code(state, *session, req, res);
  return true;
}

}  // namespace zelnor::standin
