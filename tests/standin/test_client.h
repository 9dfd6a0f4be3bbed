#pragma once

// A minimal client for the stand-in's own tests: enough of the protocol to
// sign in with the independent SRP client and to query the photos service.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/test_srp_client.h"
#include "support/standin.h"

namespace zelnor::testing::standin_client {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline const std::string WIDGET_KEY(64, 'a');
inline const std::string PHOTOS = "/database/1/com.apple.photos.cloud/production/private";

inline std::string b64(const std::string& bytes) {
  // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock adds a terminating NUL
  // that needs room too. 32 bytes give 4 * 11 + 1 = 45, and the resize to the returned 44 drops
  // the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed input makes EVP_DecodeBlock return -1, which turns into a huge size here, so resize
  // throws.
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is removed for each "=" at the end.
  // "QQ==" decodes to 3 bytes and is cut to 1, the letter A.
  if (!text.empty() && text.back() == '=') out.pop_back();
  if (text.size() > 1 && text[text.size() - 2] == '=') out.pop_back();
  return out;
}

inline Headers identity_headers() {
  return {{"X-Apple-Widget-Key", WIDGET_KEY}, {"X-Apple-OAuth-Client-Id", WIDGET_KEY},
          {"X-Apple-OAuth-State", "auth-test"}};
}

// The token comes from the complete reply, scnt and session_id from the init reply. A status of
// 409 can still come with a usable token.
struct Completed {
  int status = 0;
  std::string session_token;
  std::string scnt;
  std::string session_id;
};

// The identity headers of a sign-in session, for the calls after /signin/init.
inline Headers session_headers(const Completed& completed) {
  Headers headers = identity_headers();
  headers.emplace_back("scnt", completed.scnt);
  headers.emplace_back("X-Apple-ID-Session-Id", completed.session_id);
  return headers;
}

// Runs /signin/init and /signin/complete with the independent SRP client.
inline Completed password_sign_in(const StandinProcess& standin, const std::string& account, const std::string& password,
                                  const json& trust_tokens = json::array()) {
  std::string a_private(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(a_private.data()), 32);
  // A is needed before the challenge; prove() recomputes it from a.
  auto early = srp_client::prove(account, a_private, "s", std::string(1, '\x02'), "p");
  json init_body = {{"a", b64(early.a_public)}, {"accountName", account}, {"protocols", {"s2k", "s2k_fo"}}};
  HttpReply init = standin.request("POST", "/appleauth/auth/signin/init", init_body.dump(), identity_headers());
  EXPECT_EQ(init.status, 200) << init.body;
  json challenge = json::parse(init.body);
  std::string salt = unb64(challenge["salt"]);
  // The server picks one of the offered protocols, and its choice, salt and iteration count decide
  // how the password is turned into the SRP input.
  std::string p = srp_client::password_input(password, salt, challenge["iteration"], challenge["protocol"]);
  // The private value must be the one behind the A already sent, or the two sides derive different
  // keys and the proof fails.
  auto proof = srp_client::prove(account, a_private, salt, unb64(challenge["b"]), p);
  json complete_body = {{"accountName", account}, {"c", challenge["c"]}, {"m1", b64(proof.m1)},
                        {"m2", b64(proof.m2)},    {"rememberMe", true},   {"trustTokens", trust_tokens}};
  HttpReply complete = standin.request("POST", "/appleauth/auth/signin/complete?isRememberMeEnabled=true",
                                       complete_body.dump(), identity_headers());
  // The status is handed back unchecked because 409 is an expected outcome for accounts with
  // verification.
  return {complete.status, complete.header("X-Apple-Session-Token"), init.header("scnt"),
          init.header("X-Apple-ID-Session-Id")};
}

struct SignedIn {
  std::string cookies;
  std::string dsid;
  json data;
};

inline SignedIn account_login(const StandinProcess& standin, const std::string& session_token,
                              const std::string& trust_token = "") {
  json body = {{"accountCountryCode", nullptr}, {"dsWebAuthToken", session_token}, {"extended_login", true},
               {"trustToken", trust_token}};
  HttpReply reply = standin.request("POST", "/setup/ws/1/accountLogin", body.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  SignedIn out;
  // Set-Cookie can occur several times, so all headers are scanned and the cookies joined into one
  // Cookie value.
  for (const auto& [name, value] : reply.headers) {
    if (name != "Set-Cookie") continue;
    if (!out.cookies.empty()) out.cookies += "; ";
    // Keeps the name and value and drops the attributes: "a=1; Path=/" gives "a=1". With no
    // semicolon the whole value is kept.
    out.cookies += value.substr(0, value.find(';'));
  }
  out.data = json::parse(reply.body);
  out.dsid = out.data["dsInfo"]["dsid"];
  return out;
}

// For accounts without verification only, since a 409 is recorded as a failure here.
inline SignedIn sign_in(const StandinProcess& standin, const std::string& account, const std::string& password) {
  Completed completed = password_sign_in(standin, account, password);
  EXPECT_EQ(completed.status, 200);
  return account_login(standin, completed.session_token);
}

// The result starts with "?", so the route before it must have no query of its own. The dsid goes
// in without URL escaping.
inline std::string photos_query_string(const std::string& dsid) {
  return "?clientBuildNumber=2522Project44&clientMasteringNumber=2522B2&clientId=auth-test&dsid=" + dsid +
         "&remapEnums=True&getCurrentSyncToken=True";
}

inline HttpReply photos(const StandinProcess& standin, const SignedIn& who, const std::string& route, const json& body) {
  return standin.request("POST", PHOTOS + route + photos_query_string(who.dsid), body.dump(),
                         {{"Cookie", who.cookies}, {"Content-Type", "text/plain"}});
}

inline json primary_zone() { return {{"zoneName", "PrimarySync"}}; }

// The comparator is fixed to EQUALS, so count, which needs IN, builds its filter by hand.
inline json filter(const std::string& name, const std::string& type, const json& value) {
  return {{"fieldName", name}, {"fieldValue", {{"type", type}, {"value", value}}}, {"comparator", "EQUALS"}};
}

// Master record names of one page, in order.
inline std::vector<std::string> page(const StandinProcess& standin, const SignedIn& who, const std::string& list_type,
                              int start, int limit, const json& extra = json::array()) {
  json filters = {filter("startRank", "INT64", start), filter("direction", "STRING", "ASCENDING")};
  // Extra filters are added to the rank and direction filters and do not replace them.
  for (const auto& f : extra) filters.push_back(f);
  json body = {{"query", {{"filterBy", filters}, {"recordType", list_type}}},
               {"resultsLimit", limit},
               {"desiredKeys", {"resOriginalRes"}},
               {"zoneID", primary_zone()}};
  HttpReply reply = photos(standin, who, "/records/query", body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> names;
  json parsed = json::parse(reply.body);
  for (const auto& record : parsed["records"]) {
    // Records of other types are passed over, so the result can hold fewer names than the page had
    // records.
    if (record["recordType"] == "CPLMaster") names.push_back(record["recordName"]);
  }
  return names;
}

// Sends a batch of one query, so the answer is read from the first batch entry and its first
// record.
inline long count(const StandinProcess& standin, const SignedIn& who, const std::string& index) {
  json body = {{"batch",
                {{{"resultsLimit", 1},
                  {"query",
                   {{"filterBy",
                     {{"fieldName", "indexCountID"},
                      {"fieldValue", {{"type", "STRING_LIST"}, {"value", {index}}}},
                      {"comparator", "IN"}}},
                    {"recordType", "HyperionIndexCountLookup"}}},
                  {"zoneWide", true},
                  {"zoneID", primary_zone()}}}}};
  HttpReply reply = photos(standin, who, "/internal/records/query/batch", body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // If a part of this path is absent, the lookup yields null, and converting null to a number
  // throws instead of returning 0.
  return json::parse(reply.body)["batch"][0]["records"][0]["fields"]["itemCount"]["value"];
}

}  // namespace zelnor::testing::standin_client
