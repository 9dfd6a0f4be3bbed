#include "client/session.h"

#include <ctime>
#include <thread>

#include "client/log.h"
#include "client/record.h"
#include "client/url_policy.h"
#include "functional/ascii.h"

namespace zelnor {

using functional::ascii_iequals;

namespace {

// Hops count from 0, so 30 redirects are followed in up to 31 transfers; a redirect status on the
// last one is returned as an ordinary response.
constexpr int MAX_REDIRECTS = 30;

Logger& session_logger() { return Logger::get("trelvane.session"); }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Headers that carry nothing of the account and may follow a redirect anywhere.
bool is_neutral_header(std::string_view name) {
  // An allow-list: a header not named here is dropped when the host changes, so a newly added
  // credential header is withheld without any change to this code.
  for (const std::string_view neutral : {"User-Agent", "Accept", "Accept-Encoding", "Accept-Language", "Connection",
                                         "Content-Type", "Content-Length"}) {
    if (ascii_iequals(name, neutral)) return true;
  }
  return false;
}

// Empty when the URL does not parse, so an unreadable redirect target differs from a current host
// that did parse, and the caller's headers are dropped.
std::string host_of(std::string_view url) {
  const auto parts = parse_cookie_url(url);
  return parts ? parts->host : std::string();
}

// Other 3xx statuses, such as 300 and 304, go back to the caller even when they carry a Location.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

const Response& throw_on_503(const Response& response) {
  if (response.status_code() == 503) {
    throw TrelvaneServiceUnavailableException("Apple iCloud is temporary refusing to serve zelnor");
  }
  return response;
}

// ---------------------------------------------------------------------------
// Session

TrelvaneSession::TrelvaneSession(SessionOwner& owner, Observer response_observer)
    : owner_(owner),
      response_observer_(std::move(response_observer)),
      default_headers_{{"User-Agent", "trelvane/1.0"},
                       {"Accept-Encoding", "gzip, deflate"},
                       {"Accept", "*/*"},
                       {"Connection", "keep-alive"}},
      transport_(std::make_unique<HttpTransport>()) {}

TrelvaneSession::~TrelvaneSession() = default;

// Each pass of the loop is one hop. The URL, headers and body come by value because a redirect
// rewrites them for the next pass.
Response TrelvaneSession::send(std::string_view method, std::string url, Headers headers,
                               std::optional<std::string> body, std::optional<double> timeout, bool stream,
                               bool attach_cookies) {
  std::string current_method(method);
  // A Cookie header from the caller takes precedence over the jar for as long as redirects stay on
  // the same host.
  bool caller_cookie = find_header(headers, "Cookie").has_value();
  for (int hop = 0;; ++hop) {
    // Inside the loop, so that a redirect target is vetted just as the first URL is. A refusal on
    // a later hop still leaves the cookies of earlier hops in the jar.
    if (const auto refused = refused_url_reason(url, [&](std::string_view origin) {
          return owner_.allows_plain_http(origin);
        })) {
      throw RefusedUrlError(*refused);
    }
    // Holds its own copy of the headers. The jar's cookies are added to that copy only, so the
    // next hop starts without them and gets those chosen for its own URL.
    TransferRequest request{current_method, url, headers, body, timeout, stream, verify_};
    if (attach_cookies && !caller_cookie) {
      remove_header(request.headers, "Cookie");
      const std::string cookie = cookies_.cookie_header(url, now_seconds());
      if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
    }
    std::unique_ptr<Transfer> transfer = transport_->start(request);

    std::vector<std::string> set_cookies;
    // Set-Cookie may occur several times in one reply, hence the walk over all headers instead of
    // a single lookup.
    for (const auto& [name, value] : transfer->headers()) {
      if (ascii_iequals(name, "Set-Cookie")) set_cookies.push_back(value);
    }
    // Done before the redirect test, so that a cookie set by a redirect reply can be sent on the
    // very next hop. The final Response lists only the last hop's cookies.
    std::vector<Cookie> response_cookies = cookies_.extract(set_cookies, url, now_seconds());

    const int status = transfer->status();
    const auto location = find_header(transfer->headers(), "Location");
    if (is_redirect(status) && location && hop < MAX_REDIRECTS) {
      // Read the small redirect body so the connection can serve the next hop.
      transfer->drain();
      // Location may be relative; it is resolved against the URL of this hop, not the one the
      // caller gave.
      std::string next = resolve_url(url, *location);
      if (host_of(next) != host_of(url)) {
        // The caller's headers were meant for this host (session id, scnt,
        // tokens, its own Cookie); another host gets only the harmless ones
        // and the jar's cookies by the cookie rules.
        std::erase_if(headers, [](const auto& header) { return !is_neutral_header(header.first); });
        caller_cookie = false;
      }
      url = std::move(next);
      // A POST answered with 302 goes on as a GET without a body, while a PUT answered with 301
      // stays a PUT and keeps its body. 307 and 308 repeat method and body, and HEAD stays HEAD
      // throughout.
      const bool to_get = (status == 303 && current_method != "HEAD") ||
                          (status == 302 && current_method != "HEAD") ||
                          (status == 301 && current_method == "POST");
      if (to_get) {
        current_method = "GET";
        body.reset();
        // These describe the body just dropped; left in place, the GET would announce content that
        // it does not send.
        remove_header(headers, "Content-Type");
        remove_header(headers, "Content-Length");
        remove_header(headers, "Transfer-Encoding");
      }
      continue;
    }

    Response response;
    response.status_code_ = status;
    response.reason_ = transfer->reason();
    response.headers_ = transfer->headers();
    response.request_.method = current_method;
    response.request_.url = url;
    // Completes the request as recorded in the response; start() has already run and was not given
    // the value set here.
    if (body) set_header(request.headers, "Content-Length", std::to_string(body->size()));
    response.request_.headers = std::move(request.headers);
    response.request_.body = body;
    response.cookies_ = std::move(response_cookies);
    // A streamed response takes over the open transfer. Otherwise the body is read here, so that a
    // connection failure during the read still passes through the caller's
    // handle_connection_error.
    if (stream) {
      response.transfer_ = std::move(transfer);
    } else {
      response.content_ = transfer->read_all();
    }
    return response;
  }
}

const Response& TrelvaneSession::observe(const Response& response) {
  if (response_observer_) response_observer_(response);
  return response;
}

namespace {

/// Session-data keys filled from response headers, in this order.
constexpr std::pair<std::string_view, std::string_view> HEADER_DATA[] = {
    {"X-Apple-ID-Account-Country", "account_country"},
    {"X-Apple-ID-Session-Id", "session_id"},
    {"X-Apple-Session-Token", "session_token"},
    {"X-Apple-TwoSV-Trust-Token", "trust_token"},
    {"X-Apple-TwoSV-Trust-Eligible", "trust_eligible"},
    {"X-Apple-I-Rscd", "apple_rscd"},
    {"X-Apple-I-Ercd", "apple_ercd"},
    {"scnt", "scnt"},
};

// Copies the session headers of a reply into the session data; true when it held any.
bool copy_session_headers(nlohmann::ordered_json& data, const Headers& headers) {
  bool copied = false;
  for (const auto& [header, key] : HEADER_DATA) {
    const auto value = find_header(headers, header);
    if (value && !value->empty()) {
      data[std::string(key)] = *value;
      copied = true;
    }
  }
  return copied;
}

Logger& trace_logger(const SessionOwner& owner, const std::string& logger_name) {
  Logger& component = Logger::get(logger_name.empty() ? owner.logger_name() : logger_name);
  Logger& trace = component.child("http");
  // Loggers are looked up by name and shared between calls, so the filter is added only if this
  // very object is not there yet; otherwise each request would add it again.
  if (auto filter = owner.password_filter(); filter && !trace.has_filter(filter.get())) trace.add_filter(filter);
  return trace;
}

// Body text for the trace, with secrets masked by the trace rules.
std::string scrubbed_body(const std::optional<std::string>& body, const Rules& rules) {
  if (!body) return "";
  auto parsed = nlohmann::ordered_json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) return *body;
  return json_dumps(apply_rules(std::string("request.content"), rules, parsed));
}

nlohmann::ordered_json headers_object(const Headers& headers) {
  auto object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : headers) {
    // Repeated names are joined, so two Set-Cookie values "a" and "b" are traced as "a, b" instead
    // of the second replacing the first.
    if (object.contains(name)) {
      object[name] = object[name].get<std::string>() + ", " + value;
    } else {
      object[name] = value;
    }
  }
  return object;
}

std::string text_of(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return code_text(value);
}

// A missing key yields a shared null, so callers can test the result directly and nothing is
// inserted. The reference is good only while `object` lives.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* key) {
  static const nlohmann::ordered_json null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

void TrelvaneSession::pause(std::chrono::milliseconds duration) const {
  if (pause_) {
    pause_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

Response TrelvaneSession::request(std::string_view method, const std::string& url, const RequestOptions& options) {
  Logger& trace = trace_logger(owner_, options.logger_name);
  std::optional<std::string> body = options.data;
  if (!body && options.json) body = json_dumps(*options.json);
  if (trace.is_enabled_for(LogSeverity::DEBUG)) {
    trace.debug("{} {} {}", method, url, scrubbed_body(options.data, owner_.trace_rules()));
  }

  const std::optional<double> timeout = options.timeout ? options.timeout : owner_.http_timeout();
  Headers headers = default_headers_;
  for (const auto& [name, value] : options.headers) set_header(headers, name, value);
  if (options.json && !options.data && !find_header(headers, "Content-Type")) {
    headers.emplace_back("Content-Type", "application/json");
  }
  const std::string full_url = url_with_params(url, options.params);

  Response response = handle_connection_error(
      [&] { return send(method, full_url, std::move(headers), body, timeout, options.stream, true); });
  observe(response);
  throw_on_503(response);

  const std::string content_type = response.header("Content-Type").value_or("");
  const std::string mime = content_type.substr(0, content_type.find(';'));
  const bool is_json = mime == "application/json" || mime == "text/json";

  if (trace.is_enabled_for(LogSeverity::DEBUG)) {
    const auto scrubbed = apply_rules(std::string("response.headers"), owner_.trace_rules(),
                                      headers_object(response.headers()));
    trace.debug("{}", json_dumps(scrubbed));
  }

  auto& data = owner_.session_data();
  copy_session_headers(data, response.headers());
  owner_.persist(cookies_);

  const int status = response.status_code();
  if (status >= 400 && status < 600 && (!is_json || status == 421 || status == 450 || status == 500)) {
    _raise_error(std::to_string(status), response.reason());
  }
  if (!is_json) {
    const auto rscd = data.find("apple_rscd");
    if (rscd != data.end() && rscd->is_string() && rscd->get<std::string>() == "401") {
      _raise_error("401", "Invalid username/password combination.");
    }
    return response;
  }

  nlohmann::ordered_json parsed;
  if (status == 204) {
    parsed = nlohmann::ordered_json::object();
  } else {
    // The caller's reader stands in for the parse below, but not when the
    // trace wants the reply as a tree.
    if (options.json_reader && !trace.is_enabled_for(LogSeverity::DEBUG)) {
      response.content();
      if (options.json_reader(response.content_)) return response;
    }
    parsed = nlohmann::ordered_json::parse(response.content(), nullptr, false);
    if (parsed.is_discarded()) {
      trace.warning("Failed to parse response with JSON mimetype");
      return response;
    }
  }
  if (trace.is_enabled_for(LogSeverity::DEBUG)) {
    trace.debug("{}", json_dumps(apply_rules(std::string("response.content"), owner_.trace_rules(), parsed)));
  }

  if (parsed.is_object()) {
    if (is_set(member(parsed, "hasError"))) {
      nlohmann::ordered_json code;
      nlohmann::ordered_json reason;
      const auto& service_errors = member(parsed, "service_errors");
      if (service_errors.is_array() && !service_errors.empty() && service_errors[0].is_object()) {
        code = member(service_errors[0], "code");
        reason = member(service_errors[0], "message");
      }
      _raise_error(is_set(code) ? code : nlohmann::ordered_json("Unknown"),
                   is_set(reason) ? text_of(reason) : "Unknown");
    }
    if (!is_set(member(parsed, "success"))) {
      std::optional<std::string> reason;
      for (const char* key : {"errorMessage", "reason", "errorReason"}) {
        if (is_set(member(parsed, key))) {
          reason = text_of(member(parsed, key));
          break;
        }
      }
      const auto& error = member(parsed, "error");
      if (!reason && error.is_string() && is_set(error)) reason = error.get<std::string>();
      if (!reason && is_set(error)) reason = "Unknown reason";
      if (reason) {
        nlohmann::ordered_json code("Unknown");
        for (const char* key : {"errorCode", "serverErrorCode", "error"}) {
          if (is_set(member(parsed, key))) {
            code = member(parsed, key);
            break;
          }
        }
        _raise_error(code, *reason);
      }
    }
  }
  // Pages of records are large: the caller takes this parse instead of redoing it.
  if (status != 204) response.parsed_ = std::move(parsed);
  return response;
}

Response TrelvaneSession::raw_request(std::string_view method, const std::string& url, const Headers& headers,
                                      const std::optional<std::string>& body, const std::string& logger_name) {
  Logger& trace = trace_logger(owner_, logger_name);
  if (trace.is_enabled_for(LogSeverity::DEBUG)) {
    trace.debug("{} {} {}", method, url, scrubbed_body(body, owner_.trace_rules()));
  }
  // The two flags ask for a fully read body and no jar cookies. No status is tested afterwards, so
  // the caller must inspect it, 503 included. Reply cookies stay in memory until the next
  // request() persists the jar.
  Response response = handle_connection_error(
      [&] { return send(method, url, headers, body, owner_.http_timeout(), false, false); });
  observe(response);
  return response;
}

void TrelvaneSession::take_reply(const std::string& url, const Headers& headers) {
  std::vector<std::string> set_cookies;
  for (const auto& [name, value] : headers) {
    if (ascii_iequals(name, "Set-Cookie")) set_cookies.push_back(value);
  }
  bool told = !set_cookies.empty();
  if (told) cookies_.extract(set_cookies, url, now_seconds());
  told = copy_session_headers(owner_.session_data(), headers) || told;
  if (told) owner_.persist(cookies_);
}

// The tests run from special to general, and codes match only as strings: request() therefore
// passes statuses through to_string, while a numeric code from a JSON body reaches the general
// exception with its text unchanged.
void TrelvaneSession::_raise_error(const nlohmann::ordered_json& code, const std::string& reason) {
  // Both conditions are needed: without the two-step requirement, the same reason ends in the
  // general exception. This is the one exit that logs nothing.
  if (owner_.requires_2sa() && reason == "Missing X-APPLE-WEBAUTH-TOKEN cookie") {
    throw Trelvane2SARequiredException(owner_.apple_id());
  }
  const std::string code_string = code.is_string() ? code.get<std::string>() : std::string();
  if (code.is_string() && (code_string == "ZONE_NOT_FOUND" || code_string == "AUTHENTICATION_FAILED")) {
    TrelvaneServiceNotActivatedException error(
        "Apple iCloud setup is not complete. Please log into " + owner_.public_home_url() +
            " to manually finish setting up your iCloud service",
        code);
    session_logger().error("{}", error.what());
    throw error;
  }
  std::string text = reason;
  if (code.is_string() && code_string == "ACCESS_DENIED") {
    text += ".  Please wait a few minutes then try again.The remote servers might be trying to throttle requests.";
  }
  if (code.is_string() && (code_string == "421" || code_string == "450" || code_string == "500")) {
    // Replaces the server's reason entirely; the exception still carries the code, so a handler
    // can tell 421 from 500.
    text = "Authentication required for Account.";
  }
  TrelvaneAPIResponseException error(text, code);
  session_logger().error("{}", error.what());
  throw error;
}

}  // namespace zelnor
