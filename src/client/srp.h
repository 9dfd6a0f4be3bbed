#pragma once

// SRP-6a client (RFC 5054 hashing) over OpenSSL big numbers, generic over the
// hash and the group, plus the key derivations of the password sign-in.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelnor {

/// Byte strings travel as std::string.
using Bytes = std::string;

enum class SrpHash { SHA1, SHA256 };

/// A group: N in hexadecimal and the generator g.
struct SrpGroup {
  std::string_view n_hex;
  unsigned g;
};

/// RFC 5054 Appendix A groups.
const SrpGroup& srp_group_1024();
const SrpGroup& srp_group_2048();

/// Intermediate and final values of one challenge, for tests. Numbers in
/// shortest big-endian form, digests at full length.
struct SrpValues {
  Bytes k, x, u;
  Bytes premaster_secret;  // S
  Bytes session_key;       // K = H(S)
  Bytes m1, m2;
};

/// The client's proof and the server proof it expects.
struct SrpProof {
  Bytes m1;
  Bytes m2;
};

/// One SRP-6a client exchange. Secrets are cleared when it is destroyed.
class SrpClient {
 public:
  /// `private_a` fixes a (big-endian) for tests; otherwise a fresh random
  /// 256-bit value. With `username_in_x` false, x = H(s | H(":" | P)).
  SrpClient(std::string username, SrpHash hash, const SrpGroup& group, bool username_in_x,
            std::optional<Bytes> private_a = std::nullopt);
  ~SrpClient();
  SrpClient(const SrpClient&) = delete;
  SrpClient& operator=(const SrpClient&) = delete;

  [[nodiscard]] const std::string& username() const { return username_; }
  /// A = g^a mod N, shortest big-endian bytes.
  [[nodiscard]] Bytes public_a() const;

  /// Proofs for the password input P, the salt and the server's B; nullopt
  /// when B is a multiple of N or u is 0.
  std::optional<SrpProof> process_challenge(std::string_view password_input, std::string_view salt,
                                            std::string_view server_b, SrpValues* values = nullptr);

 private:
  struct Impl;
  std::string username_;
  std::unique_ptr<Impl> impl_;
};

Bytes sha256(std::string_view data);
Bytes pbkdf2_hmac_sha256(std::string_view key, std::string_view salt, int iterations, std::size_t length);
/// The password input P for the protocol the identity service named
/// ("s2k_fo": hex text of the digest; "s2k" and others: the digest bytes).
Bytes derive_password_input(std::string_view password, std::string_view protocol, std::string_view salt,
                            int iterations);

/// Overwrites the bytes (OPENSSL_cleanse) and empties the string.
void secure_clear(Bytes& bytes);

}  // namespace zelnor
