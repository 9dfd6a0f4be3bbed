/*
 * Runs SrpClient through exchanges with fixed private values, so that its public value,
 * intermediate values and proofs can be compared byte for byte with known results. One set of
 * results is written into the test, the other comes from a Python script run as a child process,
 * so python3 must be on the path. A client gives its public value first, then answers a salt and a
 * server value with two proofs, or with nothing if the server value is zero modulo N.
 */
#include "client/srp.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace zelnor {
namespace {

// Spaces and newlines are dropped before the digits are paired, so vectors can be written in
// groups. "BE B2" becomes the two bytes 190 and 178. A last digit without a partner is not read.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (const char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Writes capitals, because the expected strings are compared as text.
std::string to_hex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    // Without the cast, a signed char of 128 or more would give a negative index. Byte 0xBE gives
    // 11 and then 14, so "BE".
    out += hex[static_cast<unsigned char>(c) >> 4];
    out += hex[static_cast<unsigned char>(c) & 0x0f];
  }
  return out;
}

// RFC 5054 Appendix B (SHA-1, 1024-bit group, user name in x): the formulas
// for k, x, A, u and the premaster secret are the ones the client uses.
TEST(SrpClient, MatchesRfc5054TestVectors) {
  const Bytes salt = from_hex("BEB25379 D1A8581E B5A72767 3A2441EE");
  const Bytes a = from_hex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
  const Bytes b = from_hex(
      "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9 "
      "B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A "
      "00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58");
  // The fixed private value makes the public value repeatable.
  SrpClient client("alice", SrpHash::SHA1, srp_group_1024(), /*username_in_x=*/true, a);
  EXPECT_EQ(to_hex(client.public_a()),
            "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E0BFC"
            "F99F921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261EEF54073"
            "CA11CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B");
  // Filled in by process_challenge() with the intermediate results, so a mismatch shows which
  // formula went wrong first.
  SrpValues values;
  ASSERT_TRUE(client.process_challenge("password123", salt, b, &values));
  EXPECT_EQ(to_hex(values.k), "7556AA045AEF2CDD07ABAF0F665C3E818913186F");
  EXPECT_EQ(to_hex(values.x), "94B7555AABE9127CC58CCF4993DB6CF84D16C124");
  EXPECT_EQ(to_hex(values.u), "CE38B9593487DA98554ED47D70A7AE5F462EF019");
  EXPECT_EQ(to_hex(values.premaster_secret),
            "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F0876"
            "E2D013800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB33943CD67FC8"
            "8A2F39A4BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A");
}

// The sign-in configuration (SHA-256, 2048-bit group, no user name in x)
// against a server written independently in Python from the same formulas,
// for both password protocols and a salt with a leading zero byte.
TEST(SrpClient, AgreesWithAnIndependentServerForBothProtocols) {
  testing::TempDir dir;
  const std::string script = R"PY(
import hashlib, json, sys
N = int("AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD5"
        "2312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F979"
        "93EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B90787"
        "17461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53"
        "299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20F"
        "A7111F9E4AFF73", 16)
g = 2
nl = (N.bit_length() + 7) // 8
def tb(n, l=None): return n.to_bytes(l or max(1, (n.bit_length() + 7) // 8), "big")
def H(*parts): return hashlib.sha256(b"".join(parts)).digest()
def Hn(*parts): return int.from_bytes(H(*parts), "big")
out = []
for protocol in ("s2k", "s2k_fo"):
    user, password = "j.doe@example.com", "p\u00e4ss word"
    salt = bytes([0, 1, 2, 3, 250, 251, 252, 253, 9, 8, 7, 6, 5, 4, 3, 2])
    iterations = 1000
    digest = hashlib.sha256(password.encode()).digest()
    key = digest.hex().encode() if protocol == "s2k_fo" else digest
    P = hashlib.pbkdf2_hmac("sha256", key, salt, iterations, 32)
    s = int.from_bytes(salt, "big")
    inner = Hn(b":" + P)
    x = Hn(tb(s), tb(inner))
    v = pow(g, x, N)
    k = Hn(tb(N), tb(g, nl))
    a = int("1f" * 32, 16)
    b = int("2e" * 32, 16) + (1 if protocol == "s2k" else 2)
    A = pow(g, a, N)
    B = (k * v + pow(g, b, N)) % N
    u = Hn(tb(A, nl), tb(B, nl))
    S = pow(A * pow(v, u, N) % N, b, N)
    K = H(tb(S))
    hn, hg = H(tb(N)), H(tb(g, nl))
    M1 = H(bytes(p ^ q for p, q in zip(hn, hg)), H(user.encode()), tb(s), tb(A), tb(B), K)
    M2 = H(tb(A), M1, K)
    out.append({"protocol": protocol, "user": user, "password": password, "salt": salt.hex(),
                "iterations": iterations, "P": P.hex(), "a": tb(a).hex(), "A": tb(A).hex(), "B": tb(B).hex(),
                "M1": M1.hex(), "M2": M2.hex()})
print(json.dumps(out))
)PY";
  const auto script_path = dir.path() / "server.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(script_path) << script;
  FILE* pipe = ::popen(("python3 '" + script_path.string() + "'").c_str(), "r");
  std::string text;
  // Output is read to its end before pclose(), which waits for the child; a child blocked on a
  // full pipe would never exit.
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  // Stops here if the script failed, since parsing incomplete output would only throw a less
  // helpful error.
  ASSERT_EQ(::pclose(pipe), 0) << text;

  for (const auto& c : nlohmann::json::parse(text)) {
    SCOPED_TRACE(c["protocol"].get<std::string>());
    const Bytes salt = from_hex(c["salt"].get<std::string>());
    // Checked on its own first, so an error in deriving the password input is not mistaken for one
    // in the SRP steps that use it.
    const Bytes password_input = derive_password_input(c["password"].get<std::string>(), c["protocol"].get<std::string>(),
                                                       salt, c["iterations"].get<int>());
    EXPECT_EQ(password_input, from_hex(c["P"].get<std::string>()));
    SrpClient client(c["user"].get<std::string>(), SrpHash::SHA256, srp_group_2048(), false,
                     from_hex(c["a"].get<std::string>()));
    EXPECT_EQ(client.public_a(), from_hex(c["A"].get<std::string>()));
    // The proofs cover the user name, salt, both public values and the session key, so a
    // difference in any of them changes m1, and m2 in turn hashes m1.
    const auto proof = client.process_challenge(password_input, salt, from_hex(c["B"].get<std::string>()));
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->m1, from_hex(c["M1"].get<std::string>()));
    EXPECT_EQ(proof->m2, from_hex(c["M2"].get<std::string>()));
  }
}

// SRP has the client stop when the server value is zero modulo N. N itself and a single zero byte
// are two encodings of that case with different lengths, so the check has to work on the number
// and not on the bytes.
TEST(SrpClient, GivesNoProofForAMultipleOfN) {
  SrpClient client("alice", SrpHash::SHA256, srp_group_2048(), false);
  const Bytes n = from_hex(std::string(srp_group_2048().n_hex));
  EXPECT_FALSE(client.process_challenge("p", "salt", n));
  EXPECT_FALSE(client.process_challenge("p", "salt", Bytes(1, '\0')));
}

TEST(SrpClient, FreshPrivateValuesDiffer) {
  // No private value is passed, so each client picks its own. All other inputs are equal, which
  // means that different public values can come only from different private ones.
  SrpClient first("alice", SrpHash::SHA256, srp_group_2048(), false);
  SrpClient second("alice", SrpHash::SHA256, srp_group_2048(), false);
  EXPECT_NE(first.public_a(), second.public_a());
}

}  // namespace
}  // namespace zelnor
