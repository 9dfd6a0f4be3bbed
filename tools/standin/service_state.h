#pragma once

// Internal to the stand-in: the state its services share and the handlers
// that work on it. Every handler runs with ServiceState::mutex held.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "standin/faults.h"
#include "standin/scenario.h"
#include "standin/srp.h"

namespace zelnor::standin {

/// A sign-in between /signin/init and /signin/complete, keyed by its `c`.
struct SigninAttempt {
  std::size_t account = 0;
  std::string session_id;
  std::string a_public;
  std::unique_ptr<SrpServerExchange> srp;
};

/// The identity service's side of one sign-in, keyed by X-Apple-ID-Session-Id.
struct IdentitySession {
  std::size_t account = 0;
  std::string scnt;
  bool password_ok = false;
  bool verified = false;  // a verification code was accepted
};

/// A session token (X-Apple-Session-Token, later dsWebAuthToken).
struct SessionToken {
  std::size_t account = 0;
  std::string session_id;
  bool trusted = false;       // no verification needed any more
  bool needs_repair = false;  // /signin/complete answered 412, repair pending
};

/// A setup-service session, keyed by the X-APPLE-WEBAUTH-TOKEN cookie.
struct WebSession {
  std::size_t account = 0;
  std::string session_token;
};

struct ServiceState {
  std::mutex mutex;
  Scenario scenario;
  std::string origin;
  // Names this run in its change tokens: the change history lives in memory,
  // so a token of an earlier run is one this run never handed out.
  std::string instance;
  std::map<std::string, SigninAttempt> attempts;
  std::map<std::string, IdentitySession> identity;
  std::map<std::string, SessionToken> tokens;
  std::map<std::string, std::size_t> trust_tokens;
  std::map<std::string, WebSession> web;

  Account& account(std::size_t index) { return scenario.accounts[index]; }
  [[nodiscard]] nlohmann::json to_json() const;
  void restore(const nlohmann::json& saved);
};

/// What the dispatcher passes to the handlers besides the request.
struct CallContext {
  const Fault* fault = nullptr;  // the fault that fired, if any
};

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
/// The -21669 answer for a wrong verification code.
void reply_wrong_code(httplib::Response& res);
/// The request body as JSON, or nothing after answering 400.
std::optional<nlohmann::json> json_body(const httplib::Request& req, httplib::Response& res);
/// The value of one cookie of the request, quotes removed.
std::optional<std::string> request_cookie(const httplib::Request& req, const std::string& name);

/// Each returns false when it has no route for the request.
bool handle_identity(ServiceState& state, const std::string& route, const httplib::Request& req,
                     httplib::Response& res);
bool handle_setup(ServiceState& state, const std::string& route, const httplib::Request& req,
                  httplib::Response& res);
bool handle_photos(ServiceState& state, const std::string& kind, const std::string& route,
                   const httplib::Request& req, httplib::Response& res, const CallContext& call);
bool handle_download(ServiceState& state, const std::string& route, const httplib::Request& req,
                     httplib::Response& res);

/// An error answer of the photos database: {uuid, serverErrorCode, reason}.
void reply_database_error(httplib::Response& res, int status, const std::string& code, const std::string& reason);
/// The account's zone of the kind that a request's zoneID names, unless deleted.
std::optional<std::size_t> database_zone(ServiceState& state, std::size_t account, const std::string& kind,
                                         const nlohmann::json& zone_id);

/// The change service (README "Change tokens"): the zone's token now, as
/// record queries carry it.
std::string zone_token(const ServiceState& state, std::size_t zone_number);
/// The database token of the account's database of the kind, now.
std::string database_token(const ServiceState& state, std::size_t account, const std::string& kind);
void changes_database(ServiceState& state, std::size_t account, const std::string& kind, const nlohmann::json& body,
                      httplib::Response& res);
void changes_zone(ServiceState& state, std::size_t account, const std::string& kind, const nlohmann::json& body,
                  httplib::Response& res);
void lookup_records(ServiceState& state, std::size_t account, const std::string& kind, const nlohmann::json& body,
                    httplib::Response& res);
/// Zones' change histories: [{apple_id, zone, kind, token, database_token, changes, last_change, floor}].
nlohmann::json history_summary(ServiceState& state);
/// History changes of the control endpoint ({"op": "expire"}). Throws std::invalid_argument.
void change_history(ServiceState& state, const nlohmann::json& body);

/// The file name and CPLMaster record name of the asset a download route
/// (/<zone>/<asset>/<prefix>) serves; nothing for an unknown route.
std::vector<std::string> download_names(ServiceState& state, const std::string& route);

/// Albums of every library: [{apple_id, zone, kind, albums: [{id, name, folder,
/// parent, deleted, count}]}].
nlohmann::json albums_summary(ServiceState& state);
/// Album and asset changes of the control endpoint (README "Changing the
/// library"). Throw std::invalid_argument for a change they cannot make.
void change_albums(ServiceState& state, const nlohmann::json& body);
void change_assets(ServiceState& state, const nlohmann::json& body);

/// The account data that /validate and /accountLogin answer.
nlohmann::json account_data(ServiceState& state, const WebSession& session);

}  // namespace zelnor::standin
