#pragma once

#include <optional>
#include <string>

namespace zelnor::standin {

/// The password-derivation protocols the identity service offers.
enum class PasswordProtocol { S2K, S2K_FO };

/// "s2k" or "s2k_fo".
const char* protocol_name(PasswordProtocol protocol);
/// The protocol of that name, or nothing.
std::optional<PasswordProtocol> protocol_from_name(const std::string& name);

/// SHA-256 of the bytes.
std::string sha256(const std::string& bytes);

/// The SRP password input: PBKDF2-HMAC-SHA256 over SHA-256(password) (raw
/// digest for s2k, its lower-case hex for s2k_fo), 32 bytes.
std::string derive_password_key(const std::string& password, const std::string& salt,
                                int iterations, PasswordProtocol protocol);

/// Server half of one SRP-6a exchange (RFC 5054 2048-bit group, SHA-256, user
/// name left out of x). Byte strings are big-endian and unpadded.
/// Not thread-safe; one object per sign-in attempt.
class SrpServerExchange {
 public:
  /// REQUIRES: password_key from derive_password_key with the same salt.
  SrpServerExchange(std::string account_name, std::string salt, const std::string& password_key);

  /// B, the server's public value, to send to the client.
  [[nodiscard]] const std::string& public_value() const { return b_public_; }

  /// Checks the client's proof for its public value A. Returns the server
  /// proof M2 when M1 is right, nothing when it is wrong or A is unusable.
  std::optional<std::string> verify(const std::string& a_public, const std::string& m1) const;

 private:
  std::string account_name_;
  std::string salt_;
  std::string verifier_;  // v = g^x mod N
  std::string b_private_;
  std::string b_public_;
};

}  // namespace zelnor::standin
