#include "app/web/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <kainjow/mustache.hpp>

#include "app/web/config_fields.h"
#include "app/web/data_dir.h"
#include "app/web/form.h"
#include "app/web/monitoring.h"
#include "app/status/status.h"
#include "client/log.h"
#include "client/url_policy.h"
#include "functional/string.h"
#include "functional/string_utils.h"

namespace zelnor {

namespace mustache = kainjow::mustache;

namespace {

constexpr std::array<std::string_view, 8> TEMPLATE_NAMES{
    "index.html",
    "no_input.html",
    "code.html",
    "password.html",
    "status.html",
    "code_submitted.html",
    "password_submitted.html",
    "auth_error.html",
};

constexpr std::string_view STATIC_PREFIX = "/static";
constexpr std::string_view HTML = "text/html; charset=utf-8";

// The answers a person can post, with the texts the pages and the log use.
struct AnswerKind {
  std::string_view field;  // form field and route name
  std::string_view type;   // `type` of auth_error.html
  std::string_view submitted_page;
};
constexpr AnswerKind CODE_ANSWER{"code", "Two-Factor Code", "code_submitted.html"};
constexpr AnswerKind PASSWORD_ANSWER{"password", "password", "password_submitted.html"};

// Every route with its method, so that a known path asked with another method
// is told so (405) instead of "not found".
struct Route {
  std::string_view path;
  std::string_view method;
};
constexpr std::array<Route, 8> ROUTES{{
    {"/", "GET"},
    {"/status", "GET"},
    {"/code", "POST"},
    {"/password", "POST"},
    {"/resume", "POST"},
    {"/cancel", "POST"},
    {"/metrics", "GET"},
    {"/healthz", "GET"},
}};

// httplib reports a failed bind without a reason; trying the same bind here
// recovers it ("Address already in use", "Name or service not known").
std::string bind_failure_reason(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  if (int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return gai_strerror(rc);
  }
  std::string reason = "the address cannot be bound";
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    int fd = ::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
    if (fd < 0) {
      reason = std::system_category().message(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, entry->ai_addr, entry->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      reason = std::system_category().message(errno);
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return reason;
}

mustache::data text_or_false(const std::optional<std::string>& value) {
  if (value) return mustache::data(*value);
  return mustache::data(false);
}

// A configuration as the templates see it: every field by its name, and
// `fields`, the list of {name, label, option, value} in declaration order. An
// absent value is false.
mustache::data config_data(const std::vector<ConfigField>& fields) {
  mustache::data object;
  mustache::data list{mustache::data::type::list};
  for (const auto& field : fields) {
    mustache::data item;
    item.set("name", field.name);
    item.set("label", field.label);
    item.set("option", field.option);
    item.set("value", text_or_false(field.value));
    list.push_back(item);
    object.set(field.name, text_or_false(field.value));
  }
  object.set("fields", list);
  return object;
}

mustache::data progress_data(const Progress& progress) {
  mustache::data data;
  data.set("photos_count", std::to_string(progress.photos_count()));
  data.set("photos_counter", std::to_string(progress.photos_counter()));
  data.set("photos_percent", std::to_string(progress.photos_percent()));
  data.set("counting_albums", mustache::data(progress.counting_albums()));
  data.set("reading_changes", mustache::data(progress.reading_changes()));
  data.set("waiting", std::to_string(progress.waiting()));
  // Empty texts are left out so that a template can test for them with a section.
  if (auto message = progress.photos_last_message(); !message.empty())
    data.set("photos_last_message", message);
  if (auto note = progress.transfer_note(); !note.empty()) data.set("transfer_note", note);
  if (auto line = progress.pass_line(); !line.empty()) data.set("pass_line", line);
  if (auto readable = progress.waiting_readable(); !readable.empty())
    data.set("waiting_readable", readable);
  data.set("resume", mustache::data(progress.resume()));
  data.set("cancel", mustache::data(progress.cancel()));
  return data;
}

// What the status means for the person at the page.
std::string status_text(Status status) {
  switch (status) {
    case Status::NO_INPUT_NEEDED: return "Nothing needed from you";
    case Status::NEED_MFA: return "Waiting for the two-factor code";
    case Status::SUPPLIED_MFA: return "Code received";
    case Status::CHECKING_MFA: return "Checking the code";
    case Status::NEED_PASSWORD: return "Waiting for the password";
    case Status::SUPPLIED_PASSWORD: return "Password received";
    case Status::CHECKING_PASSWORD: return "Checking the password";
  }
  return std::string(enum_name(status));
}

void set_optional(mustache::data& data, const std::string& name,
                  const std::optional<std::string>& value) {
  if (value) data.set(name, *value);
}

}  // namespace

struct WebServer::Impl {
  Impl(Logger& l, StatusExchange& e, std::filesystem::path d)
      : logger(l), exchange(e), data_directory(std::move(d)) {}

  Logger& logger;
  StatusExchange& exchange;
  std::filesystem::path data_directory;
  httplib::Server server;
  std::string extra_host_names;
  std::vector<std::string> host_names;  // read-only once bound
  std::map<std::string, std::string, std::less<>> templates;  // read-only once bound
  int port = 0;
  bool bound = false;
  std::atomic<bool> finished{false};
  std::thread thread;

  std::optional<std::string> load_templates();
  void register_routes();
  void send_page(httplib::Response& response, std::string_view name, const mustache::data& data,
                 int status = 200) const;
  void show_status(httplib::Response& response) const;
  void take_answer(const httplib::Request& request, httplib::Response& response,
                   const AnswerKind& kind) const;
};

std::optional<std::string> WebServer::Impl::load_templates() {
  for (std::string_view name : TEMPLATE_NAMES) {
    auto path = data_directory / "templates" / name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) return fmt::format("cannot read template {}", path.string());
    mustache::mustache parsed{text.str()};
    if (!parsed.is_valid())
      return fmt::format("template {} is broken: {}", path.string(), parsed.error_message());
    templates.emplace(std::string(name), text.str());
  }
  return std::nullopt;
}

void WebServer::Impl::send_page(httplib::Response& response, std::string_view name,
                                const mustache::data& data, int status) const {
  // Parsed per request: the engine's objects are not meant to be shared
  // between threads, and the templates are small.
  mustache::mustache page{templates.find(name)->second};
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(page.render(data), std::string(HTML));
}

void WebServer::Impl::show_status(httplib::Response& response) const {
  // Six separate reads; the page may combine values a moment apart.
  Status status = exchange.get_status();
  auto global_config = exchange.get_global_config();
  auto user_configs = exchange.get_user_configs();
  auto current_user = exchange.get_current_user();
  const Progress& progress = exchange.get_progress();
  auto error = exchange.get_error();

  mustache::data data;
  switch (status) {
    case Status::NO_INPUT_NEEDED: {
      data.set("status", std::string(enum_name(status)));
      data.set("status_text", status_text(status));
      set_optional(data, "error", error);
      data.set("progress", progress_data(progress));
      if (global_config) data.set("global_config", config_data(config_fields(*global_config)));
      mustache::data users{mustache::data::type::list};
      for (const auto& user : user_configs) users.push_back(config_data(config_fields(user)));
      data.set("user_configs", users);
      set_optional(data, "current_user", current_user);
      send_page(response, "no_input.html", data);
      return;
    }
    case Status::NEED_MFA:
    case Status::NEED_PASSWORD:
      set_optional(data, "error", error);
      set_optional(data, "current_user", current_user);
      send_page(response, status == Status::NEED_MFA ? "code.html" : "password.html", data);
      return;
    default:
      data.set("status", std::string(enum_name(status)));
      data.set("status_text", status_text(status));
      send_page(response, "status.html", data);
      return;
  }
}

void WebServer::Impl::take_answer(const httplib::Request& request, httplib::Response& response,
                                  const AnswerKind& kind) const {
  auto current_user = exchange.get_current_user();
  mustache::data data;
  set_optional(data, "current_user", current_user);
  FormFields fields = read_form(request);
  auto answer = first_value(fields, kind.field);
  if (!answer) {
    logger.error("cannot find {} in request {}", kind.field, field_names_printout(fields));
  } else if (exchange.set_payload(std::move(*answer))) {
    send_page(response, kind.submitted_page, data);
    return;
  }
  data.set("type", std::string(kind.type));
  send_page(response, "auth_error.html", data, 400);
}

void WebServer::Impl::register_routes() {
  server.set_payload_max_length(64 * 1024);  // forms hold a code or a password
  // httplib's default also sets SO_REUSEPORT, with which a second program on
  // the same port would silently share it instead of being told it is taken.
  // TCP_NODELAY: a page's body would otherwise wait for the browser's delayed
  // acknowledgement of its headers.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  server.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  });
  server.set_pre_routing_handler([this](const httplib::Request& request,
                                        httplib::Response& response) {
    // A page of another site whose name its owner points at this machine
    // (DNS rebinding) counts as same-origin in the browser; the name it
    // used is still in the Host header.
    if (!host_header_allowed(request.get_header_value("Host"), host_names)) {
      logger.debug("Web request {} {} refused: host name \"{}\" is not one of this page's",
                   request.method, request.path, request.get_header_value("Host"));
      response.status = 421;
      response.set_content("Misdirected Request", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method == "POST") {
      // Only this page may post answers or requests here through the
      // person's browser, not another site nor another port of this host;
      // browsers say where a post comes from.
      const std::string origin = request.get_header_value("Sec-Fetch-Site");
      if (!origin.empty() && origin != "same-origin" && origin != "none") {
        response.status = 403;
        return httplib::Server::HandlerResponse::Handled;
      }
      // A post without Content-Length or Transfer-Encoding has an empty body;
      // said so, the server library does not wait for the connection to close.
      if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
        const_cast<httplib::Request&>(request).set_header("Content-Length", "0");
      }
    }
    std::string_view method = request.method;
    if (method == "HEAD") method = "GET";
    std::string_view path = request.path;
    bool is_static = path.rfind(std::string(STATIC_PREFIX) + "/", 0) == 0;
    const Route* route = nullptr;
    for (const auto& candidate : ROUTES) {
      if (candidate.path == path) route = &candidate;
    }
    std::string_view allowed = is_static ? "GET" : route != nullptr ? route->method : "";
    if (allowed.empty() || allowed == method) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 405;
    response.set_header("Allow", allowed == "GET" ? "GET, HEAD" : std::string(allowed));
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_exception_handler([this](const httplib::Request& request, httplib::Response& response,
                                      std::exception_ptr error) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger.error("Web request {} {} failed: {}", request.method, request.path, what);
    response.status = 500;
    response.set_content("Internal error", "text/plain; charset=utf-8");
  });

  server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
    send_page(response, "index.html", mustache::data{});
  });
  server.Get("/status", [this](const httplib::Request&, httplib::Response& response) {
    show_status(response);
  });
  server.Post("/code", [this](const httplib::Request& request, httplib::Response& response) {
    take_answer(request, response, CODE_ANSWER);
  });
  server.Post("/password", [this](const httplib::Request& request, httplib::Response& response) {
    take_answer(request, response, PASSWORD_ANSWER);
  });
  server.Post("/resume", [this](const httplib::Request&, httplib::Response& response) {
    exchange.get_progress().set_resume(true);
    response.set_content("Ok", "text/plain; charset=utf-8");
  });
  server.Post("/cancel", [this](const httplib::Request&, httplib::Response& response) {
    exchange.get_progress().set_cancel(true);
    response.set_content("Ok", "text/plain; charset=utf-8");
  });
  // For monitors (Prometheus, Uptime Kuma, a container's health check); they
  // pass the Host check above like every other path.
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(metrics_text(exchange), METRICS_CONTENT_TYPE);
  });
  server.Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    const std::optional<std::string> problem = health_problem(exchange);
    response.status = problem ? 503 : 200;
    response.set_content(problem ? *problem + "\n" : std::string("ok\n"), "text/plain; charset=utf-8");
  });
}

WebServer::WebServer(Logger& logger, StatusExchange& exchange, std::filesystem::path data_directory)
    : impl_(std::make_unique<Impl>(logger, exchange, std::move(data_directory))) {
  impl_->register_routes();
}

WebServer::~WebServer() { stop(); }

void WebServer::allow_host_names(std::string_view extra_names) {
  impl_->extra_host_names = std::string(extra_names);
}

std::optional<std::string> WebServer::bind(const ListenAddress& address) {
  if (auto error = impl_->load_templates())
    return fmt::format("Cannot start web server: {}", *error);
  auto static_dir = impl_->data_directory / "static";
  // The mount refuses paths that climb out of the directory ("..").
  if (!impl_->server.set_mount_point(std::string(STATIC_PREFIX), static_dir.string())) {
    return fmt::format("Cannot start web server: no static directory {}", static_dir.string());
  }
  impl_->host_names = allowed_host_names(address, impl_->extra_host_names);
  int port = address.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(address.host);
    if (port < 0) port = 0;
  } else if (!impl_->server.bind_to_port(address.host, port)) {
    port = 0;
  }
  if (port == 0) {
    return fmt::format("Cannot start web server on {}: {}", address.text(),
                       bind_failure_reason(address));
  }
  impl_->port = port;
  impl_->bound = true;
  return std::nullopt;
}

void WebServer::serve() { impl_->server.listen_after_bind(); }

std::optional<std::string> WebServer::start(const ListenAddress& address) {
  if (auto error = bind(address)) return error;
  impl_->thread = std::thread([this] {
    serve();
    impl_->finished = true;
  });
  // httplib ignores a stop() that comes before its loop runs; wait for the loop.
  while (!impl_->server.is_running() && !impl_->finished) std::this_thread::yield();
  return std::nullopt;
}

int WebServer::port() const { return impl_->port; }

void WebServer::stop() {
  if (!impl_) return;
  if (impl_->bound) {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->bound = false;
  }
}

void serve_app(Logger& logger, StatusExchange& exchange) {
  auto fail = [&](const std::string& line) {
    logger.error("{}", line);
    exchange.set_server_error(line);
  };
  logger.debug("Starting web server...");
  ListenAddress address;
  if (const char* value = std::getenv(std::string(WEBUI_ADDRESS_VARIABLE).c_str());
      value && *value) {
    auto parsed = parse_listen_address(value);
    if (!parsed) {
      fail(fmt::format("Cannot start web server: {}=\"{}\" is not an address of the form host:port",
                       WEBUI_ADDRESS_VARIABLE, value));
      return;
    }
    address = *parsed;
  }
  auto data_directory = find_data_directory();
  if (!data_directory) {
    std::string places;
    for (const auto& candidate : data_directory_candidates()) {
      places += places.empty() ? "" : ", ";
      places += candidate.string();
    }
    fail(fmt::format("Cannot start web server: no templates found in {}", places));
    return;
  }
  WebServer server(logger, exchange, *data_directory);
  if (const char* names = std::getenv(std::string(WEBUI_HOSTS_VARIABLE).c_str())) {
    server.allow_host_names(names);
  }
  if (auto error = server.bind(address)) {
    fail(*error);
    return;
  }
  logger.info("Web UI listening on http://{}/", ListenAddress{address.host, server.port()}.text());
  exchange.set_server_listening();
  if (auto warning = exposure_warning(address)) logger.warning("{}", *warning);
  server.serve();
}

void start_serve_app_thread(Logger& logger, StatusExchange& exchange) {
  std::thread([&logger, &exchange] { serve_app(logger, exchange); }).detach();
}

}  // namespace zelnor
