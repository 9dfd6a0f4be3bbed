#pragma once

// A loopback server that answers each request with the next reply of a script
// taken from the fuzz input, for the targets that read what the services send.
//
// A script is a JSON list of replies:
//   {"status": 200, "headers": {"scnt": "x"}, "type": "application/json",
//    "body": <JSON value, sent as its text> | "text": "<body>" |
//    "bytes": "<Base64 of a body that need not be UTF-8>"}
// Missing parts take harmless defaults. Once the script is used up, every
// request gets a 404 with an empty JSON map.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/encoding.h"
#include "client/http_test_support.h"

namespace zelnor::fuzz {

struct Reply {
  int status = 200;
  std::string type = "application/json";
  Headers headers;
  std::string body;
};

/// Only what can travel in one header line.
inline std::string header_safe(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

inline bool is_token(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != '"';
  });
}

/// The reply a script entry describes. Statuses stay between 200 and 599 (an
/// interim 1xx would leave the client waiting for a final one), and a
/// Location must stay on this server: no traffic leaves the machine.
inline Reply reply_of(const nlohmann::ordered_json& entry) {
  Reply reply;
  if (!entry.is_object()) {
    reply.body = entry.dump();
    return reply;
  }
  if (auto it = entry.find("status"); it != entry.end() && it->is_number_integer()) {
    reply.status = 200 + static_cast<int>(std::llabs(it->get<long long>() % 400));
  }
  if (auto it = entry.find("type"); it != entry.end() && it->is_string()) reply.type = header_safe(it->get<std::string>());
  if (auto it = entry.find("headers"); it != entry.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!is_token(name) || !value.is_string()) continue;
      std::string text = header_safe(value.get<std::string>());
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool location = lower == "location";
      if (location && (text.rfind('/', 0) != 0 || text.rfind("//", 0) == 0)) continue;
      reply.headers.emplace_back(name, std::move(text));
    }
  }
  if (auto it = entry.find("bytes"); it != entry.end() && it->is_string()) {
    reply.body = base64_decode(it->get<std::string>()).value_or("");
  } else if (auto it = entry.find("text"); it != entry.end() && it->is_string()) {
    reply.body = it->get<std::string>();
  } else if (auto body = entry.find("body"); body != entry.end()) {
    reply.body = body->dump();
  }
  return reply;
}

class ScriptedServer {
 public:
  ScriptedServer() {
    const auto answer = [this](const httplib::Request&, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        if (replies_.empty()) {
          reply.status = 404;
          reply.body = "{}";
        } else {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      res.status = reply.status;
      for (auto& [name, value] : reply.headers) res.set_header(name, value);
      res.set_content(reply.body, reply.type);
    };
    const char* any = "/.*";
    server_.server().Get(any, answer);
    server_.server().Post(any, answer);
    server_.server().Put(any, answer);
    server_.server().Delete(any, answer);
    // Head and body go out as separate writes; without this each reply
    // waits for a delayed acknowledgement.
    server_.server().set_tcp_nodelay(true);
    server_.start();
  }

  /// Replaces the replies still waiting with those of `script` (a list).
  void load(const nlohmann::ordered_json& script) {
    std::lock_guard lock(mutex_);
    replies_.clear();
    if (!script.is_array()) return;
    for (const auto& entry : script) replies_.push_back(reply_of(entry));
  }

  [[nodiscard]] std::string url(const std::string& path = "") const { return server_.url(path); }

 private:
  testing::TestServer server_;
  std::mutex mutex_;
  std::deque<Reply> replies_;
};

}  // namespace zelnor::fuzz
