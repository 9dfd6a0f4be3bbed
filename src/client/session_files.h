#pragma once

// The two files that carry a sign-in from one run to the next: the session
// file (the session data as JSON) and the cookie file (Set-Cookie3 lines).

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/cookie_jar.h"

namespace zelnor {

/// A file of the account's session (the session file, the cookie file, the
/// lock beside them) could not be written; the text names the file and the
/// system's reason: "Cannot save the session file {path}: No space left on device".
class SessionFilesError : public std::runtime_error {
 public:
  SessionFilesError(const std::string& what, std::error_code code) : std::runtime_error(what), code_(code) {}
  [[nodiscard]] std::error_code code() const { return code_; }
  /// The disk or the quota is full: a later pass, with room, goes on.
  [[nodiscard]] bool disk_full() const {
    return code_ == std::errc::no_space_on_device || code_.value() == EDQUOT;
  }

 private:
  std::error_code code_;
};

/// Reads the files once and rewrites each only when what it would hold
/// differs from what this object last read or wrote, so that listing pages
/// and downloads, which change nothing, write nothing. Not thread-safe.
class SessionFiles {
 public:
  SessionFiles(std::filesystem::path session_path, std::filesystem::path cookie_path);

  [[nodiscard]] const std::filesystem::path& session_path() const { return session_path_; }
  [[nodiscard]] const std::filesystem::path& cookie_path() const { return cookie_path_; }

  /// The stored session data; nullopt when the file is missing or does not
  /// hold a JSON object.
  std::optional<nlohmann::ordered_json> read_session_data();
  /// Adds the stored cookies to `jar`. False when there is no cookie file;
  /// throws std::runtime_error when it is unreadable or not in the format.
  bool read_cookies(CookieJar& jar);

  /// Writes each file whose text changed (durably, mode 0600) and logs
  /// "Saved session data to file" / "Cookies saved to {path}" at debug level
  /// for the files written. Throws SessionFilesError; a file that could not
  /// be written is left whole as it was, and the next save tries it again.
  void save(const nlohmann::ordered_json& session_data, const CookieJar& jar);

 private:
  std::filesystem::path session_path_;
  std::filesystem::path cookie_path_;
  std::optional<std::string> session_text_;  // what the file holds, as far as known
  std::optional<std::string> cookie_text_;
  std::optional<CookieJar> saved_jar_;  // the cookies cookie_text_ was last made from
  bool leftovers_discarded_ = false;
};

}  // namespace zelnor
