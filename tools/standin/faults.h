#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelnor::standin {

/// One armed fault. It matches a request by method, a piece of the path and a
/// piece of the body, lets `skip` matches pass, then fires `times` times
/// (0: for ever).
struct Fault {
  enum class Kind {
    STATUS,      // answer `status` with `body` instead of the real answer
    SLOW,        // wait `delay_ms`, then answer normally
    BREAK,       // answer normally but close the connection after `after_bytes` body bytes
    DROP,        // close the connection without an answer
    INDEXING,    // CheckIndexingState answers `state`
    PACE,        // every match waits `delay_ms` before answering and sends at most
                 // `rate` body bytes a second; never counted, never takes a fault's place
    CHANGE,      // applies the asset changes `changes`, then answers normally
  };
  int id = 0;
  Kind kind = Kind::STATUS;
  std::string method;         // empty: any
  std::string path;           // substring of the path; empty: any
  std::string body_contains;  // substring of the request body; empty: any
  std::string traffic;        // "listing" or a request kind (request_kind()); empty: any
  int skip = 0;
  int times = 1;
  int fired = 0;
  int status = 500;
  nlohmann::json body;        // JSON value, or a string sent as text
  std::string content_type;   // empty: JSON for objects and lists, text otherwise
  std::vector<std::pair<std::string, std::string>> headers;  // status: extra answer headers
  std::uint64_t after_bytes = 0;
  bool ignore_range = false;  // status: the whole body even to a Range request
  bool chunked = false;       // status: send the body without a Content-Length
  int delay_ms = 0;
  std::string state = "RUNNING";
  std::uint64_t rate = 0;     // pace: body bytes per second per answer; 0: no cap
  nlohmann::json changes;     // change: as POST /__control/assets takes them

  [[nodiscard]] nlohmann::json to_json() const;
};

/// Parses one fault description (README: "Faults"). Presets expand into
/// status and body. Throws std::invalid_argument with a readable message.
Fault parse_fault(const nlohmann::json& spec);

/// The armed faults. Thread-safe.
class FaultTable {
 public:
  /// Arms one fault or a list of them; returns their ids.
  std::vector<int> add(const nlohmann::json& spec);
  void clear();
  [[nodiscard]] nlohmann::json list() const;
  /// The fault that fires for this request, counted as fired, or nothing.
  std::optional<Fault> take(const std::string& method, const std::string& path, const std::string& body);
  /// The first pace that matches this request, if any. Paces are left armed.
  std::optional<Fault> pace(const std::string& method, const std::string& path, const std::string& body) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  int next_id_ = 1;
};

}  // namespace zelnor::standin
