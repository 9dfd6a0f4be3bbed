/*
 * Computes the client half of an SRP-6a login with SHA-256 and OpenSSL big numbers. The output of
 * password_input goes to prove as p, along with the salt and the server's public value, and prove
 * returns A with both proofs, m1 for the server to check and m2 to compare with its answer. Values
 * travel as raw byte strings and become numbers only for the arithmetic, so the padding chosen at
 * each conversion decides whether the hashes match the server's.
 */
#pragma once

// A deliberately separate SRP-6a client for the stand-in's tests: it is
// written from the protocol description alone and shares nothing with the
// stand-in's server code, so a mistake on one side shows up as a failed
// verification instead of being mirrored.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>

namespace zelnor::testing::srp_client {

inline std::string h(const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Reads big-endian, so leading zero bytes are lost: 00 05 and 05 give the same number. The caller
// owns the result and must BN_free it.
inline BIGNUM* num(const std::string& bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

// Pads on the left with zeros and never truncates: the value 2 gives 02 by default and 00 00 00 02
// with width 4.
inline std::string bytes(const BIGNUM* n, int width = 0) {
  int size = BN_num_bytes(n);
  std::string out(static_cast<std::size_t>(width > size ? width : size), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()) + (out.size() - static_cast<std::size_t>(size)));
  return out;
}

// Built once on first use and shared afterwards, so callers must not free it.
inline const BIGNUM* group() {
  static BIGNUM* n = [] {
    BIGNUM* v = nullptr;
    BN_hex2bn(&v,
              "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD5"
              "2312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F9"
              "7993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9"
              "078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E73"
              "03CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FC"
              "D68EF20FA7111F9E4AFF73");
    return v;
  }();
  return n;
}

/// The password input P for a protocol ("s2k": raw digest, "s2k_fo": hex).
inline std::string password_input(const std::string& password, const std::string& salt, int iterations,
                                  const std::string& protocol) {
  std::string key = h(password);
  if (protocol == "s2k_fo") {
    std::string hex;
    const char* digits = "0123456789abcdef";
    // The unsigned type keeps the shifted index in range for bytes above 127: 0xAF gives 10 and
    // 15, hence "af".
    for (unsigned char c : key) {
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    key = hex;
  }
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

struct Proof {
  std::string a_public;  // A, shortest bytes
  std::string m1;
  std::string m2;
};

/// A for the private value, and the proofs for the server's challenge.
inline Proof prove(const std::string& account, const std::string& a_private, const std::string& salt,
                   const std::string& b_public, const std::string& p) {
  BN_CTX* ctx = BN_CTX_new();
  const int width = BN_num_bytes(group());
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  BIGNUM* a = num(a_private);
  BIGNUM* big_a = BN_new();
  BN_mod_exp(big_a, g, a, group(), ctx);
  BIGNUM* big_b = num(b_public);

  BIGNUM* k = num(h(bytes(group()) + bytes(g, width)));
  // Both public values are padded to the length of N here, while m1 and m2 below hash their
  // shortest forms.
  BIGNUM* u = num(h(bytes(big_a, width) + bytes(big_b, width)));
  BIGNUM* salt_num = num(salt);
  BIGNUM* inner = num(h(":" + p));
  BIGNUM* x = num(h(bytes(salt_num) + bytes(inner)));

  // S = (B - k g^x)^(a + u x) mod N
  BIGNUM* gx = BN_new();
  BN_mod_exp(gx, g, x, group(), ctx);
  BIGNUM* kgx = BN_new();
  BN_mod_mul(kgx, k, gx, group(), ctx);
  BIGNUM* base = BN_new();
  // B can be smaller than k g^x; the modular subtraction keeps the result in 0..N-1, as with 3 -
  // 10 mod 23 = 16.
  BN_mod_sub(base, big_b, kgx, group(), ctx);
  BIGNUM* ux = BN_new();
  BN_mul(ux, u, x, ctx);
  BIGNUM* exponent = BN_new();
  // The sum stays unreduced, because reducing an exponent modulo N would change the power.
  BN_add(exponent, a, ux);
  BIGNUM* s = BN_new();
  BN_mod_exp(s, base, exponent, group(), ctx);
  std::string key = h(bytes(s));

  std::string hn = h(bytes(group()));
  std::string hg = h(bytes(g, width));
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] = static_cast<char>(hn[i] ^ hg[i]);
  Proof proof;
  proof.a_public = bytes(big_a);
  proof.m1 = h(hn + h(account) + bytes(salt_num) + proof.a_public + bytes(big_b) + key);
  proof.m2 = h(proof.a_public + proof.m1 + key);

  for (BIGNUM* n : {g, a, big_a, big_b, k, u, salt_num, inner, x, gx, kgx, base, ux, exponent, s}) BN_free(n);
  BN_CTX_free(ctx);
  return proof;
}

}  // namespace zelnor::testing::srp_client
