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

namespace zelnor {

namespace {

// ---- text helpers ----

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes one UTF-8 sequence at `pos`; invalid bytes come back as themselves
// (never word characters) and advance by one.
char32_t next_codepoint(std::string_view text, std::size_t& pos, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  length = 1;
  char32_t cp = b0;
  int extra = 0;
  if (b0 >= 0xf0 && b0 < 0xf8) {
    cp = b0 & 0x07;
    extra = 3;
  } else if (b0 >= 0xe0) {
    cp = b0 & 0x0f;
    extra = 2;
  } else if (b0 >= 0xc0) {
    cp = b0 & 0x1f;
    extra = 1;
  } else if (b0 >= 0x80) {
    cp = 0xfffd;
  }
  if (extra > 0 && b0 < 0xf8) {
    for (int i = 1; i <= extra; ++i) {
      if (pos + i >= text.size()) return 0xfffd;
      const auto b = static_cast<unsigned char>(text[pos + i]);
      if ((b & 0xc0) != 0x80) return 0xfffd;
      cp = (cp << 6) | (b & 0x3f);
    }
    length = static_cast<std::size_t>(extra) + 1;
  }
  return cp;
}

bool is_word_codepoint(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0 || cp == U'_';
  if (cp == 0xfffd) return false;
  // Letters and digits of every script count, as in the services' clients.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// ---- dates ----

std::optional<std::int64_t> utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 61) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&tm));
}

int month_number(std::string_view token) {
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return 0;
  const std::string prefix = lower(token.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (prefix == months[i]) return i + 1;
  }
  return 0;
}

// Expires dates as servers write them: "Wed, 09 Jun 2021 10:18:14 GMT",
// "Wednesday, 09-Jun-21 10:18:14 GMT", "Wed Jun  9 10:18:14 2021".
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : text) {
    if (c == ' ' || c == ',' || c == '-' || c == '\t') {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  int day = -1, month = 0, year = -1, hour = -1, minute = 0, second = 0;
  for (const auto& token : tokens) {
    if (token.find(':') != std::string::npos && hour < 0) {
      if (std::sscanf(token.c_str(), "%d:%d:%d", &hour, &minute, &second) < 2) return std::nullopt;
    } else if (month == 0 && month_number(token) != 0 && std::isalpha(static_cast<unsigned char>(token[0]))) {
      month = month_number(token);
    } else if (!token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      const int number = std::stoi(token.substr(0, 9));
      if (day < 0 && token.size() <= 2) {
        day = number;
      } else if (year < 0) {
        year = number;
      }
    }
  }
  if (day < 0 || month == 0 || year < 0) return std::nullopt;
  if (hour < 0) hour = 0;
  if (year < 100) year += year < 70 ? 2000 : 1900;
  return utc_seconds(year, month, day, hour, minute, second);
}

// "YYYY-MM-DD hh:mm:ssZ" (also with "T" and without "Z").
std::optional<std::int64_t> parse_iso_date(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const std::string copy(trim(text));
  char sep = 0;
  const int read = std::sscanf(copy.c_str(), "%d-%d-%d%c%d:%d:%d", &year, &month, &day, &sep, &hour, &minute,
                               &second);
  if (read < 3) return std::nullopt;
  if (read < 7) hour = minute = second = 0;
  return utc_seconds(year, month, day, hour, minute, second);
}

std::string iso_z(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---- Set-Cookie3 header words ----

using Words = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Splits "a=1; b=\"x y\"; c" into (name, value) pairs; values in double
// quotes lose their quotes and backslash escapes.
Words split_header_words(std::string_view text) {
  Words words;
  std::size_t i = 0;
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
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
    const std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';' && text[i] != ',' && !is_space(text[i])) ++i;
    std::string name(text.substr(name_start, i - name_start));
    std::size_t save = i;
    skip_space();
    if (i < text.size() && text[i] == '=') {
      ++i;
      skip_space();
      if (i < text.size() && text[i] == '"') {
        std::string value;
        std::size_t j = i + 1;
        bool closed = false;
        while (j < text.size()) {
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
      words.emplace_back(std::move(name), std::nullopt);
    }
  }
  return words;
}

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

bool port_matches(const Cookie& cookie, int port) {
  if (!cookie.port) return true;
  std::stringstream list(*cookie.port);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (trim(item) == std::to_string(port)) return true;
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
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view param = trim(header.substr(start, end - start));
    start = end + 1;
    const std::size_t eq = param.find('=');
    const std::string_view key = trim(param.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(trim(param.substr(eq + 1)));
    if (index++ == 0) {
      if (key.empty()) return std::nullopt;
      cookie.name = std::string(key);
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
    if (iequals(key, "expires")) {
      if (!max_age_set && value) expires = parse_http_date(unquote(*value));
    } else if (iequals(key, "max-age")) {
      if (value) {
        try {
          std::size_t used = 0;
          const long long seconds = std::stoll(*value, &used);
          if (used == value->size()) {
            expires = now + seconds;
            max_age_set = true;
          }
        } catch (const std::exception&) {
          // an unreadable max-age is ignored
        }
      }
    } else if (iequals(key, "domain")) {
      if (value && !value->empty() && !domain_attr) domain_attr = lower(unquote(*value));
    } else if (iequals(key, "path")) {
      if (value && !path_attr) path_attr = unquote(*value);
    } else if (iequals(key, "secure")) {
      cookie.secure = true;
    } else if (iequals(key, "port")) {
      if (value) {
        std::string port = unquote(*value);
        port.erase(std::remove_if(port.begin(), port.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }), port.end());
        cookie.port = port;
        cookie.port_specified = true;
      } else {
        cookie.port = std::to_string(url.port);
      }
    } else if (iequals(key, "version") || iequals(key, "comment") || iequals(key, "commenturl") ||
               iequals(key, "discard")) {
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
    const std::size_t slash = url.path.rfind('/');
    cookie.path = slash == std::string::npos || slash == 0 ? "/" : url.path.substr(0, slash);
  }

  if (!expires) {
    cookie.discard = true;
  } else if (*expires <= now) {
    expire_only = true;
  }
  cookie.expires = expires;
  return cookie;
}

}  // namespace

bool is_word_text(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    if (!is_word_codepoint(next_codepoint(text, pos, length))) return false;
    pos += length;
  }
  return true;
}

std::string word_chars_only(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    if (is_word_codepoint(next_codepoint(text, pos, length))) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

namespace {

// Traffic to this machine never crosses a network, so secure cookies may go
// to it over plain http, as browsers allow for local services.
bool is_loopback_host(std::string_view host) {
  const bool ipv4_loopback = host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
  return host == "localhost" || host == "[::1]" || ipv4_loopback;
}

}  // namespace

std::optional<CookieUrl> parse_cookie_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  CookieUrl parts;
  parts.scheme = lower(url.substr(0, scheme_end));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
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
  parts.host = lower(host);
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

void CookieJar::set_cookie(Cookie cookie) {
  auto it = std::lower_bound(cookies_.begin(), cookies_.end(), cookie, jar_less);
  if (it != cookies_.end() && !jar_less(cookie, *it)) {
    *it = std::move(cookie);
  } else {
    cookies_.insert(it, std::move(cookie));
  }
}

void CookieJar::clear(std::string_view domain, std::string_view path, std::string_view name) {
  std::erase_if(cookies_, [&](const Cookie& c) { return c.domain == domain && c.path == path && c.name == name; });
}

void CookieJar::clear_expired(std::int64_t now) {
  std::erase_if(cookies_, [&](const Cookie& c) { return c.is_expired(now); });
}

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
      if (cookie.secure && parts->scheme != "https" && !is_loopback_host(parts->host)) continue;
      if (!domain_matches(cookie, parts->host) || !path_matches(parts->path, cookie.path)) continue;
      if (!port_matches(cookie, parts->port)) continue;
      matching.push_back(&cookie);
    }
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
    for (const Cookie* cookie : matching) {
      if (!header.empty()) header += "; ";
      header += cookie->name;
      if (cookie->value) header += "=" + *cookie->value;
    }
  }
  clear_expired(now);
  return header;
}

std::string lwp_cookie_str(const Cookie& cookie) {
  std::vector<std::string> words;
  words.push_back(join_word(cookie.name, cookie.value));
  words.push_back(join_word("path", cookie.path));
  words.push_back(join_word("domain", cookie.domain));
  if (cookie.port) words.push_back(join_word("port", cookie.port));
  if (cookie.path_specified) words.emplace_back("path_spec");
  if (cookie.port_specified) words.emplace_back("port_spec");
  if (cookie.domain_initial_dot) words.emplace_back("domain_dot");
  if (cookie.secure) words.emplace_back("secure");
  if (cookie.expires && *cookie.expires != 0) words.push_back(join_word("expires", iso_z(*cookie.expires)));
  if (cookie.discard) words.emplace_back("discard");
  if (cookie.comment && !cookie.comment->empty()) words.push_back(join_word("comment", cookie.comment));
  if (cookie.comment_url && !cookie.comment_url->empty()) {
    words.push_back(join_word("commenturl", cookie.comment_url));
  }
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

std::string CookieJar::to_lwp_text() const {
  std::string text = "#LWP-Cookies-2.0\n";
  for (const auto& cookie : cookies_) text += "Set-Cookie3: " + lwp_cookie_str(cookie) + "\n";
  return text;
}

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
      if (line.substr(0, magic.size()) != magic || digits == magic.size()) {
        throw std::runtime_error("does not look like a Set-Cookie3 (LWP) format file");
      }
      if (line_start > text.size()) break;
      continue;
    }
    constexpr std::string_view prefix = "Set-Cookie3:";
    if (line.substr(0, prefix.size()) != prefix) continue;
    const Words words = split_header_words(trim(line.substr(prefix.size())));
    if (words.empty()) continue;
    Cookie cookie;
    cookie.name = words.front().first;
    cookie.value = words.front().second;
    std::optional<std::string> domain;
    std::optional<std::string> path;
    std::optional<std::string> expires;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto& [key, value] = words[i];
      const std::string lc = lower(key);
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
        cookie.rest.emplace_back(key, value);
      }
    }
    if (!domain) throw std::runtime_error("invalid Set-Cookie3 format file: cookie without domain");
    cookie.domain = *domain;
    cookie.domain_specified = !cookie.domain.empty() && cookie.domain.front() == '.';
    cookie.path = path.value_or("/");
    if (expires) cookie.expires = parse_iso_date(*expires);
    if (!cookie.expires) cookie.discard = true;
    loaded.push_back(std::move(cookie));
  }
  for (auto& cookie : loaded) set_cookie(std::move(cookie));
}

void CookieJar::save(const std::filesystem::path& path) const { write_file_atomically(path, to_lwp_text()); }

void CookieJar::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  load_lwp_text(contents.str());
}

void write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600, so the text is never readable by others.
  const int fd = mkstemps(temp.data(), 0);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("cannot create temporary file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  auto fail = [&](const char* what) {
    const std::error_code code(errno, std::generic_category());
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::filesystem::filesystem_error(what, path, code);
  };
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush file");
  if (::close(fd) != 0) {
    const std::error_code code(errno, std::generic_category());
    ::unlink(temp.c_str());
    throw std::filesystem::filesystem_error("cannot close file", path, code);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::error_code code(errno, std::generic_category());
    ::unlink(temp.c_str());
    throw std::filesystem::filesystem_error("cannot replace file", path, code);
  }
}

}  // namespace zelnor
