#include "client/session_files.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "client/durable_file.h"
#include "client/http_message.h"
#include "client/log.h"

namespace zelnor {

namespace {

Logger& session_logger() { return Logger::get("trelvane.session"); }

// An empty file gives an empty string, not nullopt. Binary mode keeps the bytes as stored, which
// the comparisons in save() rely on.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Through a name no other writer shares: a second process, or an older run
// killed half-way, never has its bytes renamed into place for ours.
void write_session_file(const char* what, const std::filesystem::path& path, std::string_view text) {
  try {
    replace_file_atomically(path, text, PRIVATE_FILE);
  } catch (const std::filesystem::filesystem_error& error) {
    throw SessionFilesError(std::string("Cannot save the ") + what + " " + path.string() + ": " +
                                error.code().message(),
                            error.code());
  }
}

}  // namespace

SessionFiles::SessionFiles(std::filesystem::path session_path, std::filesystem::path cookie_path)
    : session_path_(std::move(session_path)), cookie_path_(std::move(cookie_path)) {}

std::optional<nlohmann::ordered_json> SessionFiles::read_session_data() {
  // Remembered before parsing, so save() compares against the real content even if it is not valid
  // JSON.
  session_text_ = read_text(session_path_);
  if (!session_text_) return std::nullopt;
  auto stored = nlohmann::ordered_json::parse(*session_text_, nullptr, false);
  // A failed parse gives a discarded value, which is no object either, so one test covers both
  // cases.
  if (!stored.is_object()) return std::nullopt;
  return stored;
}

bool SessionFiles::read_cookies(CookieJar& jar) {
  if (!std::filesystem::exists(cookie_path_)) return false;
  const auto text = read_text(cookie_path_);
  if (!text) throw std::runtime_error("cannot read " + cookie_path_.string());
  cookie_text_ = text;
  // `jar` may already hold cookies that are not in the file, so the next save() must compare texts
  // instead of trusting an earlier snapshot.
  saved_jar_.reset();
  jar.load_lwp_text(*text);
  return true;
}

void SessionFiles::save(const nlohmann::ordered_json& session_data, const CookieJar& jar) {
  if (!leftovers_discarded_) {
    // A run killed while it wrote may have left its temporary files; one run
    // at a time holds the account, so none of them is still being written.
    discard_replacement_leftovers(session_path_);
    discard_replacement_leftovers(cookie_path_);
    leftovers_discarded_ = true;
  }
  std::string session_text = json_dumps(session_data);
  if (session_text != session_text_) {
    write_session_file("session file", session_path_, session_text);
    session_text_ = std::move(session_text);
    session_logger().debug("Saved session data to file");
  }
  // Every request ends here, and nearly none changes a cookie: the text is
  // made from the cookies alone, so the same cookies need no new text.
  if (saved_jar_ && *saved_jar_ == jar) return;
  std::string cookie_text = jar.to_lwp_text();
  if (cookie_text != cookie_text_) {
    write_session_file("cookie file", cookie_path_, cookie_text);
    cookie_text_ = std::move(cookie_text);
    session_logger().debug("Cookies saved to {}", cookie_path_.string());
  }
  saved_jar_ = jar;
}

}  // namespace zelnor
