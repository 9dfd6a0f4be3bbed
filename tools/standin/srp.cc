/*
 * Plays the server side of an SRP password sign-in on OpenSSL big numbers. A password is hashed
 * and stretched into a key, which the exchange's constructor turns into a verifier and a fresh key
 * pair. The caller sends the public half to the client, then passes the client's public value and
 * proof to verify, which rebuilds the shared secret and answers with the server proof. Numbers are
 * kept between calls as big-endian byte strings, so both ends must agree exactly on where leading
 * zeros are dropped or padded.
 */
#include "standin/srp.h"

#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zelnor::standin {
namespace {

// RFC 5054, 2048-bit group.
constexpr const char* N_HEX =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
// 2048 bits / 8 = 256 bytes, the width to which pad fills values.
constexpr std::size_t N_BYTES = 256;

// BN_clear_free wipes the number before releasing it, which matters because x, b and S pass
// through this deleter.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn_new() {
  Bn bn(BN_new());
  if (!bn) throw std::bad_alloc();
  return bn;
}

// Empty input gives the number zero.
Bn from_bytes(const std::string& bytes) {
  Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()), nullptr));
  if (!bn) throw std::bad_alloc();
  return bn;
}

// The result has no leading zeros, and zero itself becomes an empty string.
std::string to_bytes(const BIGNUM* bn) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Fills on the left, so the numeric value is unchanged: the single byte 02 becomes 255 zero bytes
// and then 02. Longer input is returned whole, not cut.
std::string pad(const std::string& bytes) {
  if (bytes.size() >= N_BYTES) return bytes;
  return std::string(N_BYTES - bytes.size(), '\0') + bytes;
}

// A number given as bytes enters the hashes without its leading zero bytes.
std::string strip(const std::string& bytes) {
  // 00 00 1F becomes 1F; all zeros become an empty string, matching what to_bytes gives for zero.
  auto first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : bytes.substr(first);
}

// Parsed once on first use and shared afterwards. Callers borrow the pointer and must not free it
// or wrap it in Bn.
const BIGNUM* group_n() {
  static BIGNUM* n = [] {
    BIGNUM* value = nullptr;
    BN_hex2bn(&value, N_HEX);
    return value;
  }();
  return n;
}

std::string n_bytes() { return to_bytes(group_n()); }
std::string g_padded() { return pad(std::string(1, '\x02')); }

// x = H(s | H(":" | P)), salt and inner digest as numbers.
Bn private_key(const std::string& salt, const std::string& password_key) {
  std::string inner = sha256(":" + password_key);
  return from_bytes(sha256(strip(salt) + strip(inner)));
}

Bn multiplier() { return from_bytes(sha256(n_bytes() + g_padded())); }

}  // namespace

const char* protocol_name(PasswordProtocol protocol) {
  return protocol == PasswordProtocol::S2K ? "s2k" : "s2k_fo";
}

// Matching is exact and case-sensitive, so "S2K" gives nothing.
std::optional<PasswordProtocol> protocol_from_name(const std::string& name) {
  if (name == "s2k") return PasswordProtocol::S2K;
  if (name == "s2k_fo") return PasswordProtocol::S2K_FO;
  return std::nullopt;
}

std::string sha256(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string derive_password_key(const std::string& password, const std::string& salt,
                                int iterations, PasswordProtocol protocol) {
  std::string key = sha256(password);
  // The hex form doubles the PBKDF2 input from 32 to 64 characters; a byte 0xAB becomes "ab". The
  // two protocols therefore give different keys for the same password.
  if (protocol == PasswordProtocol::S2K_FO) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : key) {
      hex += HEX[c >> 4];
      hex += HEX[c & 15];
    }
    key = hex;
  }
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

SrpServerExchange::SrpServerExchange(std::string account_name, std::string salt,
                                     const std::string& password_key)
    : account_name_(std::move(account_name)), salt_(std::move(salt)) {
  Ctx ctx(BN_CTX_new());
  Bn g = bn_new();
  BN_set_word(g.get(), 2);
  // Read the member here, since the salt parameter has already been moved from.
  Bn x = private_key(salt_, password_key);
  Bn v = bn_new();
  BN_mod_exp(v.get(), g.get(), x.get(), group_n(), ctx.get());
  verifier_ = to_bytes(v.get());

  // B = k*v + g^b mod N, redrawn in the unlikely case it is 0.
  Bn k = multiplier();
  Bn b = bn_new();
  Bn big_b = bn_new();
  do {
    BN_rand(b.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    Bn kv = bn_new();
    Bn gb = bn_new();
    BN_mod_mul(kv.get(), k.get(), v.get(), group_n(), ctx.get());
    BN_mod_exp(gb.get(), g.get(), b.get(), group_n(), ctx.get());
    BN_mod_add(big_b.get(), kv.get(), gb.get(), group_n(), ctx.get());
  } while (BN_is_zero(big_b.get()));
  // Both halves come from the same draw; verify needs this b to match the B already sent.
  b_private_ = to_bytes(b.get());
  b_public_ = to_bytes(big_b.get());
}

std::optional<std::string> SrpServerExchange::verify(const std::string& a_public,
                                                     const std::string& m1) const {
  Ctx ctx(BN_CTX_new());
  Bn a = from_bytes(a_public);
  Bn a_mod = bn_new();
  // Reducing first also catches nonzero multiples of N, such as A = N or 2N, which would make S
  // zero whatever the password.
  BN_mod(a_mod.get(), a.get(), group_n(), ctx.get());
  if (BN_is_zero(a_mod.get())) return std::nullopt;  // A = 0 mod N would fix S

  // The hashes take A as sent, without leading zeros, not the reduced a_mod.
  std::string a_bytes = strip(a_public);
  Bn u = from_bytes(sha256(pad(a_bytes) + pad(b_public_)));
  if (BN_is_zero(u.get())) return std::nullopt;

  // S = (A * v^u)^b mod N
  Bn v = from_bytes(verifier_);
  Bn vu = bn_new();
  BN_mod_exp(vu.get(), v.get(), u.get(), group_n(), ctx.get());
  Bn base = bn_new();
  BN_mod_mul(base.get(), a_mod.get(), vu.get(), group_n(), ctx.get());
  Bn b = from_bytes(b_private_);
  Bn s = bn_new();
  // With A = g^a and v = g^x this equals g^(b(a + ux)), which the client can reach from B using a
  // and x.
  BN_mod_exp(s.get(), base.get(), b.get(), group_n(), ctx.get());
  std::string key = sha256(to_bytes(s.get()));

  std::string hn = sha256(n_bytes());
  std::string hg = sha256(g_padded());
  std::string mixed(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) mixed[i] = static_cast<char>(hn[i] ^ hg[i]);
  // The order and form of these parts must match the client's byte for byte. The salt is stripped
  // here, although derive_password_key uses it whole.
  std::string expected = sha256(mixed + sha256(account_name_) + strip(salt_) + a_bytes +
                                b_public_ + key);
  // The lengths are compared first because CRYPTO_memcmp reads the same count from both buffers;
  // its running time does not depend on where they differ.
  if (expected.size() != m1.size() ||
      CRYPTO_memcmp(expected.data(), m1.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // Including the key proves to the client that the server reached the same secret.
  return sha256(a_bytes + expected + key);
}

}  // namespace zelnor::standin
