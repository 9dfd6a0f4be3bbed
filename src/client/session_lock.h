#pragma once

// One run at a time per account's session files. Two processes that both
// sign in and save the session would each overwrite the other's tokens and
// cookies, and two passes over one account would take each other's files for
// their own; so every run takes the account's lock before it signs in.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelnor {

/// Another process holds the account's lock.
class SessionInUse : public std::runtime_error {
 public:
  SessionInUse(std::filesystem::path lock_path, std::optional<pid_t> holder);
  [[nodiscard]] const std::filesystem::path& lock_path() const { return lock_path_; }
  /// The holder's process id, when the kernel names it (not across pid namespaces).
  [[nodiscard]] std::optional<pid_t> holder() const { return holder_; }

 private:
  std::filesystem::path lock_path_;
  std::optional<pid_t> holder_;
};

/// An exclusive flock on "<name>.lock" beside the account's "<name>.session",
/// held while the object lives. The file stays empty and is never written (a
/// pass over an unchanged library writes nothing): a refused run learns the
/// holder from the kernel's list of locks. The kernel lets go when the process
/// ends, however it ends, so a killed run leaves nothing to clean up. Move-only.
class SessionLock {
 public:
  /// "<name>.lock" in `cookie_directory`, named like the session file.
  static std::filesystem::path path_for(const std::filesystem::path& cookie_directory, std::string_view apple_id);

  /// Takes the lock at once, never waiting for another run. Throws
  /// SessionInUse when another process holds it, SessionFilesError when the
  /// lock file cannot be opened (a full disk, a folder that cannot be written).
  SessionLock(const std::filesystem::path& cookie_directory, std::string_view apple_id);
  ~SessionLock();
  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  void release() noexcept;
  void close_unheld() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace zelnor
