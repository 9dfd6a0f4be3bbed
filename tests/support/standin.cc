/*
 * Runs the zelnor-standin program as a child process and drives it over HTTP on the loopback
 * interface. The with_ functions turn their arguments into a command line, and Impl::start spawns
 * the child and waits for the line that reports its port. That port is then the basis for origin()
 * and for request(), which opens a new connection for each call. The log, fault, count, album,
 * asset, history and state methods go through control_json, which sends to paths under /__control/
 * and insists on a 200 reply with a JSON body. The child lives as long as the Impl that owns it,
 * unless stop() ends it earlier.
 */
#include "support/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace zelnor::testing {
namespace {

// Bounds the whole wait for the port line, not each read.
constexpr auto START_LIMIT = std::chrono::seconds(60);
constexpr auto STOP_LIMIT = std::chrono::seconds(10);

std::filesystem::path standin_binary() {
#ifdef ZELNOR_BINARY_DIR
  return std::filesystem::path(ZELNOR_BINARY_DIR) / "zelnor-standin";
#else
  return "zelnor-standin";
#endif
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a connection closed by
// the peer into an error return, where SIGPIPE would kill the test process.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("stand-in control: send failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct StandinProcess::Impl {
  pid_t pid = -1;
  int port = 0;
  int stdin_fd = -1;  // closing it tells the stand-in to exit
  // Set only by with_scenario. The destructor body runs before members are destroyed, so the child
  // has ended by the time this directory object goes away.
  std::unique_ptr<TempDir> scratch;

  ~Impl() { stop(); }

  // Returns only once the child has reported its port; on failure it throws. The arguments are
  // taken by value, so adding the binary and the fixed options leaves the caller's vector alone.
  void start(std::vector<std::string> args) {
    int out_pipe[2];
    int in_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own stdin pipe, it would never see end of file there. The dup2 actions
    // below produce descriptors 0 and 1 without that flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
      close(out_pipe[0]);
      close(out_pipe[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);

    std::string binary = standin_binary().string();
    args.insert(args.begin(), binary);
    for (const char* extra : {"--port", "0", "--exit-with-stdin"}) args.emplace_back(extra);
    // These pointers refer into the strings of args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. With the write end of the output pipe still open here, a
    // child that died early would give no end of file and the loop below would wait out the full
    // limit.
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd = in_pipe[1];
    // posix_spawn returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) {
      close(out_pipe[0]);
      pid = -1;
      throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    // The line can arrive in pieces, so reads are appended until a newline shows up. Each poll
    // gets only the time left before the deadline. Timeout and end of file both fall through to
    // the prefix check.
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_pipe[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("zelnor-standin did not start (it said: '" + line + "'; see its standard error)");
    }
    port = std::stoi(line.substr(prefix.size()));
  }

  void stop() {
    // The guard makes a second call harmless and matters for kill, which takes 0 as the caller's
    // process group and -1 as every process it may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
    int status = 0;
    // waitpid gives 0 while the child still runs, so it is polled every 10 ms. Past the limit
    // SIGKILL follows, and the blocking waitpid reaps the child so no zombie remains.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    if (stdin_fd >= 0) close(stdin_fd);
    stdin_fd = -1;
  }
};

StandinProcess::StandinProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StandinProcess::StandinProcess(StandinProcess&&) noexcept = default;
// Assigning over a live object destroys its old Impl, which stops that child first.
StandinProcess& StandinProcess::operator=(StandinProcess&&) noexcept = default;
StandinProcess::~StandinProcess() = default;

namespace {

std::vector<std::string> option_args(const StandinOptions& options) {
  std::vector<std::string> args;
  if (options.data_dir) {
    args.emplace_back("--data-dir");
    args.push_back(options.data_dir->string());
  }
  if (options.log_file) {
    args.emplace_back("--log");
    args.push_back(options.log_file->string());
  }
  return args;
}

}  // namespace

StandinProcess StandinProcess::with_scenario(const nlohmann::json& scenario, const StandinOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->scratch = std::make_unique<TempDir>();
  auto file = impl->scratch->path() / "scenario.json";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the child is started.
  std::ofstream(file) << scenario.dump(2);
  auto args = option_args(options);
  args.insert(args.begin(), {"--scenario", file.string()});
  impl->start(args);
  return StandinProcess(std::move(impl));
}

StandinProcess StandinProcess::with_scenario_file(const std::filesystem::path& file, const StandinOptions& options) {
  auto impl = std::make_unique<Impl>();
  auto args = option_args(options);
  args.insert(args.begin(), {"--scenario", file.string()});
  impl->start(args);
  return StandinProcess(std::move(impl));
}

StandinProcess StandinProcess::with_sample(const StandinOptions& options) {
  auto impl = std::make_unique<Impl>();
  auto args = option_args(options);
  args.insert(args.begin(), "--sample");
  impl->start(args);
  return StandinProcess(std::move(impl));
}

StandinProcess StandinProcess::with_synthetic(std::size_t count, const StandinOptions& options) {
  auto impl = std::make_unique<Impl>();
  auto args = option_args(options);
  args.insert(args.begin(), {"--synthetic", std::to_string(count)});
  impl->start(args);
  return StandinProcess(std::move(impl));
}

// One account with one library and no assets, a base for tests to extend. The explicit array()
// calls keep the lists as JSON arrays, even with one element or none.
nlohmann::json StandinProcess::basic_scenario() {
  return {{"accounts", nlohmann::json::array({{{"apple_id", "user@example.com"},
                                               {"password", "password"},
                                               {"libraries", nlohmann::json::array({{{"zone", "PrimarySync"},
                                                                                     {"assets", nlohmann::json::array()}}})}}})}};
}

int StandinProcess::port() const { return impl_->port; }

std::string StandinProcess::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Comparing sizes first stops "Content" from matching "Content-Type" and keeps strncasecmp
    // within the view, which need not be null-terminated. The first match wins; a missing header
    // and an empty one both give "".
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) return value;
  }
  return "";
}

HttpReply StandinProcess::request(const std::string& method, const std::string& target, const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stand-in control: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(impl_->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  try {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("stand-in control: cannot connect to port " + std::to_string(impl_->port));
    }
    // "Connection: close" asks the server to hang up after its reply, which is how the receive
    // loop finds the end: it reads until recv returns 0.
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(impl_->port) +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    bool typed = false;
    for (const auto& [name, value] : headers) {
      head += name + ": " + value + "\r\n";
      typed = typed || strcasecmp(name.c_str(), "Content-Type") == 0;
    }
    // JSON is the default only if the caller gave no Content-Type, in any letter case.
    if (!typed) head += "Content-Type: application/json\r\n";
    write_all(fd, head + "\r\n" + body);
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      response.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  auto header_end = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.1 ", 0) != 0 || header_end == std::string::npos) {
    throw std::runtime_error("stand-in control: malformed reply to " + method + " " + target);
  }
  HttpReply reply;
  // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" yields 200.
  reply.status = std::stoi(response.substr(9, 3));
  std::size_t line_start = response.find("\r\n") + 2;
  // header_end is also where the last header's own line break begins. After that header line_start
  // becomes header_end + 2 and the loop ends; a reply without headers starts at that value and
  // skips it.
  while (line_start < header_end) {
    std::size_t line_end = response.find("\r\n", line_start);
    std::string line = response.substr(line_start, line_end - line_start);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t value_start = line.find_first_not_of(' ', colon + 1);
      reply.headers.emplace_back(line.substr(0, colon),
                                 value_start == std::string::npos ? "" : line.substr(value_start));
    }
    line_start = line_end + 2;
  }
  reply.body = response.substr(header_end + 4);
  return reply;
}

namespace {

// Even calls whose result is dropped need a JSON body, since parse throws on an empty one.
nlohmann::json control_json(const StandinProcess& standin, const std::string& method, const std::string& what,
                            const std::string& body = "") {
  HttpReply reply = standin.request(method, "/__control/" + what, body);
  if (reply.status != 200) {
    throw std::runtime_error("stand-in control " + method + " " + what + " answered " +
                             std::to_string(reply.status) + ": " + reply.body);
  }
  return nlohmann::json::parse(reply.body);
}

}  // namespace

nlohmann::json StandinProcess::requests() const { return control_json(*this, "GET", "log"); }

// Matches path_part anywhere in the path and keeps log order. An entry without a path counts as
// "".
std::vector<nlohmann::json> StandinProcess::requests_to(std::string_view path_part) const {
  std::vector<nlohmann::json> out;
  for (const auto& entry : requests()) {
    if (entry.value("path", "").find(path_part) != std::string::npos) out.push_back(entry);
  }
  return out;
}

void StandinProcess::clear_requests() { control_json(*this, "DELETE", "log"); }

// Returns the ids from the reply; a reply without them makes get throw.
std::vector<int> StandinProcess::add_fault(const nlohmann::json& fault) {
  return control_json(*this, "POST", "faults", fault.dump())["ids"].get<std::vector<int>>();
}

void StandinProcess::clear_faults() { control_json(*this, "DELETE", "faults"); }

nlohmann::json StandinProcess::faults() const { return control_json(*this, "GET", "faults"); }

void StandinProcess::set_flaky_link(const nlohmann::json& settings) {
  control_json(*this, "POST", "flaky-link", settings.dump());
}

nlohmann::json StandinProcess::counts() const { return control_json(*this, "GET", "counts"); }

nlohmann::json StandinProcess::change_albums(const nlohmann::json& changes) {
  return control_json(*this, "POST", "albums", changes.dump());
}

void StandinProcess::change_assets(const nlohmann::json& changes) {
  control_json(*this, "POST", "assets", changes.dump());
}

nlohmann::json StandinProcess::history() const { return control_json(*this, "GET", "history"); }

nlohmann::json StandinProcess::change_history(const nlohmann::json& changes) {
  return control_json(*this, "POST", "history", changes.dump());
}

nlohmann::json StandinProcess::state() const { return control_json(*this, "GET", "state"); }

void StandinProcess::stop() {
  // A moved-from object has no Impl, so stopping it does nothing.
  if (impl_) impl_->stop();
}

// Expects the query as a list of [name, value] pairs. For a repeated name the first value is
// returned, and an empty value comes back as an empty string, distinct from nullopt for an absent
// name.
std::optional<std::string> query_value(const nlohmann::json& request, std::string_view name) {
  for (const auto& pair : request.value("query", nlohmann::json::array())) {
    if (pair.size() == 2 && pair[0] == name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace zelnor::testing
