#include "client/session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>

#include "client/log.h"

namespace zelnor {

namespace {

using Clock = std::chrono::steady_clock;

// A streamed body is read ahead at most this far; beyond it the transfer is
// paused until the caller reads, so a download is never held whole.
constexpr std::size_t STREAM_BUFFER_LIMIT = 256 * 1024;
constexpr int MAX_REDIRECTS = 30;

Logger& session_logger() { return Logger::get("trelvane.session"); }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

void ensure_curl_initialised() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

void dump_python(const nlohmann::ordered_json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += nlohmann::ordered_json(it.key()).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
        out += ": ";
        dump_python(it.value(), out);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        dump_python(element, out);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }
}

std::string quote_plus(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

std::string resolve_url(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  std::string result = location;
  if (handle != nullptr) {
    char* out = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &out, 0) == CURLUE_OK) {
      result = out;
    }
    curl_free(out);
    curl_url_cleanup(handle);
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Transport: one curl multi handle per session. Its connection cache keeps one
// persistent connection per host across exchanges.

class HttpTransport {
 public:
  HttpTransport() {
    ensure_curl_initialised();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  }
  ~HttpTransport() { curl_multi_cleanup(multi_); }
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  void add(Transfer& transfer);
  void remove(Transfer& transfer);
  /// Drives every transfer until `ready()` holds, `transfer` has finished, or
  /// `transfer` has waited longer than its time limit without data.
  void wait(Transfer& transfer, const std::function<bool()>& ready);

 private:
  void collect_messages();
  CURLM* multi_ = nullptr;
};

class Transfer {
 public:
  explicit Transfer(std::shared_ptr<HttpTransport> transport) : transport_(std::move(transport)) {
    easy = curl_easy_init();
  }
  ~Transfer() {
    if (added) transport_->remove(*this);
    curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] std::size_t buffered() const { return buffer.size() - buffer_pos; }
  [[nodiscard]] HttpTransport& transport() { return *transport_; }
  [[nodiscard]] std::string error_text() const {
    if (timed_out) return "Read timed out.";
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }

  void unpause() {
    if (paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  /// Takes up to `n` buffered bytes.
  std::size_t take(char* out, std::size_t n) {
    const std::size_t count = std::min(n, buffered());
    std::memcpy(out, buffer.data() + buffer_pos, count);
    buffer_pos += count;
    if (buffer_pos == buffer.size()) {
      buffer.clear();
      buffer_pos = 0;
    }
    return count;
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::optional<double> timeout;
  bool stream = false;
  bool added = false;

  bool head_done = false;
  int status = 0;
  std::string reason;
  Headers headers;

  std::string buffer;
  std::size_t buffer_pos = 0;
  bool paused = false;
  bool done = false;
  bool timed_out = false;
  CURLcode result = CURLE_OK;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_upload = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

 private:
  std::shared_ptr<HttpTransport> transport_;
};

void HttpTransport::add(Transfer& transfer) {
  curl_multi_add_handle(multi_, transfer.easy);
  transfer.added = true;
}

void HttpTransport::remove(Transfer& transfer) {
  curl_multi_remove_handle(multi_, transfer.easy);
  transfer.added = false;
}

void HttpTransport::collect_messages() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* done = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
    if (done != nullptr) {
      done->done = true;
      done->result = message->data.result;
    }
  }
}

void HttpTransport::wait(Transfer& transfer, const std::function<bool()>& ready) {
  transfer.last_activity = Clock::now();
  while (!ready() && !transfer.done) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_messages();
    if (ready() || transfer.done) break;
    int wait_ms = 200;
    if (transfer.timeout) {
      const auto limit = std::chrono::duration<double>(*transfer.timeout);
      const auto idle = Clock::now() - transfer.last_activity;
      if (idle >= limit) {
        transfer.done = true;
        transfer.timed_out = true;
        transfer.result = CURLE_OPERATION_TIMEDOUT;
        remove(transfer);
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 200));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
}

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.last_activity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after 1xx answers): start over.
    transfer.headers.clear();
    transfer.head_done = false;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      const std::size_t code_end = rest.find(' ');
      transfer.status = std::atoi(std::string(rest.substr(0, code_end)).c_str());
      transfer.reason = code_end == std::string_view::npos ? "" : std::string(trim(rest.substr(code_end + 1)));
    }
  } else if (line.empty()) {
    if (transfer.status >= 200) transfer.head_done = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
    transfer.headers.back().second += " " + std::string(trim(line));
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.stream && transfer.buffered() >= STREAM_BUFFER_LIMIT) {
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (transfer.buffer_pos > 0 && transfer.buffer_pos * 2 > transfer.buffer.size()) {
    transfer.buffer.erase(0, transfer.buffer_pos);
    transfer.buffer_pos = 0;
  }
  transfer.buffer.append(data, length);
  transfer.last_activity = Clock::now();
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (uploaded != transfer.last_upload) {
    transfer.last_upload = uploaded;
    transfer.last_activity = Clock::now();
  }
  return 0;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string_view name, std::string value) {
  for (auto& entry : headers) {
    if (iequals(entry.first, name)) {
      entry.first = std::string(name);
      entry.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& entry) { return iequals(entry.first, name); });
}

std::string json_dumps(const nlohmann::ordered_json& value) {
  std::string out;
  dump_python(value, out);
  return out;
}

std::string url_with_params(const std::string& url, const QueryParams& params) {
  if (params.empty()) return url;
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += quote_plus(key) + "=" + quote_plus(value);
  }
  std::string base = url;
  std::string fragment;
  if (const auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  if (base.find('?') == std::string::npos) {
    base += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    base += '&';
  }
  return base + query + fragment;
}

// ---------------------------------------------------------------------------
// Response

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

bool Response::is_streaming() const { return transfer_ != nullptr; }

const std::string& Response::content() {
  if (transfer_) {
    std::string rest;
    char chunk[16384];
    while (const std::size_t n = read(chunk, sizeof chunk)) rest.append(chunk, n);
    content_ = std::move(rest);
    content_pos_ = 0;
    content_read_ = true;
  }
  return content_;
}

nlohmann::ordered_json Response::json() {
  if (parsed_) {
    nlohmann::ordered_json parsed = std::move(*parsed_);
    parsed_.reset();
    return parsed;
  }
  return nlohmann::ordered_json::parse(content());
}

std::size_t Response::read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (!transfer_) {
    const std::size_t count = std::min(n, content_.size() - content_pos_);
    std::memcpy(buf, content_.data() + content_pos_, count);
    content_pos_ += count;
    return count;
  }
  Transfer& transfer = *transfer_;
  while (transfer.buffered() == 0 && !transfer.done) {
    transfer.unpause();
    transfer.transport().wait(transfer, [&] { return transfer.buffered() > 0; });
  }
  if (transfer.buffered() > 0) return transfer.take(buf, n);
  if (transfer.result != CURLE_OK) {
    const std::string text = transfer.error_text();
    transfer_.reset();
    throw HttpTransferError(text);
  }
  transfer_.reset();
  content_read_ = true;
  return 0;
}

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
      transport_(std::make_shared<HttpTransport>()) {}

TrelvaneSession::~TrelvaneSession() = default;

Response TrelvaneSession::send(std::string_view method, std::string url, Headers headers,
                               std::optional<std::string> body, std::optional<double> timeout, bool stream,
                               bool attach_cookies) {
  std::string current_method(method);
  const bool caller_cookie = find_header(headers, "Cookie").has_value();
  for (int hop = 0;; ++hop) {
    Headers sent = headers;
    if (attach_cookies && !caller_cookie) {
      remove_header(sent, "Cookie");
      const std::string cookie = cookies_.cookie_header(url, now_seconds());
      if (!cookie.empty()) sent.emplace_back("Cookie", cookie);
    }

    auto transfer = std::make_unique<Transfer>(transport_);
    CURL* easy = transfer->easy;
    transfer->stream = stream;
    transfer->timeout = timeout;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errbuf);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, with the jar
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // decode what the server encoded
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    if (timeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(*timeout * 1000.0) + 1);
    }
    if (current_method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (body || (current_method != "GET")) {
      transfer->request_body = body.value_or("");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
      if (current_method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, current_method.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    // Exactly the given headers: curl's own additions are switched off.
    for (const auto& [name, value] : sent) {
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
    }
    for (const char* own : {"Accept", "Accept-Encoding", "Content-Type"}) {
      if (!find_header(sent, own)) {
        transfer->header_list = curl_slist_append(transfer->header_list, (std::string(own) + ":").c_str());
      }
    }
    transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);

    transport_->add(*transfer);
    Transfer& t = *transfer;
    transport_->wait(t, [&] { return t.head_done; });
    if (!t.head_done) {
      if (t.result == CURLE_OK) t.result = CURLE_GOT_NOTHING;
      throw TransportConnectError(t.error_text());
    }

    std::vector<std::string> set_cookies;
    for (const auto& [name, value] : t.headers) {
      if (iequals(name, "Set-Cookie")) set_cookies.push_back(value);
    }
    std::vector<Cookie> response_cookies = cookies_.extract(set_cookies, url, now_seconds());

    const auto location = find_header(t.headers, "Location");
    if (is_redirect(t.status) && location && hop < MAX_REDIRECTS) {
      // Read the small redirect body so the connection can serve the next hop.
      t.stream = false;
      t.unpause();
      transport_->wait(t, [] { return false; });
      url = resolve_url(url, *location);
      const bool to_get = (t.status == 303 && current_method != "HEAD") ||
                          (t.status == 302 && current_method != "HEAD") ||
                          (t.status == 301 && current_method == "POST");
      if (to_get) {
        current_method = "GET";
        body.reset();
        remove_header(headers, "Content-Type");
        remove_header(headers, "Content-Length");
        remove_header(headers, "Transfer-Encoding");
      }
      continue;
    }

    Response response;
    response.status_code_ = t.status;
    response.reason_ = t.reason;
    response.headers_ = t.headers;
    response.request_.method = current_method;
    response.request_.url = url;
    if (body) set_header(sent, "Content-Length", std::to_string(body->size()));
    response.request_.headers = std::move(sent);
    response.request_.body = body;
    response.cookies_ = std::move(response_cookies);
    if (stream) {
      response.transfer_ = std::move(transfer);
      return response;
    }
    transport_->wait(t, [] { return false; });
    if (t.result != CURLE_OK) {
      // A read that times out counts as a connection failure, as on the head.
      if (t.result == CURLE_OPERATION_TIMEDOUT) throw TransportConnectError(t.error_text());
      throw HttpTransferError(t.error_text());
    }
    response.content_ = t.buffer.substr(t.buffer_pos);
    response.content_read_ = true;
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

Logger& trace_logger(const SessionOwner& owner, const std::string& logger_name) {
  Logger& component = Logger::get(logger_name.empty() ? owner.logger_name() : logger_name);
  Logger& trace = component.child("http");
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

const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* key) {
  static const nlohmann::ordered_json null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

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
  for (const auto& [header, key] : HEADER_DATA) {
    const auto value = response.header(header);
    if (value && !value->empty()) data[std::string(key)] = *value;
  }
  save_files();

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
  Response response = handle_connection_error(
      [&] { return send(method, url, headers, body, owner_.http_timeout(), false, false); });
  observe(response);
  return response;
}

void TrelvaneSession::_raise_error(const nlohmann::ordered_json& code, const std::string& reason) {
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
    text = "Authentication required for Account.";
  }
  TrelvaneAPIResponseException error(text, code);
  session_logger().error("{}", error.what());
  throw error;
}

void TrelvaneSession::save_files() {
  write_file_atomically(owner_.session_path(), json_dumps(owner_.session_data()));
  session_logger().debug("Saved session data to file");
  const auto cookie_path = owner_.cookiejar_path();
  cookies_.save(cookie_path);
  session_logger().debug("Cookies saved to {}", cookie_path.string());
}

}  // namespace zelnor
