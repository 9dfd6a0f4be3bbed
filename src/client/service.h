#pragma once

// TrelvaneService: one signed-in iCloud account. Construction signs in, first
// with the session stored by earlier runs, then with the password (SRP-6a)
// and an account login; the session data and the cookies persist in a
// session file and a cookie file in the cookie directory.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/exceptions.h"
#include "client/har.h"
#include "client/log.h"
#include "client/session.h"
#include "client/session_files.h"
#include "client/sms.h"
#include "functional/json_rules.h"

namespace zelnor {

class PhotosService;

/// Client key of the web sign-in widget (64 lower-case hexadecimal digits).
inline constexpr std::string_view OAUTH_WIDGET_KEY =
    "4b3f8e2a91c05d7e6a2b9c1f0e8d7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f";

/// Origins of one domain's services.
struct ServiceOrigins {
  std::string auth_root;  // identity service
  std::string setup;      // setup service
  std::string home;       // iCloud web site
};

/// The fixed public origins of "com" and "cn"; nullopt for other domains.
std::optional<ServiceOrigins> public_origins(std::string_view domain);

/// The origins the service talks to: the public ones, or all three replaced
/// by the ZELNOR_SERVICE_ORIGIN environment variable when it is set.
std::optional<ServiceOrigins> service_origins(std::string_view domain);

/// The account name without anything but word characters: the cookie file
/// name (the session file adds ".session").
std::string cookie_file_name(std::string_view apple_id);

/// The session file an account's service uses in `cookie_directory` (empty or
/// absent: the per-user folder below the temporary directory), found without
/// making any folder, for work that needs no sign-in.
std::filesystem::path session_path_of(const std::optional<std::string>& cookie_directory,
                                      std::string_view apple_id);
/// The folder of the session files: `cookie_directory` normalised, "~"
/// expanded, created with its missing parents (0700); without one, the
/// login name's folder below "<temp>/trelvane". Throws CookieDirectoryError,
/// and the file system's errors for the default folder.
std::filesystem::path prepare_cookie_directory(const std::optional<std::string>& cookie_directory);

/// Restores the previous rule chain when it goes out of scope, also on errors.
class [[nodiscard]] RuleScope {
 public:
  RuleScope(Rules& slot, Rules chain) : slot_(slot), previous_(std::exchange(slot, std::move(chain))) {}
  ~RuleScope() { slot_ = std::move(previous_); }
  RuleScope(const RuleScope&) = delete;
  RuleScope& operator=(const RuleScope&) = delete;

 private:
  Rules& slot_;
  Rules previous_;
};

/// One account. Owned and used by one thread (the account run).
class TrelvaneService : public SessionOwner {
 public:
  using PasswordProvider = std::function<std::optional<std::string>()>;
  using ResponseObserver = std::function<void(const nlohmann::ordered_json&)>;

  /// Signs in (authenticate()). A cookie directory given is created with
  /// its missing parents (0700). Throws NotImplementedError "Domain
  /// '{domain}' is not supported yet", CookieDirectoryError, the file
  /// system's errors for the default cookie directory, and the errors of
  /// authenticate().
  TrelvaneService(std::string domain, std::string apple_id, PasswordProvider password_provider,
                  ResponseObserver response_observer = {},
                  std::optional<std::string> cookie_directory = std::nullopt,
                  std::optional<std::string> client_id = std::nullopt,
                  std::optional<double> http_timeout = 30.0);
  ~TrelvaneService() override;
  TrelvaneService(const TrelvaneService&) = delete;
  TrelvaneService& operator=(const TrelvaneService&) = delete;

  /// Signs in: the stored session unless `force_refresh`, else the password.
  /// Returns quietly, not signed in, when the password source gives nothing.
  void authenticate(bool force_refresh = false);
  /// Validates the stored session token; the parsed reply on success.
  nlohmann::ordered_json _validate_token();
  /// Password sign-in with SRP-6a; raises TrelvaneFailedLoginException.
  void _authenticate_srp(const std::string& password);
  /// Logs in to the setup service with the session token; refreshes data().
  void account_login();

  [[nodiscard]] bool requires_2sa() const override;
  [[nodiscard]] bool requires_2fa() const;
  [[nodiscard]] bool is_trusted_session() const;

  /// Headers of identity-service calls, with `overrides` laid over them.
  [[nodiscard]] Headers _get_auth_headers(const Headers& overrides = {}) const;
  [[nodiscard]] static Headers origin_referer_headers(const std::string& origin);
  /// `url` of a web service of the account. Throws
  /// TrelvaneServiceNotActivatedException "Webservice not available ({ws_key})".
  [[nodiscard]] std::string _get_webservice_url(const std::string& ws_key) const;

  /// The photos service, built on first use (defined with the photos service).
  PhotosService& photos();

  /// Makes `chain` the rules in force until the scope ends.
  [[nodiscard]] RuleScope use_rules(Rules chain) { return RuleScope(observer_rules_, std::move(chain)); }
  /// The generic chain followed by `extras`, or an empty chain while the
  /// service has no response observer (nothing is captured then).
  [[nodiscard]] Rules call_chain(std::initializer_list<const Rules*> extras = {}) const;
  [[nodiscard]] Rules generic_chain() const { return call_chain(); }
  [[nodiscard]] const Rules& observer_rules() const { return observer_rules_; }
  [[nodiscard]] const ScrubbingRules& rules() const { return rules_; }

  [[nodiscard]] const std::string& apple_id() const override { return apple_id_; }
  [[nodiscard]] const std::string& domain() const { return domain_; }
  [[nodiscard]] const std::string& client_id() const { return client_id_; }
  [[nodiscard]] QueryParams& params() { return params_; }
  [[nodiscard]] const QueryParams& params() const { return params_; }
  [[nodiscard]] const nlohmann::ordered_json& data() const { return data_; }
  [[nodiscard]] const nlohmann::ordered_json& webservices() const { return webservices_; }
  nlohmann::ordered_json& session_data() override { return session_data_; }
  [[nodiscard]] const nlohmann::ordered_json& session_data() const { return session_data_; }
  /// A session-data value when it is set (a non-empty text).
  [[nodiscard]] std::optional<std::string> session_value(std::string_view key) const;
  [[nodiscard]] TrelvaneSession& session() { return *session_; }
  [[nodiscard]] std::filesystem::path session_path() const;
  [[nodiscard]] std::filesystem::path cookiejar_path() const;
  [[nodiscard]] const std::filesystem::path& cookie_directory() const { return cookie_directory_; }
  [[nodiscard]] std::optional<double> http_timeout() const override { return http_timeout_; }
  [[nodiscard]] std::shared_ptr<TrelvanePasswordFilter> password_filter() const override {
    return password_filter_;
  }
  [[nodiscard]] const ResponseObserver& response_observer() const { return response_observer_; }
  void set_response_observer(ResponseObserver observer) { response_observer_ = std::move(observer); }
  [[nodiscard]] Logger& logger() const { return Logger::get(logger_name()); }
  [[nodiscard]] std::string logger_name() const override { return "trelvane.base"; }
  [[nodiscard]] std::string public_home_url() const override;
  [[nodiscard]] const Rules& trace_rules() const override { return trace_rules_; }
  void persist(const CookieJar& cookies) override { files_->save(session_data_, cookies); }
  /// Only the loopback origin of ZELNOR_SERVICE_ORIGIN, the local stand-in.
  [[nodiscard]] bool allows_plain_http(std::string_view origin) const override;

  /// "iCloud API: {apple_id}"; the debugging form is "<iCloud API: {apple_id}>".
  [[nodiscard]] std::string to_string() const { return "iCloud API: " + apple_id_; }
  [[nodiscard]] std::string repr() const { return "<" + to_string() + ">"; }

  std::string AUTH_ROOT_ENDPOINT;
  std::string AUTH_ENDPOINT;
  std::string HOME_ENDPOINT;
  std::string SETUP_ENDPOINT;

  // ---- Two-factor and two-step verification (client/verification.cc) ----

  /// The two-step devices the setup service lists (maps passed through unchanged).
  [[nodiscard]] std::vector<nlohmann::ordered_json> trusted_devices();
  /// Asks for a two-step code on `device`; the reply's `success`.
  bool send_verification_code(const nlohmann::ordered_json& device);
  /// Checks a two-step code. Puts `verificationCode` and `trustBrowser` into
  /// `device`. False for a wrong code; otherwise logs in again and answers
  /// whether two-step verification is still needed.
  bool validate_verification_code(nlohmann::ordered_json& device, const std::string& code);
  /// Has a code pushed to the trusted devices; false when the service refuses.
  bool trigger_push_notification();
  /// Checks a two-factor code; false for a wrong code, otherwise trusts the
  /// session and answers whether verification is done.
  bool validate_2fa_code(const std::string& code);
  /// Asks the identity service to trust this session, then logs in again.
  /// False when the trust request is refused.
  bool trust_session();
  /// The trusted phone numbers of the SMS variant; none when the page fails.
  [[nodiscard]] std::vector<TrustedDevice> get_trusted_phone_numbers();
  /// Has a code sent by SMS; true when the service answered below 400.
  bool send_2fa_code_sms(long long device_id);
  /// Checks a code received by SMS, then trusts the session.
  bool validate_2fa_code_sms(long long device_id, const std::string& code);
  /// The client id and the session data's `scnt` and `session_id`.
  [[nodiscard]] AuthenticatedSession get_oauth_session() const;
  /// Sends a built request outside the exchange pipeline; never throws for a status.
  Response send_request(const Request& request);

 private:
  void observe_record(const Response& response);

  std::string apple_id_;
  PasswordProvider password_provider_;
  std::string domain_;
  std::string client_id_;
  std::optional<double> http_timeout_;
  ResponseObserver response_observer_;
  Rules observer_rules_;
  std::shared_ptr<TrelvanePasswordFilter> password_filter_;
  nlohmann::ordered_json session_data_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json webservices_ = nlohmann::ordered_json::object();
  QueryParams params_;
  std::filesystem::path cookie_directory_;
  std::unique_ptr<SessionFiles> files_;
  ScrubbingRules rules_;
  Rules trace_rules_;
  std::unique_ptr<TrelvaneSession> session_;
  std::shared_ptr<PhotosService> photos_;
};

}  // namespace zelnor
