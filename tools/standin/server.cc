#include "standin/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <iostream>
#include <thread>

#include <httplib.h>

#include "standin/codec.h"
#include "standin/faults.h"
#include "standin/flaky_link.h"
#include "standin/request_log.h"
#include "standin/service_state.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

// The bases without a trailing slash leave one on the remainder: "/setup/ws/1/x" is handed on as
// "/x". PHOTOS_BASE and CONTROL_BASE end in a slash, so there the remainder starts with a name.
constexpr std::string_view IDENTITY_BASE = "/appleauth/auth";
constexpr std::string_view SETUP_BASE = "/setup/ws/1";
constexpr std::string_view PHOTOS_BASE = "/database/1/com.apple.photos.cloud/production/";
constexpr std::string_view CONTENT_BASE = "/content";
constexpr std::string_view CONTROL_BASE = "/__control/";

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

json log_entry(const httplib::Request& req) {
  std::string_view target = req.target;
  auto question = target.find('?');
  // An array of [key, value] pairs, since an object could hold a repeated key only once.
  json query = json::array();
  if (question != std::string_view::npos) {
    for (auto& [key, value] : parse_query(target.substr(question + 1))) query.push_back({key, value});
  }
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    // Repeated headers are joined as HTTP allows; the transport's own
    // bookkeeping headers added by the server library are left out.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    if (headers.contains(name)) {
      headers[name] = headers[name].get<std::string>() + ", " + value;
    } else {
      headers[name] = value;
    }
  }
  return {{"method", req.method}, {"path", req.path}, {"query", query}, {"headers", headers}, {"body", req.body}};
}

// The socket a request came in on, found by its ports, as the server library
// does not hand out its sockets. Only the thread serving the request may use it.
int request_socket(int remote_port, int local_port) {
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also "." and "..", for which atoi returns 0.
    if (fd <= 2) continue;
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peer_len = sizeof peer;
    socklen_t local_len = sizeof local;
    // Files, pipes and the listening socket have no peer, so getpeername fails and they are passed
    // over. IPv6 sockets are passed over as well.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      continue;
    }
    // Both ports are compared because a client in the same process holds the other end of the
    // connection, where the two are swapped. The ports arrive in network byte order.
    if (ntohs(peer.sin_port) == remote_port && ntohs(local.sin_port) == local_port) found = fd;
  }
  closedir(dir);
  return found;
}

// Closes the connection a request came in on, before any answer: the only
// way to make the client see a dropped connection.
void drop_connection(const httplib::Request& req) {
  int fd = request_socket(req.remote_port, req.local_port);
  // shutdown ends the connection but leaves the descriptor open, so the library can still close it
  // itself.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Ends the connection with a TCP reset. The server library would shut the
// socket down in order (a FIN) before closing it, so the socket is closed
// here with a zero linger, and its descriptor number is kept taken by
// /dev/null until the library closes that instead.
void reset_connection(int remote_port, int local_port) {
  int fd = request_socket(remote_port, local_port);
  if (fd < 0) return;
  // Linger switched on with a time of zero makes closing the socket send a reset and discard
  // unsent data.
  linger abort_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // Without a spare descriptor the reset is not possible, so the connection is ended in the
  // ordinary way.
  if (null_fd < 0) {
    shutdown(fd, SHUT_RDWR);
    return;
  }
  // dup2 closes the socket and takes over its number in one step, so no other thread can be given
  // that number in between.
  dup2(null_fd, fd);
  close(null_fd);
}

// Keeps the declared length but ends the connection after `limit` body bytes,
// with a reset when `reset_ports` names the connection.
void break_body(httplib::Response& res, std::uint64_t limit,
                std::optional<std::pair<int, int>> reset_ports = std::nullopt) {
  // A plain body is turned into a content provider, so that the cut below has something to wrap.
  // The full size is still declared, which lets the client notice that bytes are missing.
  if (!res.content_provider_) {
    std::string body = std::move(res.body);
    std::string type = res.get_header_value("Content-Type");
    // set_content_provider adds the type again, so the old header is removed first.
    res.headers.erase("Content-Type");
    res.body.clear();
    res.set_content_provider(body.size(), type,
                             [body](std::size_t offset, std::size_t count, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, count);
                             });
  }
  // Counted in bytes sent, not by offset: a ranged answer starts mid-file.
  auto inner = res.content_provider_;
  // Shared because the count must outlive this function and stay the same one for the provider and
  // the sink it builds on each call.
  auto sent = std::make_shared<std::uint64_t>(0);
  res.content_provider_ = [inner, limit, sent, reset_ports](std::size_t offset, std::size_t count,
                                                            httplib::DataSink& sink) {
    // Returning false makes the library give up the connection. With a limit of 0 this happens on
    // the first call, after the headers and before a body byte.
    if (*sent >= limit) {
      if (reset_ports) reset_connection(reset_ports->first, reset_ports->second);
      return false;
    }
    httplib::DataSink counting;
    counting.write = [&sink, sent](const char* data, std::size_t length) {
      *sent += length;
      return sink.write(data, length);
    };
    counting.is_writable = [&sink] { return sink.is_writable(); };
    counting.done = [&sink] { sink.done(); };
    // Asks for no more than is left: with a limit of 100 and 60 bytes sent, a request for 64
    // becomes 40. The next call then finds the limit reached.
    return inner(offset, std::min<std::uint64_t>(count, limit - *sent), counting);
  };
}

// Sends at most `rate` body bytes a second on this answer, like a content
// network that caps each connection.
void cap_rate(httplib::Response& res, std::uint64_t rate) {
  // Acts on provider bodies only; an answer with a plain body, or a rate of 0, is left at full
  // speed.
  if (!res.content_provider_ || rate == 0) return;
  auto inner = res.content_provider_;
  auto start = std::make_shared<std::chrono::steady_clock::time_point>();
  auto sent = std::make_shared<std::uint64_t>(0);
  res.content_provider_ = [inner, rate, start, sent](std::size_t offset, std::size_t count,
                                                     httplib::DataSink& sink) {
    // The clock starts with the first body byte, not when the provider is wrapped, so time spent
    // before sending does not count as credit.
    if (*sent == 0) *start = std::chrono::steady_clock::now();
    // Small slices keep the pace even rather than a burst and a long pause.
    const std::size_t slice = std::max<std::size_t>(1, std::min<std::uint64_t>(count, rate / 50 + 1));
    httplib::DataSink pacing;
    pacing.write = [&sink, sent, start, rate](const char* data, std::size_t length) {
      *sent += length;
      // The due time follows from the total sent since the start, so late wake-ups do not add up.
      // At 1000000 bytes a second a slice of 20001 bytes is due after 20001 microseconds, about 50
      // slices a second.
      const auto due = *start + std::chrono::microseconds(*sent * 1000000 / rate);
      std::this_thread::sleep_until(due);
      return sink.write(data, length);
    };
    pacing.is_writable = [&sink] { return sink.is_writable(); };
    pacing.done = [&sink] { sink.done(); };
    return inner(offset, slice, pacing);
  };
}

void answer_fault(const Fault& fault, httplib::Response& res) {
  res.status = fault.status;
  for (const auto& [name, value] : fault.headers) res.set_header(name, value);
  // A null body sends just the status and the headers.
  if (fault.body.is_null()) return;
  // A string is sent as it is, so a fault can also send JSON that does not parse.
  std::string text = fault.body.is_string() ? fault.body.get<std::string>() : fault.body.dump();
  // An explicit content type wins; otherwise a string body is plain text and other JSON is sent as
  // JSON.
  std::string type = !fault.content_type.empty()   ? fault.content_type
                     : fault.body.is_string() ? "text/plain"
                                              : "application/json;charset=UTF-8";
  // The text goes out in chunked encoding, so no length is declared, and done() marks its end.
  if (fault.chunked) {
    res.set_chunked_content_provider(type, [text](std::size_t offset, httplib::DataSink& sink) {
      if (offset < text.size()) sink.write(text.data() + offset, text.size() - offset);
      sink.done();
      return true;
    });
    return;
  }
  res.set_content(text, type);
}

}  // namespace

struct Server::Impl {
  Impl(Scenario scenario, ServerOptions opts) : options(std::move(opts)), log(options.log_file) {
    state.scenario = std::move(scenario);
    state.instance = random_token(6);
    faults.add(state.scenario.faults);
    if (!state.scenario.flaky_link.is_null()) link.configure(parse_flaky_settings(state.scenario.flaky_link));
    if (!options.flaky_link.is_null()) link.configure(parse_flaky_settings(options.flaky_link));
    if (options.data_dir) {
      std::filesystem::create_directories(*options.data_dir);
      std::ifstream in(*options.data_dir / "state.json");
      if (in) {
        json saved = json::parse(in, nullptr, false);
        if (!saved.is_discarded()) state.restore(saved);
      }
      // What an earlier run left is where this run's history starts.
      for (auto& zone : state.scenario.zones) zone->forget_changes();
    }
  }

  // handle calls this with state.mutex held, which also keeps two threads from writing the same
  // temporary file.
  void save_state() {
    if (!options.data_dir) return;
    auto path = *options.data_dir / "state.json";
    auto temp = path;
    temp += ".tmp";
    {
      // The inner scope closes the stream, and so flushes it, before the rename.
      std::ofstream out(temp, std::ios::trunc);
      out << state.to_json().dump();
    }
    // The temporary file lies in the same directory, so the rename replaces state.json in one step
    // and a reader does not meet a half-written one.
    std::filesystem::rename(temp, path);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (starts_with(req.path, CONTROL_BASE)) {
      control(req, res);
      return;
    }
    const auto arrived = std::chrono::steady_clock::now();
    json entry = log_entry(req);
    const std::string kind = request_kind(req.path, req.body);
    // Clients may ask for "bytes=0-" on every download; only a later start is a resume.
    const std::string range = req.get_header_value("Range");
    counts.count(kind, kind == "download" && !range.empty() && range.rfind("bytes=0-", 0) != 0);
    const auto pace = faults.pace(req.method, req.path, req.body);
    if (pace && pace->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace->delay_ms));
    auto fault = faults.take(req.method, req.path, req.body);
    bool answered = false;
    FlakyDecision flaky;
    if (fault) {
      counts.count_fault();
      entry["fault"] = fault->id;
      if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      if (fault->kind == Fault::Kind::STATUS) {
        // The server library cuts bodies to the requested range after the
        // handler; a server without range support is imitated by forgetting it.
        if (fault->ignore_range) const_cast<httplib::Request&>(req).ranges.clear();
        answer_fault(*fault, res);
        answered = true;
      } else if (fault->kind == Fault::Kind::DROP) {
        drop_connection(req);
        res.status = 500;
        answered = true;
      }
    } else {
      // An armed fault is what a test asked for; the link's chance faults
      // stand aside for it.
      flaky = decide_flaky(req, kind);
      counts.count_action(flaky);
      if (flaky.action == FlakyDecision::Action::REFUSE) {
        const FlakySettings settings = link.settings();
        entry["flaky"] = "refused";
        res.status = settings.refuse_status;
        if (settings.retry_after) {
          res.set_header("Retry-After", settings.retry_after_date ? http_date_in(*settings.retry_after)
                                                                  : std::to_string(*settings.retry_after));
        }
        answered = true;
      }
    }
    if (!answered) {
      std::lock_guard lock(state.mutex);
      CallContext call{fault ? &*fault : nullptr};
      try {
        // The library changes just before this request sees it.
        if (fault && fault->kind == Fault::Kind::CHANGE) change_assets(state, fault->changes);
        if (!route(req, res, call)) {
          reply_json(res, 404, {{"error", "no such endpoint: " + req.method + " " + req.path}});
        }
      } catch (const std::exception& e) {
        // A request the stand-in does not understand is the client's fault
        // as often as its own; say so loudly either way.
        std::cerr << "zelnor-standin: " << req.method << " " << req.path << " failed: " << e.what() << std::endl;
        reply_json(res, 500, {{"error", std::string("stand-in failure: ") + e.what()}});
      }
      save_state();
    }
    if (fault && fault->kind == Fault::Kind::BREAK) break_body(res, fault->after_bytes);
    if (flaky.action == FlakyDecision::Action::CUT && (res.status == 200 || res.status == 206)) {
      entry["flaky"] = flaky.reset ? "reset" : "cut";
      std::uint64_t length = res.content_provider_ ? res.content_length_ : res.body.size();
      if (res.status == 206 && !req.ranges.empty() && req.ranges[0].first > 0) {
        length -= std::min<std::uint64_t>(length, static_cast<std::uint64_t>(req.ranges[0].first));
      }
      // Part of the body, never none of it nor all of it (a one-byte body
      // can only be cut before its byte).
      std::uint64_t keep = static_cast<std::uint64_t>(static_cast<double>(length) * flaky.cut_at);
      keep = length < 2 ? 0 : std::clamp<std::uint64_t>(keep, 1, length - 1);
      break_body(res, keep,
                 flaky.reset ? std::optional(std::pair(req.remote_port, req.local_port)) : std::nullopt);
    }
    if (pace) cap_rate(res, pace->rate);
    entry["status"] = res.status;
    // When each request kept the stand-in busy, for benchmarks that judge how
    // well a client keeps its connections in use (a body sent after the
    // handler returns is not included).
    const auto answered_at = std::chrono::steady_clock::now();
    entry["at_us"] = std::chrono::duration_cast<std::chrono::microseconds>(arrived - started).count();
    entry["took_us"] = std::chrono::duration_cast<std::chrono::microseconds>(answered_at - arrived).count();
    log.add(std::move(entry));
  }

  FlakyDecision decide_flaky(const httplib::Request& req, const std::string& kind) {
    LinkTraffic traffic = kind == "download"      ? LinkTraffic::DOWNLOAD
                          : is_listing_kind(kind) ? LinkTraffic::LISTING
                                                  : LinkTraffic::OTHER;
    std::vector<std::string> names;
    if (traffic == LinkTraffic::DOWNLOAD && link.breaks_files()) {
      std::lock_guard lock(state.mutex);
      names = download_names(state, req.path.substr(CONTENT_BASE.size()));
    }
    return link.decide(traffic, req.method + " " + req.path + "\n" + req.body, names);
  }

  // Must be called with state.mutex held, as the services work on the shared state. Returns false
  // when no prefix matches, which handle turns into a 404.
  bool route(const httplib::Request& req, httplib::Response& res, const CallContext& call) {
    std::string_view path = req.path;
    if (starts_with(path, IDENTITY_BASE)) {
      return handle_identity(state, std::string(path.substr(IDENTITY_BASE.size())), req, res);
    }
    if (starts_with(path, SETUP_BASE)) {
      return handle_setup(state, std::string(path.substr(SETUP_BASE.size())), req, res);
    }
    if (starts_with(path, PHOTOS_BASE)) {
      std::string_view rest = path.substr(PHOTOS_BASE.size());
      // After PHOTOS_BASE comes the database kind: "private/records/query" is handed on as kind
      // "private" and path "/records/query".
      for (std::string_view kind : {"private", "shared"}) {
        if (starts_with(rest, kind)) {
          return handle_photos(state, std::string(kind), std::string(rest.substr(kind.size())), req, res, call);
        }
      }
      return false;
    }
    if (starts_with(path, CONTENT_BASE)) {
      return handle_download(state, std::string(path.substr(CONTENT_BASE.size())), req, res);
    }
    return false;
  }

  // Takes state.mutex itself; control calls it without holding the lock.
  json state_summary() {
    std::lock_guard lock(state.mutex);
    json accounts = json::array();
    for (const Account& account : state.scenario.accounts) {
      json zones = json::array();
      View deleted_view;
      deleted_view.kind = View::Kind::DELETED;
      for (std::size_t number : account.zones) {
        Zone& zone = *state.scenario.zones[number];
        json deleted = json::array();
        for (std::size_t index : zone.deleted_by_stand_in()) deleted.push_back(zone.assets().asset(index).asset_name);
        zones.push_back({{"zone", zone.name}, {"kind", zone.kind}, {"deleted_by_client", deleted},
                         {"count", zone.count(View{})}, {"recently_deleted", zone.count(deleted_view)}});
      }
      accounts.push_back({{"apple_id", account.apple_id}, {"dsid", account.dsid}, {"libraries", zones}});
    }
    std::size_t trusted = 0;
    // Reports how many tokens there are, not the tokens themselves.
    for (const auto& [token, data] : state.tokens) trusted += data.trusted ? 1 : 0;
    return {{"accounts", accounts},
            {"session_tokens", state.tokens.size()},
            {"trusted_session_tokens", trusted},
            {"trust_tokens", state.trust_tokens.size()},
            {"web_sessions", state.web.size()}};
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    std::string what = req.path.substr(CONTROL_BASE.size());
    const std::string& m = req.method;
    try {
      if (what == "log" && m == "GET") {
        reply_json(res, 200, log.entries());
      } else if (what == "log" && m == "DELETE") {
        log.clear();
        reply_json(res, 200, json::object());
      } else if (what == "faults" && m == "GET") {
        reply_json(res, 200, faults.list());
      } else if (what == "faults" && m == "POST") {
        json spec = json::parse(req.body, nullptr, false);
        if (spec.is_discarded()) throw std::invalid_argument("the body is not JSON");
        reply_json(res, 200, {{"ids", faults.add(spec)}});
      } else if (what == "faults" && m == "DELETE") {
        faults.clear();
        reply_json(res, 200, json::object());
      } else if (what == "flaky-link" && m == "GET") {
        reply_json(res, 200, link.settings().to_json());
      } else if (what == "flaky-link" && (m == "POST" || m == "DELETE")) {
        json spec = m == "DELETE" ? json::object() : json::parse(req.body, nullptr, false);
        if (spec.is_discarded()) throw std::invalid_argument("the body is not JSON");
        link.configure(parse_flaky_settings(spec));
        reply_json(res, 200, link.settings().to_json());
      } else if (what == "albums" && (m == "GET" || m == "POST")) {
        std::lock_guard lock(state.mutex);
        if (m == "POST") {
          json body = json::parse(req.body, nullptr, false);
          if (body.is_discarded()) throw std::invalid_argument("the body is not JSON");
          change_albums(state, body);
        }
        reply_json(res, 200, albums_summary(state));
      } else if (what == "assets" && m == "POST") {
        std::lock_guard lock(state.mutex);
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) throw std::invalid_argument("the body is not JSON");
        change_assets(state, body);
        reply_json(res, 200, json::object());
      } else if (what == "history" && (m == "GET" || m == "POST")) {
        std::lock_guard lock(state.mutex);
        if (m == "POST") {
          json body = json::parse(req.body, nullptr, false);
          if (body.is_discarded()) throw std::invalid_argument("the body is not JSON");
          change_history(state, body);
        }
        reply_json(res, 200, history_summary(state));
      } else if (what == "counts" && m == "GET") {
        reply_json(res, 200, counts.to_json());
      } else if (what == "counts" && m == "DELETE") {
        counts.clear();
        reply_json(res, 200, json::object());
      } else if (what == "state" && m == "GET") {
        reply_json(res, 200, state_summary());
      } else {
        reply_json(res, 404, {{"error", "no such control endpoint"}});
      }
    } catch (const std::exception& e) {
      reply_json(res, 400, {{"error", e.what()}});
    }
  }

  ServerOptions options;
  ServiceState state;
  FaultTable faults;
  FlakyLink link;
  RequestCounts counts;
  RequestLog log;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  httplib::Server http;
  int port = 0;
};

Server::Server(Scenario scenario, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(scenario), std::move(options))) {
  // The handler captures `this`, so the Server has to stay at the same address while requests are
  // served.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  auto& http = impl_->http;
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Delete(".*", handler);
  http.set_keep_alive_max_count(10000);
  http.set_read_timeout(60);
  // One thread per open connection: 32 parallel downloads, the run's own
  // session and the test's control requests all at once.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Answers go out as a header write and a body write; without TCP_NODELAY the
  // body waits for the client's delayed acknowledgement (about 40 ms each).
  http.set_socket_options([](socket_t sock) {
    // This callback replaces the library's default one, so address reuse has to be set here as
    // well.
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  // Catches what escapes handle. Errors from route are already answered there, but one from
  // save_state or the fault handling ends up here.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::cerr << "zelnor-standin: request failed: " << what << std::endl;
    reply_json(res, 500, {{"error", what}});
  });
}

// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
Server::~Server() = default;

// Port 0 lets the system choose a free port; the return value is the port in use. Failure of
// either kind leaves a port below 1 and throws.
int Server::bind(int port) {
  if (port == 0) {
    impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
  } else if (impl_->http.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
  } else {
    impl_->port = -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  // origin() is built from impl_->port, so this has to follow its assignment.
  impl_->state.origin = origin();
  return impl_->port;
}

// Blocks until stop is called, which therefore has to come from another thread.
void Server::serve() { impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.stop(); }

std::string Server::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace zelnor::standin
