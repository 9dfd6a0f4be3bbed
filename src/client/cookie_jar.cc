/*
 * Keeps HTTP cookies between requests: Set-Cookie values are read against the URL that sent them,
 * held in one sorted list, chosen again for later requests, and written to or read from
 * Set-Cookie3 text. On the way in, extract passes each value through parse_set_cookie and stores
 * or removes the result; on the way out, cookie_header asks the domain, path and port checks which
 * stored cookies fit. Both split the URL with parse_cookie_url, so hosts and paths are compared in
 * one form. The list stays ordered by domain, path and name, which set_cookie needs for its binary
 * search. lwp_cookie_str and load_lwp_text are the two halves of the file format and have to
 * change together.
 */
#include "client/cookie_jar.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "client/datetime.h"
#include "client/durable_file.h"
#include "client/encoding.h"
#include "client/url_policy.h"
#include "functional/ascii.h"

namespace zelnor {

namespace {

using functional::ascii_iequals;
using functional::ascii_lower;
using functional::ascii_trim;

// ---- Set-Cookie3 header words ----

using Words = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Splits "a=1; b=\"x y\"; c" into (name, value) pairs; values in double
// quotes lose their quotes and backslash escapes.
Words split_header_words(std::string_view text) {
  Words words;
  std::size_t i = 0;
  const auto is_space = [](char c) { return functional::is_ascii_space(c); };
  const auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  while (i < text.size()) {
    skip_space();
    if (i >= text.size()) break;
    const char c = text[i];
    if (c == '=' || c == ';' || c == ',') {
      ++i;  // junk between words
      continue;
    }
    // The name holds at least one character here, since spaces and separators were passed above,
    // so each round of the outer loop moves forward.
    const std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';' && text[i] != ',' && !is_space(text[i])) ++i;
    std::string name(text.substr(name_start, i - name_start));
    std::size_t save = i;
    skip_space();
    if (i < text.size() && text[i] == '=') {
      ++i;
      skip_space();
      // The quoted value is scanned with its own index j, and i moves only once the closing quote
      // is found. Without one, the text is read again as a bare value: b="x y gives b the value "x
      // (quote kept) and then a word y without a value.
      if (i < text.size() && text[i] == '"') {
        std::string value;
        std::size_t j = i + 1;
        bool closed = false;
        while (j < text.size()) {
          // A backslash makes the next character literal, so an escaped quote doesn't end the
          // value. This undoes the escaping in join_word.
          if (text[j] == '\\' && j + 1 < text.size()) {
            value += text[j + 1];
            j += 2;
          } else if (text[j] == '"') {
            closed = true;
            ++j;
            break;
          } else {
            value += text[j++];
          }
        }
        if (closed) {
          i = j;
          words.emplace_back(std::move(name), std::move(value));
          continue;
        }
      }
      const std::size_t value_start = i;
      while (i < text.size() && text[i] != ';' && text[i] != ',' && !is_space(text[i])) ++i;
      words.emplace_back(std::move(name), std::string(text.substr(value_start, i - value_start)));
    } else {
      i = save;
      // A word without '=' gets nullopt, which differs from the empty text that "c=" gives;
      // join_word writes the two back differently.
      words.emplace_back(std::move(name), std::nullopt);
    }
  }
  return words;
}

// Writes one word so that split_header_words can read it back: a bare key for no value, key=value
// when is_word_text accepts the value, and otherwise a quoted value with a backslash before each
// quote and backslash.
std::string join_word(const std::string& key, const std::optional<std::string>& value) {
  if (!value) return key;
  if (is_word_text(*value)) return key + "=" + *value;
  std::string quoted = key + "=\"";
  for (const char c : *value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The sort order of the jar and also its notion of identity: two cookies of which neither is less
// share domain, path and name, and set_cookie lets the newer one replace the older.
bool jar_less(const Cookie& a, const Cookie& b) {
  if (a.domain != b.domain) return a.domain < b.domain;
  if (a.path != b.path) return a.path < b.path;
  return a.name < b.name;
}

bool is_ip_address(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.';
  });
}

// The prefix has to end at a segment border: cookie path "/a" fits "/a" and "/a/b" but not "/ab".
// The index in the last line is in range, as equal paths have returned and a matching prefix then
// means a longer request path.
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.substr(0, cookie_path.size()) != cookie_path) return false;
  return (!cookie_path.empty() && cookie_path.back() == '/') || request_path[cookie_path.size()] == '/';
}

bool domain_matches(const Cookie& cookie, std::string_view host) {
  const std::string_view domain = cookie.domain;
  if (domain.empty()) return false;
  if (domain.front() != '.') return host == domain;  // host-only
  const std::string_view bare = domain.substr(1);
  if (host == bare) return true;
  return !is_ip_address(host) && host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain;
}

// A cookie without a port list goes to any port; otherwise the port must equal one entry of the
// comma-separated list, spaces around it ignored. An empty list matches no port.
bool port_matches(const Cookie& cookie, int port) {
  if (!cookie.port) return true;
  std::stringstream list(*cookie.port);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (ascii_trim(item) == std::to_string(port)) return true;
  }
  return false;
}

// One Set-Cookie value as browsers read it; nullopt when it is refused.
// `expire_only` is set when the cookie asks for its own removal.
std::optional<Cookie> parse_set_cookie(std::string_view header, const CookieUrl& url, std::int64_t now,
                                       bool& expire_only) {
  expire_only = false;
  Cookie cookie;
  std::optional<std::string> domain_attr;
  std::optional<std::string> path_attr;
  std::optional<std::int64_t> expires;
  bool max_age_set = false;
  std::size_t index = 0;
  std::size_t start = 0;
  // Walks the parameters between semicolons. The first is the cookie's own name and value,
  // whatever it is called; the later ones are attributes.
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view param = ascii_trim(header.substr(start, end - start));
    start = end + 1;
    const std::size_t eq = param.find('=');
    const std::string_view key = ascii_trim(param.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(ascii_trim(param.substr(eq + 1)));
    if (index++ == 0) {
      if (key.empty()) return std::nullopt;
      cookie.name = std::string(key);
      // Without '=' the value stays nullopt, and cookie_header then sends the name alone.
      cookie.value = value;
      if (end == header.size()) break;
      continue;
    }
    if (key.empty()) {
      if (end == header.size()) break;
      continue;
    }
    auto unquote = [](std::string v) {
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    };
    if (ascii_iequals(key, "expires")) {
      // Max-Age takes precedence over Expires in either order: it overwrites a date read earlier,
      // and once it is set later dates are skipped.
      if (!max_age_set && value) expires = parse_http_date(unquote(*value));
    } else if (ascii_iequals(key, "max-age")) {
      if (value) {
        try {
          std::size_t used = 0;
          const long long seconds = std::stoll(*value, &used);
          // The whole text must be a number, so "60s" is ignored. Zero or a negative number gives
          // a time not after now, which turns the cookie into a removal below.
          if (used == value->size()) {
            expires = now + seconds;
            max_age_set = true;
          }
        } catch (const std::exception&) {
          // an unreadable max-age is ignored
        }
      }
    } else if (ascii_iequals(key, "domain")) {
      if (value && !value->empty() && !domain_attr) domain_attr = ascii_lower(unquote(*value));
    } else if (ascii_iequals(key, "path")) {
      // The first Path counts, even an empty one, which then leads to the default path below.
      if (value && !path_attr) path_attr = unquote(*value);
    } else if (ascii_iequals(key, "secure")) {
      cookie.secure = true;
    } else if (ascii_iequals(key, "port")) {
      if (value) {
        std::string port = unquote(*value);
        port.erase(std::remove_if(port.begin(), port.end(), [](char c) { return functional::is_ascii_space(c); }), port.end());
        cookie.port = port;
        cookie.port_specified = true;
      } else {
        // A bare Port attribute limits the cookie to the port of the URL that set it.
        cookie.port = std::to_string(url.port);
      }
    } else if (ascii_iequals(key, "version") || ascii_iequals(key, "comment") || ascii_iequals(key, "commenturl") ||
               ascii_iequals(key, "discard")) {
      // Old RFC 2109 attributes: the cookie is kept as a plain one.
    } else {
      const bool known = std::any_of(cookie.rest.begin(), cookie.rest.end(),
                                     [&](const auto& entry) { return entry.first == key; });
      if (!known) cookie.rest.emplace_back(std::string(key), value);
    }
    if (end == header.size()) break;
  }
  if (cookie.name.empty() || cookie.name.front() == '$') return std::nullopt;

  if (domain_attr) {
    cookie.domain_initial_dot = domain_attr->front() == '.';
    std::string bare = cookie.domain_initial_dot ? domain_attr->substr(1) : *domain_attr;
    if (bare.empty()) return std::nullopt;
    const bool matches = url.host == bare || (!is_ip_address(url.host) && url.host.size() > bare.size() &&
                                              url.host.compare(url.host.size() - bare.size() - 1,
                                                               std::string::npos, "." + bare) == 0);
    // A domain without an inner dot ("com") would reach every site below it.
    if (!matches || (bare.find('.') == std::string::npos && url.host != bare)) return std::nullopt;
    if (is_ip_address(url.host)) {
      cookie.domain = url.host;  // addresses have no subdomains: host-only
    } else {
      // The dot is stored whether or not the header had one, since domain_matches takes it as the
      // sign that subdomains are included. domain_initial_dot remembers how the header spelled it.
      cookie.domain = "." + bare;
      cookie.domain_specified = true;
    }
  } else {
    cookie.domain = url.host;
  }

  if (path_attr && !path_attr->empty() && path_attr->front() == '/') {
    cookie.path = *path_attr;
    cookie.path_specified = true;
  } else {
    // The default path is the URL's path up to its last slash, without it: "/a/b" gives "/a",
    // while "/a" gives "/".
    const std::size_t slash = url.path.rfind('/');
    cookie.path = slash == std::string::npos || slash == 0 ? "/" : url.path.substr(0, slash);
  }

  // No expiry makes a session cookie, marked by discard. One that is already over is still
  // returned in full, because extract needs its domain, path and name to find the stored cookie to
  // remove.
  if (!expires) {
    cookie.discard = true;
  } else if (*expires <= now) {
    expire_only = true;
  }
  cookie.expires = expires;
  return cookie;
}

}  // namespace

// Splits an http or https URL into the parts cookies are matched on, with scheme and host in lower
// case; nullopt for other schemes, an empty host or a port that can't be read as a number.
std::optional<CookieUrl> parse_cookie_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  CookieUrl parts;
  parts.scheme = ascii_lower(url.substr(0, scheme_end));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // User information ends at the last '@'. It has to go before the port is looked for, as
  // "user:pw@host" has a colon of its own.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address contains colons, so its port is looked for only after the closing bracket. The
  // brackets stay in the host, which is how is_ip_address recognises it.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = ascii_lower(host);
  parts.port = parts.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    try {
      parts.port = std::stoi(std::string(port));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const std::size_t path_end = path.find_first_of("?#");
  parts.path = std::string(path.substr(0, path_end));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::vector<Cookie> CookieJar::cookies() const { return cookies_; }

// lower_bound finds the first cookie not less than the new one. If the new one isn't less than
// that either, they share domain, path and name and the old one is replaced; otherwise inserting
// at that spot keeps the list sorted.
void CookieJar::set_cookie(Cookie cookie) {
  auto it = std::lower_bound(cookies_.begin(), cookies_.end(), cookie, jar_less);
  if (it != cookies_.end() && !jar_less(cookie, *it)) {
    *it = std::move(cookie);
  } else {
    cookies_.insert(it, std::move(cookie));
  }
}

// All three texts must match exactly, including the leading dot of a domain: clearing
// "example.com" leaves a cookie of ".example.com" in place.
void CookieJar::clear(std::string_view domain, std::string_view path, std::string_view name) {
  std::erase_if(cookies_, [&](const Cookie& c) { return c.domain == domain && c.path == path && c.name == name; });
}

void CookieJar::clear_expired(std::int64_t now) {
  std::erase_if(cookies_, [&](const Cookie& c) { return c.is_expired(now); });
}

// Applies the values in the order given, so a later one can replace or remove what an earlier one
// set. Returns the cookies that were stored; a URL that parse_cookie_url refuses changes nothing.
std::vector<Cookie> CookieJar::extract(const std::vector<std::string>& set_cookie_values, std::string_view url,
                                       std::int64_t now) {
  std::vector<Cookie> accepted;
  const auto parts = parse_cookie_url(url);
  if (!parts) return accepted;
  for (const auto& header : set_cookie_values) {
    bool expire_only = false;
    auto cookie = parse_set_cookie(header, *parts, now, expire_only);
    if (!cookie) continue;
    if (expire_only) {
      clear(cookie->domain, cookie->path, cookie->name);
      // A cookie set and then removed within the same answer must not be reported as accepted.
      std::erase_if(accepted, [&](const Cookie& c) {
        return c.domain == cookie->domain && c.path == cookie->path && c.name == cookie->name;
      });
      continue;
    }
    set_cookie(*cookie);
    accepted.push_back(std::move(*cookie));
  }
  return accepted;
}

std::string CookieJar::cookie_header(std::string_view url, std::int64_t now) {
  std::string header;
  if (const auto parts = parse_cookie_url(url)) {
    std::vector<const Cookie*> matching;
    for (const auto& cookie : cookies_) {
      if (cookie.is_expired(now)) continue;
      // Traffic to this machine never crosses a network, so secure cookies may go
    // to it over plain http, as browsers allow for local services.
    if (cookie.secure && parts->scheme != "https" && !is_loopback_host(parts->host)) continue;
      if (!domain_matches(cookie, parts->host) || !path_matches(parts->path, cookie.path)) continue;
      if (!port_matches(cookie, parts->port)) continue;
      matching.push_back(&cookie);
    }
    // Longer paths go first, so for equal names the more specific cookie leads. The stable sort
    // keeps jar order among paths of equal length.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
    for (const Cookie* cookie : matching) {
      if (!header.empty()) header += "; ";
      header += cookie->name;
      if (cookie->value) header += "=" + *cookie->value;
    }
  }
  // Expired cookies may be erased only now: the pointers in matching refer to elements of
  // cookies_, and erasing moves those. This also runs when the URL was refused.
  clear_expired(now);
  return header;
}

// Builds the text after "Set-Cookie3:". Name and value have to come first, because load_lwp_text
// takes the first word as the cookie itself; the other words are found by key.
std::string lwp_cookie_str(const Cookie& cookie) {
  std::vector<std::string> words;
  words.push_back(join_word(cookie.name, cookie.value));
  words.push_back(join_word("path", cookie.path));
  words.push_back(join_word("domain", cookie.domain));
  if (cookie.port) words.push_back(join_word("port", cookie.port));
  // Flags are written as bare words, and their presence alone means true when read back.
  if (cookie.path_specified) words.emplace_back("path_spec");
  if (cookie.port_specified) words.emplace_back("port_spec");
  if (cookie.domain_initial_dot) words.emplace_back("domain_dot");
  if (cookie.secure) words.emplace_back("secure");
  if (cookie.expires && *cookie.expires != 0) words.push_back(join_word("expires", iso_utc_text(*cookie.expires)));
  if (cookie.discard) words.emplace_back("discard");
  if (cookie.comment && !cookie.comment->empty()) words.push_back(join_word("comment", cookie.comment));
  if (cookie.comment_url && !cookie.comment_url->empty()) {
    words.push_back(join_word("commenturl", cookie.comment_url));
  }
  // Sorted in a copy, as the cookie is const; the extra attributes come out by key whatever order
  // they arrived in.
  auto rest = cookie.rest;
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : rest) words.push_back(join_word(key, value));
  words.push_back(join_word("version", std::to_string(cookie.version)));
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += "; ";
    line += word;
  }
  return line;
}

// Writes every cookie in jar order, session cookies and expired ones included; a caller who
// doesn't want the latter has to call clear_expired first.
std::string CookieJar::to_lwp_text() const {
  std::string text = "#LWP-Cookies-2.0\n";
  for (const auto& cookie : cookies_) text += "Set-Cookie3: " + lwp_cookie_str(cookie) + "\n";
  return text;
}

// Adds the cookies of the text to those already in the jar, replacing equal ones. Throws
// runtime_error when the first line isn't the format's header, which covers empty text, or when a
// cookie line is malformed.
void CookieJar::load_lwp_text(std::string_view text) {
  std::size_t line_start = 0;
  bool first = true;
  std::vector<Cookie> loaded;
  while (line_start < text.size() || first) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (first) {
      first = false;
      // "#LWP-Cookies-" and a version number such as "2.0".
      constexpr std::string_view magic = "#LWP-Cookies-";
      std::size_t digits = magic.size();
      while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
      // digits still at the end of the magic text means that no version digit follows it.
      if (line.substr(0, magic.size()) != magic || digits == magic.size()) {
        throw std::runtime_error("does not look like a Set-Cookie3 (LWP) format file");
      }
      if (line_start > text.size()) break;
      continue;
    }
    constexpr std::string_view prefix = "Set-Cookie3:";
    // Blank lines, comments and other headers are passed over without an error.
    if (line.substr(0, prefix.size()) != prefix) continue;
    const Words words = split_header_words(ascii_trim(line.substr(prefix.size())));
    if (words.empty()) continue;
    Cookie cookie;
    cookie.name = words.front().first;
    cookie.value = words.front().second;
    std::optional<std::string> domain;
    std::optional<std::string> path;
    std::optional<std::string> expires;
    // Starts after the first word, so a cookie that is itself named "path" or "domain" isn't taken
    // for an attribute.
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto& [key, value] = words[i];
      const std::string lc = ascii_lower(key);
      if (lc == "port_spec") {
        cookie.port_specified = true;
      } else if (lc == "path_spec") {
        cookie.path_specified = true;
      } else if (lc == "domain_dot") {
        cookie.domain_initial_dot = true;
      } else if (lc == "secure") {
        cookie.secure = true;
      } else if (lc == "discard") {
        cookie.discard = true;
      } else if (lc == "version") {
        try {
          cookie.version = value ? std::stoi(*value) : 0;
        } catch (const std::exception&) {
          throw std::runtime_error("invalid Set-Cookie3 format file: bad version");
        }
      } else if (lc == "port") {
        cookie.port = value;
      } else if (lc == "path") {
        path = value;
      } else if (lc == "domain") {
        domain = value;
      } else if (lc == "expires") {
        expires = value;
      } else if (lc == "comment") {
        cookie.comment = value;
      } else if (lc == "commenturl") {
        cookie.comment_url = value;
      } else {
        // Unknown words keep their spelling and value, so they survive a load followed by a save.
        cookie.rest.emplace_back(key, value);
      }
    }
    if (!domain) throw std::runtime_error("invalid Set-Cookie3 format file: cookie without domain");
    cookie.domain = *domain;
    // The file has no word for domain_specified; it is derived from the leading dot that
    // parse_set_cookie puts on such domains.
    cookie.domain_specified = !cookie.domain.empty() && cookie.domain.front() == '.';
    cookie.path = path.value_or("/");
    if (expires) cookie.expires = parse_iso_utc_date(*expires);
    // A cookie left without an expiry time counts as a session cookie, even if its line lacks the
    // discard word.
    if (!cookie.expires) cookie.discard = true;
    loaded.push_back(std::move(cookie));
  }
  // The jar is touched only after the whole text has been read, so a malformed line further down
  // leaves it as it was.
  for (auto& cookie : loaded) set_cookie(std::move(cookie));
}

void CookieJar::save(const std::filesystem::path& path) const {
  replace_file_atomically(path, to_lwp_text(), PRIVATE_FILE);
}

// Throws runtime_error when the file can't be opened, so a caller for whom a missing file is
// normal has to check or catch. An empty file fails in load_lwp_text for want of a header line.
void CookieJar::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  load_lwp_text(contents.str());
}


}  // namespace zelnor
