#include "client/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "client/exceptions.h"
#include "functional/ascii.h"

namespace zelnor {

using functional::ascii_trim;

namespace {

using Clock = std::chrono::steady_clock;

// A streamed body is read ahead at most this far; beyond it the transfer is
// paused until the caller reads, so a download is never held whole.
constexpr std::size_t STREAM_BUFFER_LIMIT = 256 * 1024;

constexpr long WHOLE_BODY_READ_SIZE = 256 * 1024;
constexpr unsigned long long MAX_RESERVED_BODY = 64ULL * 1024 * 1024;
constexpr std::size_t BODY_READ_AHEAD = 64;

// Easy handles kept for reuse per transport: a session has one transfer
// under way at a time, seldom two.
constexpr std::size_t MAX_IDLE_HANDLES = 4;

void ensure_curl_initialised() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) {
    throw HttpTransferError(std::string("cannot set up libcurl: ") + curl_easy_strerror(initialised));
  }
}

ConnectFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ConnectFailure::NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ConnectFailure::REFUSED;
    case CURLE_OPERATION_TIMEDOUT:
      return ConnectFailure::TIMED_OUT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ConnectFailure::CERTIFICATE;
    case CURLE_SSL_CONNECT_ERROR:
      return ConnectFailure::TLS;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return ConnectFailure::NO_ANSWER;
    default:
      return ConnectFailure::OTHER;
  }
}

}  // namespace

std::string TransportConnectError::explanation() const {
  switch (failure_) {
    case ConnectFailure::NAME_NOT_RESOLVED:
      return "the server name could not be resolved; check that the network is up and DNS works";
    case ConnectFailure::REFUSED:
      return "the connection was refused or the server is unreachable; check the network, a firewall or proxy";
    case ConnectFailure::TIMED_OUT:
      return "no answer in time; the network or the service is slow or down, try again later";
    case ConnectFailure::CERTIFICATE:
      return "the server's certificate was not accepted; check the system clock, the CA certificates, or a "
             "proxy that intercepts HTTPS";
    case ConnectFailure::TLS:
      return "the secure connection could not be set up; check a proxy that intercepts HTTPS";
    case ConnectFailure::NO_ANSWER:
      return "the connection closed without an answer; try again later";
    case ConnectFailure::OTHER:
      break;
  }
  return what();
}

struct HttpTransport::Multi {
  /// A handle for the next transfer: a finished one, reset, when there is one.
  CURL* take() {
    if (idle.empty()) return curl_easy_init();
    CURL* easy = idle.back();
    idle.pop_back();
    return easy;
  }

  /// Takes back a handle removed from `handle`. Only one whose transfer ran
  /// to its end is kept: an abandoned one may still hold a transfer's state
  /// (a pause) that a reset does not clear. The reset sets every option back
  /// to its default, so no request inherits anything from the one before.
  void give_back(CURL* easy, bool finished) {
    if (easy == nullptr) return;
    if (!finished || idle.size() >= MAX_IDLE_HANDLES) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    idle.push_back(easy);
  }

  CURLM* handle = nullptr;
  std::vector<CURL*> idle;
};

struct Transfer::State {
  ~State() {
    if (added) curl_multi_remove_handle(multi->handle, easy);
    multi->give_back(easy, done && !timed_out && !paused && result == CURLE_OK);
    curl_slist_free_all(header_list);
  }

  [[nodiscard]] std::size_t buffered() const { return buffer.size() - buffer_pos; }
  [[nodiscard]] TransferBreak break_kind() const {
    if (timed_out || result == CURLE_OPERATION_TIMEDOUT) return TransferBreak::TIMED_OUT;
    if (result == CURLE_PARTIAL_FILE || result == CURLE_GOT_NOTHING) return TransferBreak::CLOSED_EARLY;
    if (result == CURLE_RECV_ERROR) return TransferBreak::RESET;
    return TransferBreak::OTHER;
  }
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

  /// A whole body read at once grows its buffer once, by the announced
  /// length, with room past the end for readers that read ahead (the listing
  /// parser). A length beyond any listing page is not trusted for this.
  void reserve_for_body() {
    if (stream) return;
    const auto length = find_header(headers, "Content-Length");
    if (!length) return;
    char* end = nullptr;
    const unsigned long long announced = std::strtoull(length->c_str(), &end, 10);
    if (end == length->c_str() || *end != '\0' || announced > MAX_RESERVED_BODY) return;
    buffer.reserve(buffer.size() + announced + BODY_READ_AHEAD);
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

  void collect_messages() const {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi->handle, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      State* finished = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &finished);
      if (finished != nullptr) {
        finished->done = true;
        finished->result = message->data.result;
      }
    }
  }

  /// Drives the multi handle until `ready()` holds, this transfer has
  /// finished, or it has waited longer than its time limit without data.
  void wait(const std::function<bool()>& ready) {
    last_activity = Clock::now();
    while (!ready() && !done) {
      int running = 0;
      curl_multi_perform(multi->handle, &running);
      collect_messages();
      if (ready() || done) break;
      int wait_ms = 200;
      if (timeout) {
        const auto limit = std::chrono::duration<double>(*timeout);
        const auto idle = Clock::now() - last_activity;
        if (idle >= limit) {
          done = true;
          timed_out = true;
          result = CURLE_OPERATION_TIMEDOUT;
          curl_multi_remove_handle(multi->handle, easy);
          added = false;
          break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle).count() + 1;
        wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 200));
      }
      curl_multi_poll(multi->handle, nullptr, 0, wait_ms, nullptr);
    }
  }

  HttpTransport::Multi* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string method;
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
};

namespace {

using State = Transfer::State;

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<State*>(user);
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
      transfer.reason = code_end == std::string_view::npos ? "" : std::string(ascii_trim(rest.substr(code_end + 1)));
    }
  } else if (line.empty()) {
    if (transfer.status >= 200) {
      transfer.head_done = true;
      transfer.reserve_for_body();
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
    transfer.headers.back().second += " " + std::string(ascii_trim(line));
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer.headers.emplace_back(std::string(ascii_trim(line.substr(0, colon))),
                                  std::string(ascii_trim(line.substr(colon + 1))));
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<State*>(user);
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
  auto& transfer = *static_cast<State*>(user);
  if (uploaded != transfer.last_upload) {
    transfer.last_upload = uploaded;
    transfer.last_activity = Clock::now();
  }
  return 0;
}

void configure(State& state, const TransferRequest& request) {
  CURL* easy = state.easy;
  state.stream = request.stream;
  state.timeout = request.timeout;
  state.method = request.method;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &state);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // the session follows redirects, with its jar
  // Addresses come from the network: libcurl is never to reach for file:,
  // ftp: and the like, whatever the session's own check let through.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, request.verify ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, request.verify ? 2L : 0L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // decode what the server encoded
  // A listing page is a few hundred kilobytes: read it in a few large reads
  // rather than one per 16 KiB. Streamed downloads keep curl's default, so N
  // parallel transfers do not each hold a large buffer.
  if (!request.stream) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, WHOLE_BODY_READ_SIZE);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);
  if (request.timeout) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(*request.timeout * 1000.0) + 1);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.body || request.method != "GET") {
    state.request_body = request.body.value_or("");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, state.request_body.data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, state.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  // Exactly the given headers: curl's own additions are switched off.
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    state.header_list = curl_slist_append(state.header_list, line.c_str());
  }
  for (const char* own : {"Accept", "Accept-Encoding", "Content-Type"}) {
    if (!find_header(request.headers, own)) {
      state.header_list = curl_slist_append(state.header_list, (std::string(own) + ":").c_str());
    }
  }
  state.header_list = curl_slist_append(state.header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state.header_list);
}

}  // namespace

// ---------------------------------------------------------------------------

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::~Transfer() = default;

int Transfer::status() const { return state_->status; }
const std::string& Transfer::reason() const { return state_->reason; }
const Headers& Transfer::headers() const { return state_->headers; }

std::string Transfer::read_all() {
  State& s = *state_;
  s.stream = false;
  s.unpause();
  s.wait([] { return false; });
  if (s.result != CURLE_OK) {
    // A read that times out counts as a connection failure, as on the head.
    if (s.result == CURLE_OPERATION_TIMEDOUT) {
      throw TransportConnectError(s.error_text(), ConnectFailure::TIMED_OUT);
    }
    throw HttpTransferError(s.error_text(), s.break_kind());
  }
  if (s.buffer_pos > 0) s.buffer.erase(0, s.buffer_pos);
  std::string body = std::move(s.buffer);
  s.buffer.clear();
  s.buffer_pos = 0;
  return body;
}

std::size_t Transfer::read(char* out, std::size_t n) {
  State& s = *state_;
  while (s.buffered() == 0 && !s.done) {
    s.unpause();
    s.wait([&] { return s.buffered() > 0; });
  }
  if (s.buffered() > 0) return s.take(out, n);
  if (s.result != CURLE_OK) throw HttpTransferError(s.error_text(), s.break_kind());
  return 0;
}

void Transfer::drain() {
  State& s = *state_;
  s.stream = false;
  s.unpause();
  s.wait([] { return false; });
}

HttpTransport::HttpTransport() : multi_(std::make_unique<Multi>()) {
  ensure_curl_initialised();
  multi_->handle = curl_multi_init();
  if (multi_->handle == nullptr) throw HttpTransferError("cannot set up libcurl: curl_multi_init failed");
  curl_multi_setopt(multi_->handle, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
}

HttpTransport::~HttpTransport() {
  for (CURL* easy : multi_->idle) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_->handle);
}

std::unique_ptr<Transfer> HttpTransport::start(const TransferRequest& request) {
  auto state = std::make_unique<State>();
  state->multi = multi_.get();
  state->easy = multi_->take();
  if (state->easy == nullptr) throw HttpTransferError("cannot start an HTTP transfer: curl_easy_init failed");
  configure(*state, request);
  if (const CURLMcode added = curl_multi_add_handle(multi_->handle, state->easy); added != CURLM_OK) {
    throw HttpTransferError(std::string("cannot start an HTTP transfer: ") + curl_multi_strerror(added));
  }
  state->added = true;

  State& s = *state;
  s.wait([&] { return s.head_done; });
  if (!s.head_done) {
    if (s.result == CURLE_OK) s.result = CURLE_GOT_NOTHING;
    throw TransportConnectError(s.error_text(), classify(s.result));
  }
  return std::unique_ptr<Transfer>(new Transfer(std::move(state)));
}

}  // namespace zelnor
