#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelnor {

/// Service name under which account passwords are kept in the secret store.
inline constexpr std::string_view KEYRING_SYSTEM = "trelvane://icloud-password";

/// The secret store is there but refused the operation (locked, denied, ...),
/// or, for writes and deletes, is not there at all.
class KeyringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The stored password of `username`, or nothing when there is none. When no
/// secret service runs at all, logs one warning and gives nothing; other
/// failures of the store throw KeyringError.
std::optional<std::string> get_password_from_keyring(const std::string& username);

/// Stores or replaces the password of `username` in the default collection.
/// Throws KeyringError when it could not be stored.
void store_password_in_keyring(const std::string& username, const std::string& password);

/// Removes the password of `username`; removing a missing one is no error.
/// Throws KeyringError when the store refuses.
void delete_password_in_keyring(const std::string& username);

/// True when get_password_from_keyring gives a password.
[[nodiscard]] bool password_exists_in_keyring(const std::string& username);

}  // namespace zelnor
