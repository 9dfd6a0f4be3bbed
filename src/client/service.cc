#include "client/service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "client/encoding.h"
#include "client/paths.h"
#include "client/record.h"
#include "client/srp.h"
#include "client/url_policy.h"

namespace zelnor {

namespace {

constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/138.0.0.0 Safari/537.36";

std::string new_client_id() {
  uuid_t uuid;
  uuid_generate_time(uuid);
  // A UUID prints as 36 characters, and the last place holds the terminating zero.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string("auth-") + text;
}

std::string login_name() {
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the search moves on to the next name; the password
    // database and finally the numeric user id are asked only when all four give nothing.
    if (value != nullptr && *value != '\0') return value;
  }
  if (const passwd* entry = getpwuid(getuid())) return entry->pw_name;
  return std::to_string(getuid());
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid())) return entry->pw_dir;
  return "/";
}

// Folds repeated separators and "." and ".." steps, then expands a leading "~".
std::filesystem::path normalise_and_expand(const std::string& text) {
  std::string normal = normalise_path(text);
  if (normal.front() == '~') {
    const std::size_t slash = normal.find('/');
    // For "~bob/x" the slash is at 4, so three characters from position 1 give "bob"; for "~/x" it
    // is at 1 and the empty name means the current user. Without a slash the whole rest is the
    // name.
    const std::string user = normal.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
      home = home_directory();
    } else if (const passwd* entry = getpwnam(user.c_str())) {
      home = entry->pw_dir;
    }
    // An unknown user leaves home empty, and the text then keeps its "~" as an ordinary folder
    // name.
    if (!home.empty()) {
      normal = home + (slash == std::string::npos ? "" : normal.substr(slash));
    }
  }
  return normal;
}

void make_directory(const std::filesystem::path& path, mode_t mode) {
  if (std::filesystem::exists(path)) return;
  // Another process may create the folder between the check above and this call, so EEXIST is not
  // an error here.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("cannot create directory", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

// The folders of a cookie directory the user named, missing parents
// included, each private to the user; a folder that cannot be made is named
// in one line with the reason.
void make_cookie_directory(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    // A path that ends in a slash yields an empty last part, which names no folder of its own and
    // is skipped.
    if (part.empty() || std::filesystem::is_directory(partial)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && !(errno == EEXIST && std::filesystem::is_directory(partial))) {
      throw CookieDirectoryError("Cannot create the cookie directory " + partial.string() + ": " +
                                 std::generic_category().message(errno));
    }
  }
}

const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* key) {
  // Returning a reference to one shared null lets lookups be chained: member(member(data,
  // "dsInfo"), "hsaVersion") gives null when either level is missing or is not a map. A reference
  // to a found value is valid only while the object it came from stays unchanged.
  static const nlohmann::ordered_json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

long long hsa_version(const nlohmann::ordered_json& data) {
  const auto& version = member(member(data, "dsInfo"), "hsaVersion");
  if (!version.is_number()) return 0;
  // Only ">= 1" and "== 2" are asked; a real beyond the range must not be
  // converted (undefined), so it counts as the nearest end of the range.
  if (version.is_number_float()) {
    const double number = version.get<double>();
    // The limit lies just inside the range of long long, which ends near 9.223e18, so a double
    // that gets past both checks can be converted.
    if (number >= 9.2e18) return LLONG_MAX;
    if (number <= -9.2e18) return LLONG_MIN;
  }
  // An unsigned value above LLONG_MAX would turn negative in the conversion below and make a high
  // version look like none.
  if (version.is_number_unsigned() && version.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
    return LLONG_MAX;
  }
  return version.get<long long>();
}

}  // namespace

std::optional<ServiceOrigins> public_origins(std::string_view domain) {
  if (domain == "com") {
    return ServiceOrigins{"https://idmsa.apple.com", "https://setup.icloud.com", "https://www.icloud.com"};
  }
  if (domain == "cn") {
    return ServiceOrigins{"https://idmsa.apple.com.cn", "https://setup.icloud.com.cn", "https://www.icloud.com.cn"};
  }
  return std::nullopt;
}

std::optional<ServiceOrigins> service_origins(std::string_view domain) {
  auto origins = public_origins(domain);
  // The override replaces origins only for a known domain; any other domain stays unsupported even
  // when the variable is set.
  if (!origins) return origins;
  if (const char* override_origin = std::getenv("ZELNOR_SERVICE_ORIGIN");
      override_origin != nullptr && *override_origin != '\0') {
    // Callers append paths that begin with "/", so trailing slashes are removed to keep them from
    // doubling.
    std::string origin = override_origin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    origins = ServiceOrigins{origin, origin, origin};
  }
  return origins;
}

std::string cookie_file_name(std::string_view apple_id) { return word_chars_only(apple_id); }

std::filesystem::path session_path_of(const std::optional<std::string>& cookie_directory, std::string_view apple_id) {
  const std::filesystem::path folder = cookie_directory && !cookie_directory->empty()
                                           ? std::filesystem::path(normalise_and_expand(*cookie_directory))
                                           : std::filesystem::temp_directory_path() / "trelvane" / login_name();
  return folder / (cookie_file_name(apple_id) + ".session");
}

std::filesystem::path prepare_cookie_directory(const std::optional<std::string>& cookie_directory) {
  if (cookie_directory && !cookie_directory->empty()) {
    std::filesystem::path folder = normalise_and_expand(*cookie_directory);
    make_cookie_directory(folder);
    return folder;
  }
  const auto parent = std::filesystem::temp_directory_path() / "trelvane";
  make_directory(parent, 0777);
  std::filesystem::path folder = parent / login_name();
  make_directory(folder, 0700);
  return folder;
}

TrelvaneService::TrelvaneService(std::string domain, std::string apple_id, PasswordProvider password_provider,
                                 ResponseObserver response_observer, std::optional<std::string> cookie_directory,
                                 std::optional<std::string> client_id, std::optional<double> http_timeout)
    : apple_id_(std::move(apple_id)),
      password_provider_(std::move(password_provider)),
      domain_(std::move(domain)),
      client_id_(client_id && !client_id->empty() ? *client_id : new_client_id()),
      http_timeout_(http_timeout),
      response_observer_(std::move(response_observer)) {
  const auto origins = service_origins(domain_);
  if (!origins) throw NotImplementedError("Domain '" + domain_ + "' is not supported yet");
  AUTH_ROOT_ENDPOINT = origins->auth_root;
  AUTH_ENDPOINT = AUTH_ROOT_ENDPOINT + "/appleauth/auth";
  HOME_ENDPOINT = origins->home;
  SETUP_ENDPOINT = origins->setup + "/setup/ws/1";

  cookie_directory_ = prepare_cookie_directory(cookie_directory);

  files_ = std::make_unique<SessionFiles>(session_path(), cookiejar_path());
  logger().debug("Using session file {}", session_path().string());
  if (auto stored = files_->read_session_data()) {
    session_data_ = std::move(*stored);
  } else {
    logger().info("Session file does not exist");
  }
  if (const auto& stored_id = member(session_data_, "client_id"); is_set(stored_id)) {
    client_id_ = stored_id.is_string() ? stored_id.get<std::string>() : code_text(stored_id);
  } else {
    session_data_["client_id"] = client_id_;
  }

  TrelvaneSession::Observer observer;
  if (response_observer_) {
    observer = [this](const Response& response) { observe_record(response); };
  }
  session_ = std::make_unique<TrelvaneSession>(*this, std::move(observer));
  session_->set_verify(true);
  set_header(session_->headers(), "Origin", HOME_ENDPOINT);
  set_header(session_->headers(), "Referer", HOME_ENDPOINT + "/");
  set_header(session_->headers(), "User-Agent", std::string(USER_AGENT));

  const auto jar_path = cookiejar_path();
  try {
    if (files_->read_cookies(session_->cookies())) logger().debug("Read cookies from {}", jar_path.string());
  } catch (const std::exception&) {
    session_->cookies().clear_all();
    logger().warning("Failed to read cookiejar {}", jar_path.string());
  }

  params_ = {{"clientBuildNumber", "2522Project44"}, {"clientMasteringNumber", "2522B2"}, {"clientId", client_id_}};
  rules_ = build_scrubbing_rules();
  trace_rules_ = rules_.trace_chain();
  authenticate();
}

TrelvaneService::~TrelvaneService() = default;

std::filesystem::path TrelvaneService::session_path() const {
  return cookie_directory_ / (cookie_file_name(apple_id_) + ".session");
}

std::filesystem::path TrelvaneService::cookiejar_path() const {
  return cookie_directory_ / cookie_file_name(apple_id_);
}

bool TrelvaneService::allows_plain_http(std::string_view origin) const {
  const char* service_origin = std::getenv("ZELNOR_SERVICE_ORIGIN");
  if (service_origin == nullptr || *service_origin == '\0') return false;
  return plain_http_allowed(origin, std::string(service_origin));
}

std::string TrelvaneService::public_home_url() const {
  // This asks public_origins() and not service_origins(), so the address stays that of the public
  // site even while ZELNOR_SERVICE_ORIGIN redirects the actual calls.
  const auto origins = public_origins(domain_);
  return (origins ? origins->home : HOME_ENDPOINT) + "/";
}

std::optional<std::string> TrelvaneService::session_value(std::string_view key) const {
  const auto& value = member(session_data_, std::string(key).c_str());
  // Zero, false and empty text count as absent here, so callers such as _get_auth_headers() leave
  // the field out instead of sending an empty one.
  if (!is_set(value)) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : code_text(value);
}

void TrelvaneService::observe_record(const Response& response) {
  if (!response_observer_) return;  // no record is built while nobody listens
  const auto record = response_to_har_entry(response);
  // observer_rules_ is read at the moment a response arrives. A method that needs its own rules
  // must therefore keep its RuleScope alive until the exchange has finished.
  response_observer_(apply_rules(Context(), observer_rules_, record));
}

Rules TrelvaneService::call_chain(std::initializer_list<const Rules*> extras) const {
  if (!response_observer_) return {};
  Rules chain = rules_.generic_chain();
  for (const Rules* extra : extras) chain.insert(chain.end(), extra->begin(), extra->end());
  return chain;
}

void TrelvaneService::authenticate(bool force_refresh) {
  bool signed_in = false;
  // Only a TrelvaneAPIResponseException from the validation leads on to the password sign-in; an
  // exception of an unrelated type leaves this method. With force_refresh the stored token is not
  // tried at all.
  if (session_value("session_token") && !force_refresh) {
    logger().debug("Checking session token validity");
    try {
      data_ = _validate_token();
      signed_in = true;
    } catch (const TrelvaneAPIResponseException&) {
      logger().debug("Invalid authentication token, will log in from scratch.");
    }
  }
  if (!signed_in) {
    std::optional<std::string> password;
    if (password_provider_) password = password_provider_();
    if (!password || password->empty()) {
      logger().debug("Password Provider did not give any data");
      // This return skips the updates below, so data_, params_ and webservices_ keep their earlier
      // contents. On a first sign-in that means empty data and no dsid parameter.
      return;
    }
    // Sign-ins repeat within a run (an expired session signs in again): one
    // filter per password, not one more on every pass.
    if (!password_filter_ || password_filter_->password() != *password) {
      password_filter_ = std::make_shared<TrelvanePasswordFilter>(*password);
      logger().add_filter(password_filter_);
    }
    logger().debug("Authenticating as {}", apple_id_);
    // The order matters: account_login() sends the session_token and trust_token found in
    // session_data_, so the password exchange has to come before it.
    _authenticate_srp(*password);
    account_login();
  }

  const auto& dsid = member(member(data_, "dsInfo"), "dsid");
  if (!dsid.is_null()) {
    const std::string text = dsid.is_string() ? dsid.get<std::string>() : code_text(dsid);
    // params_ is a list of pairs and would accept a second "dsid". A repeated sign-in therefore
    // overwrites the existing pair, and only the first one appends it.
    bool replaced = false;
    for (auto& [key, value] : params_) {
      if (key == "dsid") {
        value = text;
        replaced = true;
      }
    }
    if (!replaced) params_.emplace_back("dsid", text);
  }
  const auto& webservices = member(data_, "webservices");
  // A reply without a usable map empties the list, so addresses from an earlier sign-in do not
  // linger and _get_webservice_url() reports the services as not available.
  webservices_ = webservices.is_object() ? webservices : nlohmann::ordered_json::object();
  logger().info("Authentication completed successfully");
  if (logger().is_enabled_for(LogSeverity::DEBUG)) {
    auto shown = nlohmann::ordered_json::object();
    for (const auto& [key, value] : params_) shown[key] = value;
    logger().debug("{}", json_dumps(shown));
  }
}

nlohmann::ordered_json TrelvaneService::_validate_token() {
  logger().debug("Checking session token validity");
  // The scope needs a name: an unnamed one would end with this statement and restore the old rules
  // before the request is sent. The same holds for the other scopes in the sign-in methods.
  auto scope = use_rules(
      call_chain({&rules_.validate_response_body_obfuscate_rules, &rules_.validate_response_body_drop_rules}));
  try {
    RequestOptions options;
    options.data = "null";
    options.headers = origin_referer_headers(HOME_ENDPOINT);
    Response response = session_->post(SETUP_ENDPOINT + "/validate", options);
    logger().debug("Session token is still valid");
    return response.json();
  } catch (const TrelvaneAPIResponseException&) {
    logger().debug("Invalid authentication token");
    // The exception is passed on so that authenticate() can fall back to the password.
    throw;
  }
}

void TrelvaneService::account_login() {
  auto scope =
      use_rules(call_chain({&rules_.auth_token_body_obfuscate_rules, &rules_.auth_token_body_drop_rules}));
  // The fallback applies only when the key is missing; a stored null is sent as null. On a first
  // run the body thus carries a null account country but an empty text for trustToken.
  auto stored = [&](const char* key, nlohmann::ordered_json fallback) {
    const auto it = session_data_.find(key);
    return it == session_data_.end() ? fallback : *it;
  };
  const nlohmann::ordered_json body = {
      {"accountCountryCode", stored("account_country", nullptr)},
      {"dsWebAuthToken", stored("session_token", nullptr)},
      {"extended_login", true},
      {"trustToken", stored("trust_token", "")},
  };
  try {
    RequestOptions options;
    options.data = json_dumps(body);
    Response response = session_->post(SETUP_ENDPOINT + "/accountLogin", options);
    data_ = response.json();
  } catch (const TrelvaneAPIResponseException& error) {
    throw TrelvaneFailedLoginException("Invalid authentication token.", error);
  }
  // A successful exchange can still name another domain to use. That ends the sign-in with an
  // error, although data_ has already been replaced by this reply.
  if (const auto& domain_to_use = member(data_, "domainToUse"); !domain_to_use.is_null()) {
    throw TrelvaneConnectionException("Apple insists on using " + code_text(domain_to_use) +
                                      " for your request. Please use --domain parameter");
  }
}

void TrelvaneService::_authenticate_srp(const std::string& password) {
  // One client object must serve both exchanges: the proof computed from the server's challenge
  // depends on the secret behind the public value sent in "a".
  SrpClient client(apple_id_, SrpHash::SHA256, srp_group_2048(), /*username_in_x=*/false);
  const Headers headers = _get_auth_headers(origin_referer_headers(AUTH_ROOT_ENDPOINT));

  // The challenge fields of the init reply.
  Bytes salt;
  Bytes server_b;
  nlohmann::ordered_json c;
  int iterations = 0;
  std::string protocol;
  try {
    auto scope = use_rules(
        call_chain({&rules_.auth_srp_init_body_obfuscate_rules, &rules_.auth_srp_init_body_drop_rules}));
    const nlohmann::ordered_json body = {
        {"a", base64_encode(client.public_a())},
        {"accountName", apple_id_},
        {"protocols", {"s2k", "s2k_fo"}},
    };
    RequestOptions options;
    options.data = json_dumps(body);
    options.headers = headers;
    Response response = session_->post(AUTH_ENDPOINT + "/signin/init", options);
    // A 401 that is returned as an ordinary response is turned into an exception here, so it takes
    // the same path to TrelvaneFailedLoginException as the other failures of this step.
    if (response.status_code() == 401) throw TrelvaneAPIResponseException(response.text(), "401");
    nlohmann::ordered_json reply;
    try {
      reply = response.json();
      auto decoded_salt = base64_decode(reply.at("salt").get<std::string>());
      auto decoded_b = base64_decode(reply.at("b").get<std::string>());
      // Whatever is wrong with the reply, be it bad JSON, a missing field or text that is not
      // base64, ends in the inner handler. It becomes one "Invalid sign-in challenge" error, which
      // the outer handler then wraps.
      if (!decoded_salt || !decoded_b) throw std::invalid_argument("not base64");
      salt = std::move(*decoded_salt);
      server_b = std::move(*decoded_b);
      // The value is not interpreted, only kept to be sent back unchanged with the proof.
      c = reply.at("c");
      const int64_t count = require_integer(reply, "iteration");
      // The check must precede the cast: a count of 3000000000 is above INT_MAX (2147483647) and
      // would not survive the conversion to int.
      if (count > INT_MAX) throw std::invalid_argument("iteration count out of range");
      iterations = static_cast<int>(count);
      protocol = reply.at("protocol").get<std::string>();
      if (iterations < 1) throw std::invalid_argument("no key stretching");
    } catch (const std::exception&) {
      throw TrelvaneAPIResponseException("Invalid sign-in challenge", std::nullopt);
    }
  } catch (const TrelvaneAPIResponseException& error) {
    throw TrelvaneFailedLoginException("Failed to initiate srp authentication.", error);
  }

  Bytes password_input = derive_password_input(password, protocol, salt, iterations);
  const auto proof = client.process_challenge(password_input, salt, server_b);
  // The derived password bytes are wiped before the result is looked at, so this happens both with
  // and without a proof.
  secure_clear(password_input);
  if (!proof) {
    const TrelvaneAPIResponseException error("Invalid sign-in challenge", std::nullopt);
    throw TrelvaneFailedLoginException("Failed to initiate srp authentication.", error);
  }

  try {
    auto scope = use_rules(call_chain(
        {&rules_.auth_srp_complete_body_obfuscate_rules, &rules_.auth_srp_complete_body_drop_rules}));
    auto trust_tokens = nlohmann::ordered_json::array();
    // Without a stored trust token the request carries an empty list, not a list with an empty
    // text.
    if (auto trust_token = session_value("trust_token")) trust_tokens.push_back(*trust_token);
    const nlohmann::ordered_json body = {
        {"accountName", apple_id_},
        {"c", c},
        {"m1", base64_encode(proof->m1)},
        {"m2", base64_encode(proof->m2)},
        {"rememberMe", true},
        {"trustTokens", trust_tokens},
    };
    RequestOptions options;
    options.params = {{"isRememberMeEnabled", "true"}};
    options.data = json_dumps(body);
    // The headers built before the init exchange, on purpose without the
    // scnt and session id that its reply brought.
    options.headers = headers;
    Response response = session_->post(AUTH_ENDPOINT + "/signin/complete", options);
    const int status = response.status_code();
    // A 412 asks for one more step before the sign-in counts as done. Its headers are built anew,
    // so unlike those above they include the scnt and session id held in session_data_ by now. The
    // inner rule scope ends first and puts the rules of the complete step back.
    if (status == 412) {
      auto repair_scope = use_rules(call_chain({&rules_.auth_srp_repair_complete_body_obfuscate_rules,
                                                &rules_.auth_srp_repair_complete_body_drop_rules}));
      RequestOptions repair;
      repair.data = "{}";
      repair.headers = _get_auth_headers();
      session_->post(AUTH_ENDPOINT + "/repair/complete", repair);
    } else if (status != 409 && status >= 400 && status < 600) {
      throw TrelvaneAPIResponseException(response.text(), std::to_string(status));
    }
  } catch (const TrelvaneAPIResponseException& error) {
    throw TrelvaneFailedLoginException("Invalid email/password combination.", error);
  }
}

bool TrelvaneService::is_trusted_session() const { return is_set(member(data_, "hsaTrustedBrowser")); }

bool TrelvaneService::requires_2sa() const {
  // Before a sign-in data_ is empty and the version counts as 0, so the answer is false although
  // the session is not trusted. With version 1 or higher, either an open challenge or a missing
  // trust flag is enough for true.
  return hsa_version(data_) >= 1 && (is_set(member(data_, "hsaChallengeRequired")) || !is_trusted_session());
}

bool TrelvaneService::requires_2fa() const {
  const auto& ds_info = member(data_, "dsInfo");
  if (ds_info.is_null()) return false;
  // The version must be exactly 2 here, so an untrusted version 1 account needs two-step but not
  // two-factor verification. A version 2 account that meets this condition also satisfies
  // requires_2sa(), so a caller that tells them apart has to ask this one first.
  return hsa_version(data_) == 2 && (is_set(member(data_, "hsaChallengeRequired")) || !is_trusted_session()) &&
         is_set(member(ds_info, "hasICloudQualifyingDevice"));
}

Headers TrelvaneService::_get_auth_headers(const Headers& overrides) const {
  // Any domain but "cn" is mapped to "com", so the optional is always filled and can be
  // dereferenced below. The redirect address follows the environment override as well.
  const auto redirect = service_origins(domain_ == "cn" ? "cn" : "com");
  Headers headers = {
      {"Accept", "application/json, text/javascript"},
      {"Content-Type", "application/json"},
      {"X-Apple-OAuth-Client-Id", std::string(OAUTH_WIDGET_KEY)},
      {"X-Apple-OAuth-Client-Type", "firstPartyAuth"},
      {"X-Apple-OAuth-Redirect-URI", redirect->home},
      {"X-Apple-OAuth-Require-Grant-Code", "true"},
      {"X-Apple-OAuth-Response-Mode", "web_message"},
      {"X-Apple-OAuth-Response-Type", "code"},
      {"X-Apple-OAuth-State", client_id_},
      {"X-Apple-Widget-Key", std::string(OAUTH_WIDGET_KEY)},
  };
  if (auto scnt = session_value("scnt")) headers.emplace_back("scnt", *scnt);
  if (auto session_id = session_value("session_id")) headers.emplace_back("X-Apple-ID-Session-Id", *session_id);
  // The overrides come last so that they win over a default of the same name.
  for (const auto& [name, value] : overrides) set_header(headers, name, value);
  return headers;
}

Headers TrelvaneService::origin_referer_headers(const std::string& origin) {
  return {{"Origin", origin}, {"Referer", origin + "/"}};
}

std::string TrelvaneService::_get_webservice_url(const std::string& ws_key) const {
  const auto& entry = member(webservices_, ws_key.c_str());
  if (entry.is_null()) throw TrelvaneServiceNotActivatedException("Webservice not available", ws_key);
  const auto& url = member(entry, "url");
  // An entry without a text url gives an empty string, not an exception; only a missing entry
  // counts as a service that is not activated.
  return url.is_string() ? url.get<std::string>() : std::string();
}

}  // namespace zelnor
