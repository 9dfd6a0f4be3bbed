/*
 * Checks the server half of an SRP password exchange against a separate test client. A server is
 * built from an account, a salt and a derived password key, its public value goes into the
 * client's proof, and the client's public value and M1 go back to verify, which gives M2 or
 * nothing. Both sides must use the same salt, iteration count and protocol, or even the right
 * password fails. The last test skips the client and hands verify public values of its own.
 */
#include "standin/srp.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <string>

#include "standin/test_srp_client.h"

namespace zelnor::standin {
namespace {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// The zero salt is built with an explicit length of 3, because a plain C string would end at its
// first zero byte.
TEST(SrpServerExchange, AcceptsExactlyTheRightPasswordForBothProtocols) {
  const std::string plain_salt = "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01";
  // A salt with leading zero bytes enters x and M1 as a number, without them.
  const std::string zero_salt = std::string("\x00\x00\x5a", 3) + "salt-with-zeros";
  struct Case {
    const char* name;
    PasswordProtocol protocol;
    std::string salt;
    const char* client_password;
    bool accepted;
  };
  // The wrong passwords differ from the right one by a dropped last letter or by the case of one
  // letter.
  const std::array<Case, 6> cases = {{
      {"s2k right", PasswordProtocol::S2K, plain_salt, "correct horse", true},
      {"s2k wrong", PasswordProtocol::S2K, plain_salt, "correct hors", false},
      {"s2k_fo right", PasswordProtocol::S2K_FO, plain_salt, "correct horse", true},
      {"s2k_fo wrong", PasswordProtocol::S2K_FO, plain_salt, "Correct horse", false},
      {"leading zero salt s2k", PasswordProtocol::S2K, zero_salt, "correct horse", true},
      {"leading zero salt s2k_fo", PasswordProtocol::S2K_FO, zero_salt, "correct horse", true},
  }};
  for (const auto& [name, protocol, salt, client_password, accepted] : cases) {
    SCOPED_TRACE(name);
    const std::string account = "user@example.com";
    SrpServerExchange server(account, salt, derive_password_key("correct horse", salt, 50, protocol));
    std::string p = testing::srp_client::password_input(client_password, salt, 50, protocol_name(protocol));
    auto proof = testing::srp_client::prove(account, random_bytes(32), salt, server.public_value(), p);
    auto m2 = server.verify(proof.a_public, proof.m1);
    EXPECT_EQ(m2.has_value(), accepted);
    // EXPECT_EQ does not stop the test, so m2 is tested again before it is dereferenced.
    if (accepted && m2) {
      EXPECT_EQ(*m2, proof.m2);
    }
  }
}

// Password, salt and iteration count agree on both sides, so the account name is the one
// difference that can cause the refusal.
TEST(SrpServerExchange, RejectsAProofForAnotherAccountName) {
  const std::string salt = "0123456789abcdef";
  SrpServerExchange server("user@example.com", salt, derive_password_key("pw", salt, 10, PasswordProtocol::S2K));
  std::string p = testing::srp_client::password_input("pw", salt, 10, "s2k");
  auto proof = testing::srp_client::prove("other@example.com", random_bytes(32), salt, server.public_value(), p);
  EXPECT_FALSE(server.verify(proof.a_public, proof.m1).has_value());
}

// With A a multiple of N the SRP shared secret is zero whatever the password is, so such a value
// must be refused.
TEST(SrpServerExchange, RejectsAPublicValueThatIsAMultipleOfN) {
  const std::string salt = "0123456789abcdef";
  SrpServerExchange server("user@example.com", salt, derive_password_key("pw", salt, 10, PasswordProtocol::S2K));
  // BN_hex2bn allocates the number when the pointer is null; BN_free below releases it.
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD5"
                "2312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F9"
                "7993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9"
                "078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E73"
                "03CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FC"
                "D68EF20FA7111F9E4AFF73");
  std::string n_bytes = testing::srp_client::bytes(n);
  BN_free(n);
  // N itself is one times N, and the single zero byte below is zero times N.
  EXPECT_FALSE(server.verify(n_bytes, std::string(32, 'x')).has_value());
  EXPECT_FALSE(server.verify(std::string(1, '\0'), std::string(32, 'x')).has_value());
}

}  // namespace
}  // namespace zelnor::standin
