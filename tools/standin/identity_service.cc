// The identity service under /appleauth/auth: SRP sign-in, repair, trusted
// device and SMS verification, and session trust.
#include <algorithm>
#include <cctype>

#include "standin/codec.h"
#include "standin/service_state.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

// The code goes out as a JSON string, never a number, inside a one-element list, with hasError set
// beside it. The handlers here use this shape for their refusals, except for a wrong password and
// a wrong code.
json service_error(const std::string& code, const std::string& message) {
  return {{"service_errors", json::array({json{{"code", code}, {"message", message}}})}, {"hasError", true}};
}

// The identity service's own answer to a wrong password: a list under a key
// that the client's generic error mapping does not read.
json wrong_password_body() {
  // signin_init sends this for an unknown account and signin_complete for a failed proof, so both
  // cases give the client the same text and code.
  return {{"serviceErrors", json::array({json{{"code", "-20101"},
                                              {"message", "Your Apple ID or password was incorrect."},
                                              {"suppressDismissal", false}}})}};
}

// The length must be exactly 64 and hex digits lowercase: one "A" in an otherwise good key makes
// it fail.
bool is_widget_key(const std::string& value) {
  // The cast is needed because std::isdigit is undefined for a negative char, which a header byte
  // of 0x80 or above can be.
  return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// The OAuth headers every identity call carries.
bool check_widget_headers(const httplib::Request& req, httplib::Response& res) {
  std::string key = req.get_header_value("X-Apple-Widget-Key");
  // The client id has to repeat the widget key exactly, while the state only has to be non-empty;
  // its value is compared with nothing. On false the 400 is already written, so callers just
  // return.
  if (!is_widget_key(key) || req.get_header_value("X-Apple-OAuth-Client-Id") != key ||
      req.get_header_value("X-Apple-OAuth-State").empty()) {
    reply_json(res, 400,
               service_error("-20283", "Missing or malformed X-Apple-Widget-Key, X-Apple-OAuth-Client-Id "
                                       "or X-Apple-OAuth-State header."));
    return false;
  }
  return true;
}

// Sends the scnt and session id pair that session_from_headers demands back on later calls. Both
// must come from the same session, or the next call ends in 401.
void identity_headers(httplib::Response& res, const std::string& session_id, const IdentitySession& session,
                      const Account& account) {
  res.set_header("scnt", session.scnt);
  res.set_header("X-Apple-ID-Session-Id", session_id);
  res.set_header("X-Apple-ID-Account-Country", account.country);
}

// The sign-in session that the scnt and X-Apple-ID-Session-Id headers name.
IdentitySession* session_from_headers(ServiceState& state, const httplib::Request& req,
                                      httplib::Response& res, std::string* session_id = nullptr) {
  // A missing header reads as an empty string, which the next check refuses. A null result means
  // the 401 is already written and the caller must only return.
  std::string id = req.get_header_value("X-Apple-ID-Session-Id");
  auto it = state.identity.find(id);
  // The order matters: the end() test has to come before the scnt comparison, which dereferences
  // the iterator.
  if (id.empty() || it == state.identity.end() || req.get_header_value("scnt") != it->second.scnt) {
    reply_json(res, 401, service_error("-20101", "Missing or unknown scnt or X-Apple-ID-Session-Id header."));
    return nullptr;
  }
  // signin_init creates the session before a password is proven, so knowing its headers is not
  // enough. Only signin_complete sets password_ok, and the repair, verification and trust handlers
  // stay closed until then.
  if (!it->second.password_ok) {
    reply_json(res, 401, service_error("-20101", "The password has not been verified in this session."));
    return nullptr;
  }
  if (session_id) *session_id = id;
  return &it->second;
}

// A JSON number such as 123456 is refused even if the digits match, since codes are compared as
// strings and keep leading zeros that way. The account is const here, so a match does not use the
// code up.
bool code_is_valid(const Account& account, const json& code) {
  return code.is_string() &&
         std::find(account.codes.begin(), account.codes.end(), code.get<std::string>()) != account.codes.end();
}

// First half of the SRP exchange: checks the request, then creates a session and an attempt and
// answers with the salt, the iteration count and the server's public value. Nothing is stored
// until the last check has passed, so a refused request leaves no state behind.
void signin_init(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  if (!check_widget_headers(req, res)) return;
  auto body = json_body(req, res);
  if (!body) return;
  std::string name = body->value("accountName", "");
  auto a_public = base64_decode(body->value("a", ""));
  json protocols = body->value("protocols", json::array());
  auto account = std::find_if(state.scenario.accounts.begin(), state.scenario.accounts.end(),
                              [&](const Account& a) { return a.apple_id == name; });
  // A request that is malformed gets 400 even when the account is unknown too, because this test
  // comes before the account test.
  if (!a_public || a_public->empty() || !protocols.is_array()) {
    reply_json(res, 400, service_error("-20101", "Malformed sign-in request."));
    return;
  }
  if (account == state.scenario.accounts.end()) {
    reply_json(res, 401, wrong_password_body());
    return;
  }
  if (std::find(protocols.begin(), protocols.end(), protocol_name(account->protocol)) == protocols.end()) {
    reply_json(res, 400, service_error("-20101", "No supported protocol offered."));
    return;
  }
  // The session and attempt keep the account's position in the scenario list, not a pointer;
  // state.account() turns it back into an account. Reordering that list during a run would tie
  // them to the wrong account.
  std::size_t index = static_cast<std::size_t>(account - state.scenario.accounts.begin());
  std::string session_id = random_token(24);
  IdentitySession& session = state.identity[session_id];
  session.account = index;
  session.scnt = random_token(24);

  // The challenge string is both the map key and the "c" of the reply. The client returns it in
  // signin_complete, which is how the two requests are joined.
  std::string c = "d-" + random_token(18) + ":RNO";
  SigninAttempt& attempt = state.attempts[c];
  attempt.account = index;
  attempt.session_id = session_id;
  // The client's public value is sent only in this request, yet verify() needs it in the next one,
  // so it is kept with the exchange object that also produces "b".
  attempt.a_public = *a_public;
  attempt.srp = std::make_unique<SrpServerExchange>(account->apple_id, account->salt, account->password_key);

  identity_headers(res, session_id, session, *account);
  res.set_header("Set-Cookie", "aasp=" + random_token(16) + "; Path=/; HttpOnly");
  reply_json(res, 200,
             {{"iteration", account->iterations},
              {"salt", base64_encode(account->salt)},
              {"protocol", protocol_name(account->protocol)},
              {"b", base64_encode(attempt.srp->public_value())},
              {"c", c}});
}

// Second half of the exchange: checks the client's proofs, then decides between trusted, second
// factor needed and a status forced by the scenario. It issues a session token in each of these
// cases, but not after a 401.
void signin_complete(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  if (!check_widget_headers(req, res)) return;
  if (req.get_param_value("isRememberMeEnabled") != "true") {
    reply_json(res, 400, service_error("-20101", "isRememberMeEnabled=true is required."));
    return;
  }
  auto body = json_body(req, res);
  if (!body) return;
  auto it = state.attempts.find(body->value("c", ""));
  if (it == state.attempts.end()) {
    reply_json(res, 400, service_error("-20101", "Unknown or used sign-in challenge."));
    return;
  }
  // The attempt is moved out first because erase destroys the map entry that owns the SRP
  // exchange. Since it is gone before the proof is checked, a wrong password means starting again
  // at signin_init.
  SigninAttempt attempt = std::move(it->second);
  state.attempts.erase(it);  // a challenge answers once
  Account& account = state.account(attempt.account);
  IdentitySession& session = state.identity[attempt.session_id];
  identity_headers(res, attempt.session_id, session, account);

  auto m1 = base64_decode(body->value("m1", ""));
  auto m2 = base64_decode(body->value("m2", ""));
  std::optional<std::string> expected_m2;
  // With another account name or an undecodable proof, verify() is not called and expected_m2
  // stays empty, which the check below treats as a wrong password.
  if (body->value("accountName", "") == account.apple_id && m1 && m2) {
    expected_m2 = attempt.srp->verify(attempt.a_public, *m1);
  }
  // Zero stands for "no forced reply". A forced 401 refuses even a correct password; other values
  // replace the status further down, after the password has been accepted.
  int forced = account.signin_reply.value_or(0);
  if (!expected_m2 || *expected_m2 != *m2 || forced == 401) {
    res.set_header("X-Apple-I-Rscd", "401");
    reply_json(res, 401, wrong_password_body());
    return;
  }
  session.password_ok = true;

  // An account without verification starts out trusted. Otherwise one presented trust token is
  // enough, but it must have been issued to this same account; entries that are not strings are
  // skipped.
  bool trusted = account.verification == Verification::NONE;
  for (const auto& token : body->value("trustTokens", json::array())) {
    auto found = token.is_string() ? state.trust_tokens.find(token.get<std::string>()) : state.trust_tokens.end();
    if (found != state.trust_tokens.end() && found->second == attempt.account) trusted = true;
  }
  session.verified = trusted;
  // The forced status wins over trust. Without one, a known trust token gives 200 and its absence
  // 409, which sends the client on to verification; with 412 forced, even a trusted sign-in gets
  // 412.
  int status = forced != 0 ? forced : trusted ? 200 : 409;

  std::string token = random_token(48);
  // The session id is stored so that repair_complete can find the token again. The last flag is
  // set only for 412 and marks the token as waiting for that repair.
  state.tokens[token] = {attempt.account, attempt.session_id, trusted, status == 412};
  res.set_header("X-Apple-Session-Token", token);
  res.set_header("X-Apple-TwoSV-Trust-Eligible", "true");
  res.set_header("X-Apple-I-Rscd", std::to_string(status));
  json reply = json::object();
  if (status != 412) reply["authType"] = account.verification == Verification::TWO_STEP ? "hsa" : "hsa2";
  reply_json(res, status, reply);
}

// Clears the repair mark on the tokens issued to this session, leaving those of other sessions
// alone. The client keeps its token, as no new one is sent, and the session's verified flag does
// not change.
void repair_complete(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  std::string session_id;
  IdentitySession* session = session_from_headers(state, req, res, &session_id);
  if (!session) return;
  for (auto& [token, data] : state.tokens) {
    if (data.session_id == session_id) data.needs_repair = false;
  }
  identity_headers(res, session_id, *session, state.account(session->account));
  reply_json(res, 200, json::object());
}

void trusted_device_code(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  std::string session_id;
  IdentitySession* session = session_from_headers(state, req, res, &session_id);
  if (!session) return;
  const Account& account = state.account(session->account);
  identity_headers(res, session_id, *session, account);
  // PUT asks for a code and POST submits one. Asking changes no state, because the accepted codes
  // are those listed in the account.
  if (req.method == "PUT") {
    reply_json(res, 202, {{"trustedDeviceCount", 1},
                          {"securityCode", {{"length", 6}, {"tooManyCodesSent", false}}}});
    return;
  }
  auto body = json_body(req, res);
  if (!body) return;
  // A missing securityCode or code ends as JSON null, which code_is_valid refuses, so an
  // incomplete body counts as a wrong code.
  json code = body->value("securityCode", json::object()).value("code", json());
  if (!code_is_valid(account, code)) {
    reply_wrong_code(res);
    return;
  }
  session->verified = true;
  res.status = 204;
}

// Last step after verification: issues a fresh session token and a trust token. The trust token is
// tied to the account, not the session, so a later signin_complete that presents it gets 200
// instead of 409.
void trust_session(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  std::string session_id;
  IdentitySession* session = session_from_headers(state, req, res, &session_id);
  if (!session) return;
  identity_headers(res, session_id, *session, state.account(session->account));
  if (!session->verified) {
    reply_json(res, 400, service_error("-28001", "Verification has not been completed."));
    return;
  }
  std::string token = random_token(48);
  std::string trust = random_token(48);
  state.tokens[token] = {session->account, session_id, true, false};
  state.trust_tokens[trust] = session->account;
  res.set_header("X-Apple-Session-Token", token);
  res.set_header("X-Apple-TwoSV-Trust-Token", trust);
  res.status = 204;
}

std::string html_escape_script(std::string text) {
  // Inside a script element only "</" could end it early.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "</script>" becomes "<\/script>"; JSON reads "\/" as "/", so the parsed text is unchanged.
    // The bounds test lets a "<" at the very end through as it is.
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void phone_page(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  std::string session_id;
  IdentitySession* session = session_from_headers(state, req, res, &session_id);
  if (!session) return;
  const Account& account = state.account(session->account);
  // The page carries its data as JSON in the boot_args script element. The ids in
  // trustedPhoneNumbers are what send_sms and check_sms_code expect back in phoneNumber.
  json boot = {{"direct",
                {{"scriptSk7Url", "https://standin.invalid/auth.js"},
                 {"twoSV",
                  {{"phoneNumberVerification",
                    {{"trustedPhoneNumbers", account.trusted_phones},
                     {"securityCode", {{"length", 6}}},
                     {"authenticationType", "hsa2"}}}}}}}};
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>Verify</title>\n"
      "<script type=\"application/json\" class=\"boot_args\">\n" +
      html_escape_script(boot.dump()) +
      "\n</script>\n</head><body><div id=\"root\"></div></body></html>\n";
  res.status = 200;
  res.set_content(page, "text/html;charset=UTF-8");
}

bool phone_is_trusted(const Account& account, const json& body) {
  json id = body.value("phoneNumber", json::object()).value("id", json());
  for (const auto& phone : account.trusted_phones) {
    // The null test is needed because a listed phone without an id would otherwise equal a request
    // without one. Types count as well: the string "1" does not match the number 1.
    if (phone.value("id", json()) == id && !id.is_null()) return true;
  }
  return false;
}

void send_sms(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  std::string session_id;
  IdentitySession* session = session_from_headers(state, req, res, &session_id);
  if (!session) return;
  auto body = json_body(req, res);
  if (!body) return;
  const Account& account = state.account(session->account);
  if (!phone_is_trusted(account, *body) || body->value("mode", "") != "sms") {
    reply_json(res, 400, service_error("-21667", "Unknown trusted phone number."));
    return;
  }
  // No message is sent and nothing is stored; the reply only echoes the phone. at() cannot throw
  // here, since phone_is_trusted has already found an id inside phoneNumber.
  reply_json(res, 200, {{"trustedPhoneNumber", body->at("phoneNumber")}, {"securityCode", {{"length", 6}}},
                        {"mode", "sms"}});
}

// The phone is checked before the code, so a right code with an unknown phone still gets 400.
// Codes come from the same account list as for trusted devices, and success sets the same verified
// flag that trust_session requires.
void check_sms_code(ServiceState& state, const httplib::Request& req, httplib::Response& res) {
  std::string session_id;
  IdentitySession* session = session_from_headers(state, req, res, &session_id);
  if (!session) return;
  auto body = json_body(req, res);
  if (!body) return;
  const Account& account = state.account(session->account);
  if (!phone_is_trusted(account, *body)) {
    reply_json(res, 400, service_error("-21667", "Unknown trusted phone number."));
    return;
  }
  if (!code_is_valid(account, body->value("securityCode", json::object()).value("code", json()))) {
    reply_wrong_code(res);
    return;
  }
  session->verified = true;
  reply_json(res, 200, json::object());
}

}  // namespace

// Picks the handler by exact route and method. True means a reply was written, error replies
// included; false means res is untouched, also when the route is known but the method is not.
bool handle_identity(ServiceState& state, const std::string& route, const httplib::Request& req,
                     httplib::Response& res) {
  const std::string& m = req.method;
  if (route == "/signin/init" && m == "POST") {
    signin_init(state, req, res);
  } else if (route == "/signin/complete" && m == "POST") {
    signin_complete(state, req, res);
  } else if (route == "/repair/complete" && m == "POST") {
    repair_complete(state, req, res);
  } else if (route == "/verify/trusteddevice/securitycode" && (m == "PUT" || m == "POST")) {
    trusted_device_code(state, req, res);
  } else if (route == "/2sv/trust" && m == "GET") {
    trust_session(state, req, res);
  } else if ((route.empty() || route == "/") && m == "GET") {
    phone_page(state, req, res);
  } else if (route == "/verify/phone" && m == "PUT") {
    send_sms(state, req, res);
  } else if (route == "/verify/phone/securitycode" && m == "POST") {
    check_sms_code(state, req, res);
  } else {
    return false;
  }
  return true;
}

}  // namespace zelnor::standin
