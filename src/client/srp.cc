#include "client/srp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "client/sha256.h"

#include <stdexcept>

namespace zelnor {

namespace {

// The adjacent literals join into one string. BN_hex2bn stops at the first character that is no
// hex digit, so a stray one inside would give a shorter N and no error.
constexpr std::string_view GROUP_1024_N =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE4"
    "8E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9A"
    "FD5138FE8376435B9FC61D2FC0EB06E3";

constexpr std::string_view GROUP_2048_N =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B03310D"
    "CD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF74"
    "7359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D"
    "5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// BN_clear_free overwrites the number before freeing it, which matters for a, x and the premaster
// secret; plain BN_free would leave their digits in the heap.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct CtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

Bn new_bn() {
  Bn bn(BN_new());
  if (!bn) throw std::bad_alloc();
  return bn;
}

// Reads big-endian bytes; empty input gives the number 0.
Bn bn_from_bytes(std::string_view bytes) {
  Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  if (!bn) throw std::bad_alloc();
  return bn;
}

// Shortest big-endian form: 258 becomes the bytes 01 02, and 0 becomes an empty string.
Bytes bn_bytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Fills up with zero bytes on the left: 2 at length 4 becomes 00 00 00 02.
Bytes bn_padded(const BIGNUM* bn, std::size_t length) {
  Bytes out(length, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(length));
  return out;
}

// Numbers enter hashes in their shortest form: leading zero bytes go.
std::string_view strip_leading_zeros(std::string_view bytes) {
  while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
  return bytes;
}

// The overwrite has to come before clear(), which only resets the length and leaves the old bytes
// in memory.
void cleanse(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// Hashes the parts as one stream without separators, so "ab", "c" and "abc" give the same digest.
// After a failed step `ok` skips the remaining ones, and the context is freed before the throw so
// that it does not leak.
Bytes digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (const auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("digest failed");
  Bytes result(reinterpret_cast<const char*>(out), length);
  // The digest may be a session key or part of the password derivation, so the stack copy is wiped
  // too.
  OPENSSL_cleanse(out, sizeof out);
  return result;
}

}  // namespace

const SrpGroup& srp_group_1024() {
  static const SrpGroup group{GROUP_1024_N, 2};
  return group;
}

const SrpGroup& srp_group_2048() {
  static const SrpGroup group{GROUP_2048_N, 2};
  return group;
}

// Holds what both steps of the exchange share. The constructor fills the numbers and
// process_challenge only reads them, but it uses `ctx` as scratch space, so calls on one client
// must not overlap.
struct SrpClient::Impl {
  const EVP_MD* md = nullptr;
  bool username_in_x = false;
  std::unique_ptr<BN_CTX, CtxDeleter> ctx{BN_CTX_new()};
  Bn n = new_bn();
  Bn g = new_bn();
  Bn a = new_bn();
  Bn big_a = new_bn();
  // Length of N in bytes, the padding width for g, A and B in hashes; 256 for a 2048-bit N.
  std::size_t n_length = 0;

  Bytes hash(std::initializer_list<std::string_view> parts) const { return digest(md, parts); }
};

SrpClient::SrpClient(std::string username, SrpHash hash, const SrpGroup& group, bool username_in_x,
                     std::optional<Bytes> private_a)
    : username_(std::move(username)), impl_(std::make_unique<Impl>()) {
  impl_->md = hash == SrpHash::SHA1 ? EVP_sha1() : EVP_sha256();
  impl_->username_in_x = username_in_x;
  if (!impl_->ctx) throw std::bad_alloc();
  BIGNUM* n = impl_->n.get();
  const std::string n_hex(group.n_hex);
  // `n` already points to a number, so BN_hex2bn fills that one and allocates none; impl_->n stays
  // the owner. The string copy supplies the terminating zero that a string_view does not promise.
  if (BN_hex2bn(&n, n_hex.c_str()) == 0) throw std::invalid_argument("bad SRP group");
  BN_set_word(impl_->g.get(), group.g);
  impl_->n_length = static_cast<std::size_t>(BN_num_bytes(impl_->n.get()));
  if (private_a) {
    impl_->a = bn_from_bytes(*private_a);
  } else if (BN_priv_rand(impl_->a.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    throw std::runtime_error("no random numbers for SRP");
  }
  // Set after `a` has its final BIGNUM, since the branch above may replace the object, and before
  // the exponentiation, whose running time should not depend on the secret.
  BN_set_flags(impl_->a.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(impl_->big_a.get(), impl_->g.get(), impl_->a.get(), impl_->n.get(), impl_->ctx.get()) != 1) {
    throw std::runtime_error("SRP computation failed");
  }
}

SrpClient::~SrpClient() = default;  // the big numbers are cleared by BN_clear_free

Bytes SrpClient::public_a() const { return bn_bytes(impl_->big_a.get()); }

std::optional<SrpProof> SrpClient::process_challenge(std::string_view password_input, std::string_view salt,
                                                     std::string_view server_b, SrpValues* values) {
  Impl& s = *impl_;
  BN_CTX* ctx = s.ctx.get();
  const BIGNUM* n = s.n.get();
  auto check = [](int ok) {
    if (ok != 1) throw std::runtime_error("SRP computation failed");
  };

  Bn b = bn_from_bytes(server_b);
  Bn b_mod_n = new_bn();
  // Reducing first catches multiples of N as well as 0: with N = 23, a B of 46 becomes 0. SRP-6a
  // has the client stop in this case.
  check(BN_nnmod(b_mod_n.get(), b.get(), n, ctx));
  if (BN_is_zero(b_mod_n.get())) return std::nullopt;

  const Bytes a_bytes = bn_bytes(s.big_a.get());
  const Bytes b_bytes = bn_bytes(b.get());
  // k = H(N | g) with g padded to the length of N; for a 2048-bit group that is 255 zero bytes and
  // then 02.
  const Bytes k_hash = s.hash({bn_bytes(n), bn_padded(s.g.get(), s.n_length)});
  const Bytes u_hash =
      s.hash({bn_padded(s.big_a.get(), s.n_length), bn_padded(b.get(), s.n_length)});
  Bn u = bn_from_bytes(u_hash);
  // With u = 0 the exponent a + u * x would shrink to a and the password would drop out of it.
  if (BN_is_zero(u.get())) return std::nullopt;
  Bn k = bn_from_bytes(k_hash);

  const std::string_view salt_number = strip_leading_zeros(salt);
  Bytes inner = s.hash({s.username_in_x ? std::string_view(username_) : std::string_view(), ":", password_input});
  // The inner digest counts as a number as well, so about one in 256 loses a leading zero byte
  // here. Hashing it at full length would give a different x in just those cases.
  Bytes x_hash = s.hash({salt_number, strip_leading_zeros(inner)});
  cleanse(inner);
  Bn x = bn_from_bytes(x_hash);
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);

  // S = (B - k * g^x) ^ (a + u * x) mod N
  Bn v = new_bn();
  Bn kv = new_bn();
  Bn base = new_bn();
  Bn exponent = new_bn();
  Bn premaster = new_bn();
  check(BN_mod_exp(v.get(), s.g.get(), x.get(), n, ctx));
  check(BN_mod_mul(kv.get(), k.get(), v.get(), n, ctx));
  // BN_mod_sub keeps the result in 0..N-1 even when kv is the larger one: 3 - 5 with N = 23 gives
  // 21.
  check(BN_mod_sub(base.get(), b.get(), kv.get(), n, ctx));
  // Product and sum are not reduced modulo N, because exponents repeat modulo N - 1; a reduction
  // by N would change S.
  check(BN_mul(exponent.get(), u.get(), x.get(), ctx));
  check(BN_add(exponent.get(), exponent.get(), s.a.get()));
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  check(BN_mod_exp(premaster.get(), base.get(), exponent.get(), n, ctx));

  Bytes premaster_bytes = bn_bytes(premaster.get());
  Bytes session_key = s.hash({premaster_bytes});

  Bytes h_n = s.hash({bn_bytes(n)});
  const Bytes h_g = s.hash({bn_padded(s.g.get(), s.n_length)});
  // Both digests come from the same hash, so their lengths match. h_n now holds H(N) xor H(g).
  for (std::size_t i = 0; i < h_n.size(); ++i) h_n[i] = static_cast<char>(h_n[i] ^ h_g[i]);
  const Bytes h_i = s.hash({username_});
  SrpProof proof;
  // The username enters the proof here even when it was left out of x. Salt, A and B go in their
  // shortest form, unlike the padded A and B in u.
  proof.m1 = s.hash({h_n, h_i, salt_number, a_bytes, b_bytes, session_key});
  proof.m2 = s.hash({a_bytes, proof.m1, session_key});

  // These copies outlive the cleansing below, so wiping them is up to the caller. An early nullopt
  // leaves `values` untouched.
  if (values != nullptr) {
    values->k = k_hash;
    values->x = x_hash;
    values->u = u_hash;
    values->premaster_secret = premaster_bytes;
    values->session_key = session_key;
    values->m1 = proof.m1;
    values->m2 = proof.m2;
  }
  cleanse(x_hash);
  cleanse(premaster_bytes);
  cleanse(session_key);
  return proof;
}

void secure_clear(Bytes& bytes) { cleanse(bytes); }

Bytes sha256(std::string_view data) { return sha256_of(data); }

Bytes pbkdf2_hmac_sha256(std::string_view key, std::string_view salt, int iterations, std::size_t length) {
  Bytes out(length, '\0');
  if (iterations < 1 ||
      PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::invalid_argument("PBKDF2 failed");
  }
  return out;
}

Bytes derive_password_input(std::string_view password, std::string_view protocol, std::string_view salt,
                            int iterations) {
  // PBKDF2 gets the SHA-256 digest of the password as its key: 32 raw bytes, or 64 hex characters
  // for "s2k_fo".
  Bytes digest_bytes = sha256(password);
  Bytes key;
  if (protocol == "s2k_fo") {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : digest_bytes) {
      // char may be signed; without the cast a byte such as 0xAB could give a negative index into
      // `hex`.
      const auto byte = static_cast<unsigned char>(c);
      key += hex[byte >> 4];
      key += hex[byte & 0x0f];
    }
  } else {
    key = digest_bytes;
  }
  Bytes result = pbkdf2_hmac_sha256(key, salt, iterations, 32);
  cleanse(digest_bytes);
  cleanse(key);
  return result;
}

}  // namespace zelnor
