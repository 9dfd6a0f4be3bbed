// The verification calls of TrelvaneService: two-step codes through the setup
// service, two-factor codes through the identity service, and the SMS variant
// that talks to the identity service outside the exchange pipeline.

#include <string>
#include <vector>

#include "client/record.h"
#include "client/service.h"

namespace zelnor {
namespace {

// The service's code for a wrong verification code; it may come as a number.
bool is_wrong_code(const TrelvaneAPIResponseException& error) {
  return error.code_as_text() == "-21669";
}

}  // namespace

std::vector<nlohmann::ordered_json> TrelvaneService::trusted_devices() {
  auto scope = use_rules(generic_chain());
  RequestOptions options;
  options.params = params_;
  nlohmann::ordered_json reply = session_->get(SETUP_ENDPOINT + "/listDevices", options).json();
  std::vector<nlohmann::ordered_json> devices;
  if (reply.is_object()) {
    // A reply of another shape, or one without a "devices" array, counts as an empty list and not
    // as an error.
    if (auto it = reply.find("devices"); it != reply.end() && is_set(*it) && it->is_array()) {
      devices.assign(it->begin(), it->end());
    }
  }
  return devices;
}

bool TrelvaneService::send_verification_code(const nlohmann::ordered_json& device) {
  auto scope = use_rules(generic_chain());
  RequestOptions options;
  options.params = params_;
  options.data = json_dumps(device);
  nlohmann::ordered_json reply =
      session_->post(SETUP_ENDPOINT + "/sendVerificationCode", options).json();
  if (!reply.is_object()) return false;
  auto it = reply.find("success");
  // A reply without the "success" key counts as a failure, just like one that is not an object.
  return it != reply.end() && is_set(*it);
}

bool TrelvaneService::validate_verification_code(nlohmann::ordered_json& device,
                                                 const std::string& code) {
  // Changes the caller's object: the code and the flag stay in `device` after the return, also
  // when the code was wrong.
  device["verificationCode"] = code;
  device["trustBrowser"] = true;
  {
    auto scope = use_rules(generic_chain());
    RequestOptions options;
    options.params = params_;
    options.data = json_dumps(device);
    try {
      // The reply is not read; a call that does not throw counts as success. Only the wrong-code
      // error becomes false, and others go on to the caller, who can thus tell a mistyped code
      // from a failed service.
      session_->post(SETUP_ENDPOINT + "/validateVerificationCode", options);
    } catch (const TrelvaneAPIResponseException& error) {
      if (is_wrong_code(error)) return false;
      throw;
    }
  }
  account_login();
  // Asked after the login, so true means that no further two-step check is due, which is more than
  // an accepted code.
  return !requires_2sa();
}

bool TrelvaneService::trigger_push_notification() {
  auto scope = use_rules(generic_chain());
  RequestOptions options;
  options.headers = _get_auth_headers({{"Accept", "application/json"}});
  try {
    session_->put(AUTH_ENDPOINT + "/verify/trusteddevice/securitycode", options);
  } catch (const TrelvaneAPIResponseException&) {
    // Says only that the request was refused; the reason in the exception is dropped.
    return false;
  }
  return true;
}

bool TrelvaneService::validate_2fa_code(const std::string& code) {
  {
    auto scope = use_rules(generic_chain());
    RequestOptions options;
    options.headers = _get_auth_headers({{"Accept", "application/json"}});
    // The nested braces build {"securityCode":{"code":"012345"}}, with the code as a string.
    options.data = json_dumps({{"securityCode", {{"code", code}}}});
    try {
      session_->post(AUTH_ENDPOINT + "/verify/trusteddevice/securitycode", options);
    } catch (const TrelvaneAPIResponseException& error) {
      if (!is_wrong_code(error)) throw;
      logger().error("Code verification failed.");
      return false;
    }
  }
  logger().debug("Code verification successful.");
  // The result is not used; requires_2sa gives the answer. If trusting fails, account_login has
  // not run, and requires_2sa judges the state from before.
  trust_session();
  return !requires_2sa();
}

bool TrelvaneService::trust_session() {
  {
    auto scope = use_rules(generic_chain());
    RequestOptions options;
    options.headers = _get_auth_headers();
    try {
      session_->get(AUTH_ENDPOINT + "/2sv/trust", options);
    } catch (const TrelvaneAPIResponseException&) {
      logger().error("Session trust failed.");
      return false;
    }
  }
  // Runs only after the trust call went through, and outside the try, so an exception from the
  // login reaches the caller and is not reported as failed trust.
  account_login();
  return true;
}

AuthenticatedSession TrelvaneService::get_oauth_session() const {
  // The values are matched to the fields by position, and the last two have the same type, so
  // swapping them would compile and send each under the other's header. They are read anew on each
  // call.
  return AuthenticatedSession{client_id_, session_value("scnt"), session_value("session_id")};
}

std::vector<TrustedDevice> TrelvaneService::get_trusted_phone_numbers() {
  Response response =
      send_request(build_trusted_phone_numbers_request({domain_, get_oauth_session()}));
  return parse_trusted_phone_numbers_response(response.status_code(), response.text());
}

bool TrelvaneService::send_2fa_code_sms(long long device_id) {
  Response response =
      send_request(build_send_sms_code_request({domain_, get_oauth_session()}, device_id));
  // The status is judged here: anything below 400 counts as sent, so 302 gives true and 400 false.
  return response.status_code() < 400;
}

bool TrelvaneService::validate_2fa_code_sms(long long device_id, const std::string& code) {
  Response response =
      send_request(build_verify_sms_code_request({domain_, get_oauth_session()}, device_id, code));
  if (response.status_code() >= 400) return false;
  // An accepted code still has to be followed by trusting the session. Unlike validate_2fa_code,
  // this returns the outcome of that step and does not ask requires_2sa.
  return trust_session();
}

Response TrelvaneService::send_request(const Request& request) {
  auto scope = use_rules(generic_chain());
  std::optional<std::string> body = request.data;
  // JSON takes the place of `data` when both are set; with neither, the body stays nullopt.
  if (request.json) body = json_dumps(*request.json);
  return session_->raw_request(request.method, request.url, request.headers, body, logger_name());
}

}  // namespace zelnor
