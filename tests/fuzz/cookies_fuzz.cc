// Cookie file reader and Set-Cookie parser. An input that starts with "#" is
// a cookie file; any other is a response: its first line the URL, each
// further line one Set-Cookie value. Whatever is accepted must survive a
// save and a load unchanged, since the jar is written after every exchange
// and read back by the next run.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/cookie_jar.h"

namespace {

constexpr std::int64_t NOW = 1700000000;

// The file lists the other attributes sorted by name; their order carries no meaning.
std::vector<zelnor::Cookie> comparable(std::vector<zelnor::Cookie> cookies) {
  for (auto& cookie : cookies) std::sort(cookie.rest.begin(), cookie.rest.end());
  return cookies;
}

// Names the file format can carry: it writes cookie and attribute names
// unquoted, so one with a blank or a separator reads back split in two.
bool writable_name(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > ' ' && c != ';' && c != ',' && c != '=' && c != '"' && c != 0x7f;
  });
}

// An attribute the server named like one of the file's own keys reads back
// as that key.
bool file_keyword(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* keyword : {"path", "domain", "port", "expires", "version", "comment", "commenturl", "path_spec",
                              "port_spec", "domain_dot", "secure", "discard"}) {
    if (name == keyword) return true;
  }
  return false;
}

void check_round_trip(const zelnor::CookieJar& jar) {
  for (const auto& cookie : jar.cookies()) {
    if (!writable_name(cookie.name)) return;
    for (const auto& [name, value] : cookie.rest) {
      if (!writable_name(name) || file_keyword(name)) return;
    }
  }
  const std::string text = jar.to_lwp_text();
  zelnor::CookieJar reloaded;
  reloaded.load_lwp_text(text);  // a throw here is a finding
  const auto before = comparable(jar.cookies());
  const auto after = comparable(reloaded.cookies());
  if (after != before) {
    std::fprintf(stderr, "cookie file does not read back the same (%zu cookies, %zu read):\n", before.size(),
                 after.size());
    std::fwrite(text.data(), 1, text.size(), stderr);
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
      if (before[i] == after[i]) continue;
      std::fprintf(stderr, "first difference at cookie %zu:\n", i);
      for (const auto* cookie : {&before[i], &after[i]}) {
        std::fprintf(stderr, "  name [%s] value [%s] domain [%s] path [%s] port [%s] flags %d%d%d%d%d%d version %d expires %lld\n",
                     cookie->name.c_str(), cookie->value.value_or("<none>").c_str(), cookie->domain.c_str(),
                     cookie->path.c_str(), cookie->port.value_or("<none>").c_str(), cookie->port_specified,
                     cookie->domain_specified, cookie->domain_initial_dot, cookie->path_specified, cookie->secure,
                     cookie->discard, cookie->version, static_cast<long long>(cookie->expires.value_or(-1)));
        for (const auto& [name, value] : cookie->rest) {
          std::fprintf(stderr, "    [%s] = [%s]\n", name.c_str(), value.value_or("<none>").c_str());
        }
      }
      break;
    }
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zelnor::CookieJar jar;
  std::string url = "https://www.icloud.com/";
  if (input.starts_with("#")) {
    try {
      jar.load_lwp_text(input);
    } catch (const std::runtime_error&) {
      return 0;
    }
  } else {
    std::vector<std::string> values;
    std::size_t start = 0;
    bool first = true;
    while (start <= input.size()) {
      std::size_t end = input.find('\n', start);
      if (end == std::string_view::npos) end = input.size();
      std::string line(input.substr(start, end - start));
      // A host with a leading dot only comes from a malformed URL; the file
      // reads such a domain back as one that was given with the cookie.
      const auto parsed = first ? zelnor::parse_cookie_url(line) : std::nullopt;
      if (parsed && !parsed->host.starts_with(".")) {
        url = line;
      } else {
        values.push_back(std::move(line));
      }
      first = false;
      start = end + 1;
    }
    jar.extract(values, url, NOW);
  }
  (void)jar.cookie_header(url, NOW);
  (void)jar.cookie_header("https://setup.icloud.com/setup/ws/1/accountLogin", NOW + 3600);
  check_round_trip(jar);
  return 0;
}
