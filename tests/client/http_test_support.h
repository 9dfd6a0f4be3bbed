/*
 * Gives session tests something real to talk to on loopback and an owner whose answers they can
 * set. TestServer handles proper HTTP through httplib, RawServer sends prepared bytes whether or
 * not they make a valid reply, and RefusingPort makes connecting fail. The kernel picks each port,
 * so tests can run side by side, and url() builds addresses from it. Both servers work on their
 * own thread, which their destructors end and join. FakeOwner keeps its session files in a
 * temporary folder that goes away with it.
 */
#pragma once

// Local servers and a fake session owner for the session and service tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "client/har.h"
#include "client/session.h"
#include "client/session_files.h"
#include "support/temp_dir.h"

namespace zelnor::testing {

/// cpp-httplib server on 127.0.0.1 and a free port, running on its own thread.
class TestServer {
 public:
  TestServer() = default;
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined
  // first.
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return server_; }
  // Add the routes before calling this, since the server thread reads them from then on. Binding
  // comes first so that the port is known on return, and the wait makes sure that a later stop()
  // meets a running server; stopping one that has not begun would leave the join hanging.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    // Makes a second call harmless, as when a test stops the server itself and the destructor
    // follows, and covers a server that was never started.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  [[nodiscard]] int port() const { return port_; }
  // Has a usable port after start() only; before that it is 0.
  [[nodiscard]] std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

/// Answers every connection with fixed bytes after reading the request head,
/// then closes it: for broken bodies that no well-behaved server sends.
class RawServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; early connections wait in the backlog.
  explicit RawServer(std::string reply, bool hold_open = false) : reply_(std::move(reply)), hold_open_(hold_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The address was bound with port 0, so the kernel chose one; getsockname reads it back.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // Set before the socket is shut down, so that the loop sees it when accept wakes up. With
    // hold_open the join lasts until the client has closed its connection.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Takes one connection at a time and returns when accept fails, which is how the destructor ends
  // it.
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      // Reads byte by byte up to the blank line, so nothing of a request body is consumed. If the
      // client leaves early the reply is still tried, with MSG_NOSIGNAL to keep a closed
      // connection from killing the process.
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (hold_open_) {
        // Keep the connection silent until the client gives up.
        while (::recv(client, &c, 1, 0) > 0) {
        }
      }
      ::close(client);
    }
  }

  std::string reply_;
  bool hold_open_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread writes it while the server's thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// A port on which nothing listens (bound, never listening, while it lives).
class RefusingPort {
 public:
  // The bound socket reserves the port for the object's lifetime, and without a call to listen the
  // kernel refuses connections to it.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// Stands in for the service: files in a temporary folder, settable state.
class FakeOwner : public SessionOwner {
 public:
  FakeOwner() : trace_rules_(build_scrubbing_rules().trace_chain()) {}
  // This and the other getters read the public fields at each call, so a test can change the
  // owner's answers between requests.
  [[nodiscard]] std::shared_ptr<TrelvanePasswordFilter> password_filter() const override { return filter; }
  [[nodiscard]] std::optional<double> http_timeout() const override { return timeout; }
  [[nodiscard]] std::filesystem::path session_path() const { return dir.path() / "user.session"; }
  [[nodiscard]] std::filesystem::path cookiejar_path() const { return dir.path() / "user"; }
  [[nodiscard]] bool requires_2sa() const override { return two_step; }
  [[nodiscard]] const std::string& apple_id() const override { return account; }
  // Hands out the object itself; what the session changes in it is what persist() saves.
  nlohmann::ordered_json& session_data() override { return data; }
  [[nodiscard]] std::string public_home_url() const override { return "https://www.icloud.com/"; }
  [[nodiscard]] std::string logger_name() const override { return "trelvane.base"; }
  [[nodiscard]] const Rules& trace_rules() const override { return trace_rules_; }
  void persist(const CookieJar& cookies) override { files.save(data, cookies); }
  /// The test servers listen on loopback ports of their own.
  [[nodiscard]] bool allows_plain_http(std::string_view origin) const override {
    return plain_http_to_loopback && (origin.starts_with("http://127.0.0.1:") || origin.starts_with("http://localhost:"));
  }

  // Must stay above files: members are initialised in order of declaration, and the paths given to
  // files are built from this folder.
  TempDir dir;
  SessionFiles files{session_path(), cookiejar_path()};
  std::shared_ptr<TrelvanePasswordFilter> filter;
  std::optional<double> timeout = 10.0;
  bool two_step = false;
  bool plain_http_to_loopback = true;
  std::string account = "user@example.com";
  nlohmann::ordered_json data = nlohmann::ordered_json::object();

 private:
  // Kept as a member because trace_rules() returns a reference, which has to outlive the call.
  Rules trace_rules_;
};

}  // namespace zelnor::testing
