#pragma once

// Cookie jar with the usual rules (domain, host-only, path, secure, expiry),
// stored in the libwww-perl "Set-Cookie3" file format.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelnor {

/// Mode of the session and cookie files: they hold the keys to the library.
inline constexpr std::filesystem::perms PRIVATE_FILE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

/// One cookie. A domain with a leading "." matches its subdomains; one without
/// is host-only.
struct Cookie {
  int version = 0;
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> port;
  bool port_specified = false;
  std::string domain;
  bool domain_specified = false;
  bool domain_initial_dot = false;
  std::string path = "/";
  bool path_specified = false;
  bool secure = false;
  std::optional<std::int64_t> expires;  // seconds since the epoch, UTC
  bool discard = false;                 // ends with the browser session
  std::optional<std::string> comment;
  std::optional<std::string> comment_url;
  /// Other attributes (HttpOnly, SameSite, ...), name to value or no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> rest;

  [[nodiscard]] bool is_expired(std::int64_t now) const { return expires && *expires <= now; }
  bool operator==(const Cookie&) const = default;
};

/// The parts of a URL that cookie rules look at.
struct CookieUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, no port
  int port = 0;        // the scheme's default when not given
  std::string path;    // "/" when empty; no query
};

/// Splits an absolute http(s) URL; nullopt when it is not one.
std::optional<CookieUrl> parse_cookie_url(std::string_view url);

/// In-memory jar. Not thread-safe: belongs to one session.
class CookieJar {
 public:
  /// Cookies in jar order (domain, then path, then name).
  [[nodiscard]] std::vector<Cookie> cookies() const;
  [[nodiscard]] bool empty() const { return cookies_.empty(); }

  /// Adds or replaces (same domain, path and name).
  void set_cookie(Cookie cookie);
  /// Removes the cookie with this domain, path and name, if any.
  void clear(std::string_view domain, std::string_view path, std::string_view name);
  void clear_all() { cookies_.clear(); }
  void clear_expired(std::int64_t now);

  /// Applies the Set-Cookie header values of a response from `url`. Returns
  /// the cookies this response set (not those it expired or that were refused).
  std::vector<Cookie> extract(const std::vector<std::string>& set_cookie_values, std::string_view url,
                              std::int64_t now);

  /// The Cookie header value for a request to `url` ("" when none), longest
  /// paths first. Expired cookies are purged afterwards.
  std::string cookie_header(std::string_view url, std::int64_t now);

  /// The Set-Cookie3 file text; discarded and expired cookies included.
  [[nodiscard]] std::string to_lwp_text() const;
  /// Replaces nothing: adds the cookies of a Set-Cookie3 text (discarded and
  /// expired ones included). Throws std::runtime_error when it is not one.
  void load_lwp_text(std::string_view text);

  /// Writes the file atomically with mode 0600. Throws std::filesystem::filesystem_error.
  void save(const std::filesystem::path& path) const;
  /// Reads a file; throws std::runtime_error when unreadable or not in the format.
  void load(const std::filesystem::path& path);

  /// Same cookies, in the same order: the same file text.
  bool operator==(const CookieJar&) const = default;

 private:
  std::vector<Cookie> cookies_;  // kept sorted in jar order
};

/// One Set-Cookie3 line body (without the "Set-Cookie3: " prefix).
std::string lwp_cookie_str(const Cookie& cookie);

}  // namespace zelnor
