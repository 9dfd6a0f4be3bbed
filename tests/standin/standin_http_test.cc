// The stand-in driven over HTTP as the client would drive it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "standin/test_client.h"
#include "support/standin.h"

namespace zelnor::testing {
namespace {

using namespace standin_client;
using nlohmann::json;

json small_library() {
  json scenario = StandinProcess::basic_scenario();
  json& library = scenario["accounts"][0]["libraries"][0];
  // F2 is deleted and yet expected in the album list, marked by a field.
  library["albums"] = {{{"id", "F1"}, {"name", "Trip"}}, {{"id", "F2"}, {"name", "Gone"}, {"deleted", true}}};
  // The counts in the tests rest on these entries. M3 is the one video, known by its .MOV name, M2
  // the one favorite, MH the hidden asset and MD the deleted one. F1 holds M1 and M3, and five
  // assets are neither hidden nor deleted.
  library["assets"] = {
      {{"id", "M5"}, {"filename", "E.JPG"}, {"date", "2024-05-01T10:00:00Z"}},
      {{"id", "M1"}, {"filename", "A.JPG"}, {"date", "2024-05-05T10:00:00Z"}, {"albums", {"F1"}}},
      {{"id", "M3"}, {"filename", "C.MOV"}, {"date", "2024-05-03T10:00:00Z"}, {"albums", {"F1"}}},
      {{"id", "M2"}, {"filename", "B.JPG"}, {"date", "2024-05-04T10:00:00Z"}, {"favorite", true}},
      {{"id", "M4"}, {"filename", "D.JPG"}, {"date", "2024-05-02T10:00:00Z"}},
      {{"id", "MH"}, {"filename", "H.JPG"}, {"date", "2024-05-06T10:00:00Z"}, {"hidden", true}},
      {{"id", "MD"}, {"filename", "X.JPG"}, {"date", "2024-05-07T10:00:00Z"}, {"deleted", true}},
  };
  return scenario;
}

// The index behind the main listing. It answers with two records for each asset, a CPLAsset and a
// CPLMaster, so limits given with it count records and not assets.
constexpr const char* ALL = "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted";

TEST(StandinSignIn, VerifiesThePasswordProofForBothProtocols) {
  json scenario = StandinProcess::basic_scenario();
  // The second account covers the other protocol with a password outside ASCII. Its salt begins
  // with a zero byte, so the string needs its length of 8 spelled out; without it the text would
  // end before the first byte.
  scenario["accounts"].push_back({{"apple_id", "fo@example.com"},
                                  {"password", "pässword"},
                                  {"protocol", "s2k_fo"},
                                  {"iterations", 2000},
                                  {"salt", b64(std::string("\x00\x01\x02\x03salt", 8))}});
  auto standin = StandinProcess::with_scenario(scenario);
  struct Case {
    const char* account;
    const char* password;
    int status;
  };
  // Each account is tried with its own password and with one that differs in a single letter:
  // "Password" by its case, "password" by the plain a. The proof must therefore cover the exact
  // text.
  const std::array<Case, 4> cases = {{{"user@example.com", "password", 200},
                                      {"user@example.com", "Password", 401},
                                      {"fo@example.com", "pässword", 200},
                                      {"fo@example.com", "password", 401}}};
  for (const auto& [account, password, status] : cases) {
    SCOPED_TRACE(std::string(account) + " / " + password);
    Completed completed = password_sign_in(standin, account, password);
    EXPECT_EQ(completed.status, status);
    // A refused sign-in must not hand out a session token, and a good one must.
    EXPECT_EQ(completed.session_token.empty(), status != 200);
  }
}

TEST(StandinSignIn, StoredSessionValidatesByCookieOnly) {
  auto standin = StandinProcess::with_scenario(StandinProcess::basic_scenario());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  EXPECT_EQ(who.data["webservices"]["ckdatabasews"]["url"], standin.origin());
  EXPECT_EQ(who.data["hsaChallengeRequired"], false);

  HttpReply valid = standin.request("POST", "/setup/ws/1/validate", "null", {{"Cookie", who.cookies}});
  EXPECT_EQ(valid.status, 200);
  EXPECT_EQ(json::parse(valid.body)["dsInfo"]["dsid"], who.dsid);
  // The same request without the cookie. Nothing else differs, so the cookie alone decides between
  // 200 and 421.
  HttpReply invalid = standin.request("POST", "/setup/ws/1/validate", "null");
  EXPECT_EQ(invalid.status, 421);
}

TEST(StandinSignIn, RepairIsNeededBeforeTheAccountLoginAfter412) {
  json scenario = StandinProcess::basic_scenario();
  // The password is still right; the account merely asks for a repair step before it lets the
  // client in.
  scenario["accounts"][0]["signin_reply"] = 412;
  auto standin = StandinProcess::with_scenario(scenario);
  Completed completed = password_sign_in(standin, "user@example.com", "password");
  ASSERT_EQ(completed.status, 412);
  // The 412 answer already carries a session token. It is used in this one login body both before
  // and after the repair.
  json login = {{"accountCountryCode", nullptr}, {"dsWebAuthToken", completed.session_token},
                {"extended_login", true}, {"trustToken", ""}};
  EXPECT_EQ(standin.request("POST", "/setup/ws/1/accountLogin", login.dump()).status, 421);

  // Starts without the session's two headers to show that the repair is refused, then adds them.
  // The refused try must leave the session usable, since the second one goes on with it.
  Headers repair = identity_headers();
  EXPECT_EQ(standin.request("POST", "/appleauth/auth/repair/complete", "{}", repair).status, 401)
      << "repair without the session's scnt and id must fail";
  repair.emplace_back("scnt", completed.scnt);
  repair.emplace_back("X-Apple-ID-Session-Id", completed.session_id);
  EXPECT_EQ(standin.request("POST", "/appleauth/auth/repair/complete", "{}", repair).status, 200);
  // The body is the one refused above, so what changed the answer is the repair and not a new
  // token.
  EXPECT_EQ(standin.request("POST", "/setup/ws/1/accountLogin", login.dump()).status, 200);
}

TEST(StandinPhotos, RefusesRequestsWithoutSessionOrWithAnotherDsid) {
  auto standin = StandinProcess::with_scenario(small_library());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  json body = {{"query", {{"recordType", "CheckIndexingState"}}}, {"zoneID", primary_zone()}};
  // The same body is sent with one thing wrong at a time: first no cookie (401), then a dsid that
  // is not the session's (403), then no query string (400).
  HttpReply no_cookie =
      standin.request("POST", PHOTOS + "/records/query" + photos_query_string(who.dsid), body.dump());
  EXPECT_EQ(no_cookie.status, 401);
  EXPECT_EQ(json::parse(no_cookie.body)["error"], "Missing X-APPLE-WEBAUTH-TOKEN cookie");
  HttpReply other_dsid = standin.request("POST", PHOTOS + "/records/query" + photos_query_string("1"),
                                         body.dump(), {{"Cookie", who.cookies}});
  EXPECT_EQ(other_dsid.status, 403);
  HttpReply no_params = standin.request("POST", PHOTOS + "/records/query", body.dump(), {{"Cookie", who.cookies}});
  EXPECT_EQ(no_params.status, 400);
  // The body goes through once cookie and parameters are right, so the three refusals were not
  // about the query.
  HttpReply ok = photos(standin, who, "/records/query", body);
  EXPECT_EQ(json::parse(ok.body)["records"][0]["fields"]["state"]["value"], "FINISHED");
}

TEST(StandinPhotos, PagesCountsAndFiltersFollowTheIndexes) {
  auto standin = StandinProcess::with_scenario(small_library());
  SignedIn who = sign_in(standin, "user@example.com", "password");

  using Names = std::vector<std::string>;
  // The start rank counts assets while the limit counts records: a limit of 4 is two assets with
  // their masters. Pages therefore start at ranks 0, 2 and 4.
  EXPECT_EQ(page(standin, who, ALL, 0, 4), (Names{"M1", "M2"}));
  EXPECT_EQ(page(standin, who, ALL, 2, 4), (Names{"M3", "M4"}));
  EXPECT_EQ(page(standin, who, ALL, 4, 4), (Names{"M5"}));
  // Five assets have the ranks 0 to 4. Asking from rank 5 gives an empty page, not an error.
  EXPECT_EQ(page(standin, who, ALL, 5, 4), Names{});
  EXPECT_EQ(page(standin, who, "CPLAssetAndMasterDeletedByExpungedDate", 0, 200), (Names{"MD"}));
  EXPECT_EQ(page(standin, who, "CPLAssetAndMasterHiddenByAssetDate", 0, 200), (Names{"MH"}));
  EXPECT_EQ(page(standin, who, "CPLAssetAndMasterInSmartAlbumByAssetDate", 0, 200,
                 json::array({filter("smartAlbum", "STRING", "VIDEO")})),
            (Names{"M3"}));
  // F1 holds M1 and M3, newest first, so starting at rank 1 skips M1.
  EXPECT_EQ(page(standin, who, "CPLContainerRelationLiveByAssetDate", 1, 200,
                 json::array({filter("parentId", "STRING", "F1")})),
            (Names{"M3"}));

  struct Case {
    const char* index;
    long expected;
  };
  // Counts are in assets, so the main index gives 5 and not 10. The name after the colon chooses
  // the album, where the listings above use a filter; the video album is "Video" here and "VIDEO"
  // there.
  const std::array<Case, 6> counts = {{{"CPLAssetByAssetDateWithoutHiddenOrDeleted", 5},
                                       {"CPLAssetDeletedByExpungedDate", 1},
                                       {"CPLAssetHiddenByAssetDate", 1},
                                       {"CPLAssetInSmartAlbumByAssetDate:Favorite", 1},
                                       {"CPLAssetInSmartAlbumByAssetDate:Video", 1},
                                       {"CPLContainerRelationNotDeletedByAssetDate:F1", 2}}};
  for (const auto& [index, expected] : counts) {
    SCOPED_TRACE(index);
    EXPECT_EQ(count(standin, who, index), expected);
  }
}

TEST(StandinPhotos, AlbumListHoldsRootFoldersAndDeletedAlbums) {
  auto standin = StandinProcess::with_scenario(small_library());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  json body = {{"query", {{"recordType", "CPLAlbumByPositionLive"}}}, {"zoneID", primary_zone()}};
  json records = json::parse(photos(standin, who, "/records/query", body).body)["records"];
  // Two root folders and the two albums of the scenario. This is an ASSERT because the lines below
  // index up to 3.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["recordName"], "----Root-Folder----");
  EXPECT_EQ(records[1]["recordName"], "----Project-Root-Folder----");
  EXPECT_EQ(unb64(records[2]["fields"]["albumNameEnc"]["value"]), "Trip");
  // The deleted album keeps its place in the list, and this field is how a client knows to leave
  // it out.
  EXPECT_EQ(records[3]["fields"]["isDeleted"]["value"], 1);
}

TEST(StandinPhotos, DeletionMovesTheAssetAndShiftsTheRanks) {
  auto standin = StandinProcess::with_scenario(small_library());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  // Two records from rank 0 are the newest asset, M1, with its master.
  json first = json::parse(photos(standin, who, "/records/query",
                                  {{"query",
                                    {{"filterBy", {filter("startRank", "INT64", 0), filter("direction", "STRING", "ASCENDING")}},
                                     {"recordType", ALL}}},
                                   {"resultsLimit", 2},
                                   {"zoneID", primary_zone()}})
                               .body)["records"];
  // Points into the array above, which has to stay unchanged while the pointer is in use.
  const json* asset = nullptr;
  for (const auto& record : first) {
    if (record["recordType"] == "CPLAsset") asset = &record;
  }
  ASSERT_NE(asset, nullptr);
  // Sends the same deletion with the tag it is given, so the two calls below differ in the tag
  // alone.
  auto modify = [&](const json& change_tag) {
    json body = {{"atomic", true},
                 {"desiredKeys", {"isDeleted"}},
                 {"operations",
                  {{{"operationType", "update"},
                    {"record",
                     {{"fields", {{"isDeleted", {{"value", 1}}}}},
                      {"recordChangeTag", change_tag},
                      {"recordName", (*asset)["recordName"]},
                      {"recordType", "CPLAsset"}}}}}},
                 {"zoneID", primary_zone()}};
    return json::parse(photos(standin, who, "/records/modify", body).body)["records"][0];
  };
  // The outdated tag is tried first. The real tag is accepted right after it, so the refusal left
  // the record and its tag as they were.
  EXPECT_EQ(modify("stale")["serverErrorCode"], "CONFLICT");
  EXPECT_FALSE(modify((*asset)["recordChangeTag"]).contains("serverErrorCode"));

  // Rank 0 now belongs to M2: the assets behind a deleted one move up. A client that pages by rank
  // while it deletes must allow for this, or it skips assets.
  EXPECT_EQ(page(standin, who, ALL, 0, 2), std::vector<std::string>{"M2"});
  EXPECT_EQ(count(standin, who, "CPLAssetByAssetDateWithoutHiddenOrDeleted"), 4);
  // MD was there from the start and M1 has joined it, while the main index fell from 5 to 4.
  EXPECT_EQ(count(standin, who, "CPLAssetDeletedByExpungedDate"), 2);
  // Holds what clients deleted through the service and not what the scenario marked as deleted, so
  // MD is not in it.
  EXPECT_EQ(standin.state()["accounts"][0]["libraries"][0]["deleted_by_client"], json({"M1-A"}));
}

TEST(StandinDownloads, AnswersRangesWith206AndTheTail) {
  auto standin = StandinProcess::with_scenario(small_library());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  json records = json::parse(photos(standin, who, "/records/query",
                                    {{"query",
                                      {{"filterBy", {filter("startRank", "INT64", 0), filter("direction", "STRING", "ASCENDING")}},
                                       {"recordType", ALL}}},
                                     {"resultsLimit", 2},
                                     {"zoneID", primary_zone()}})
                                 .body)["records"];
  json res;
  for (const auto& record : records) {
    // The original file hangs on the master record, not on the asset record of the pair.
    if (record["recordType"] == "CPLMaster") res = record["fields"]["resOriginalRes"]["value"];
  }
  std::string url = res["downloadURL"];
  // Searching backwards from position 0 can match at the very start alone, so this tests for a
  // prefix. The cut on the next line depends on it.
  ASSERT_EQ(url.rfind(standin.origin(), 0), 0u);
  std::string target = url.substr(standin.origin().size());
  std::size_t size = res["size"];

  HttpReply whole = standin.request("GET", target);
  EXPECT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), size);
  // The two bytes that open a JPEG file.
  EXPECT_EQ(whole.body.substr(0, 2), "\xFF\xD8");
  HttpReply tail = standin.request("GET", target, "", {{"Range", "bytes=100-"}});
  EXPECT_EQ(tail.status, 206);
  // The range names the last byte and not the length. For a file of 3000 bytes it would read
  // "bytes 100-2999/3000".
  EXPECT_EQ(tail.header("Content-Range"), "bytes 100-" + std::to_string(size - 1) + "/" + std::to_string(size));
  EXPECT_EQ(tail.body, whole.body.substr(100));
  // The last byte is at size - 1, so a range that starts at size holds nothing and is refused with
  // 416 instead of answered with an empty body.
  EXPECT_EQ(standin.request("GET", target, "", {{"Range", "bytes=" + std::to_string(size) + "-"}}).status, 416);
  EXPECT_NE(unb64(res["fileChecksum"]).size(), 0u);

  // The bytes are counted from the start of the answer, not of the file: with the range from 100,
  // bytes 100 to 109 arrive. The status is still 206, as it goes out before the break.
  standin.add_fault({{"kind", "break"}, {"path", "/content/"}, {"after_bytes", 10}});
  HttpReply cut = standin.request("GET", target, "", {{"Range", "bytes=100-"}});
  EXPECT_EQ(cut.status, 206);
  EXPECT_EQ(cut.body, whole.body.substr(100, 10));
  // The break was used up by the request before, so this fault meets the next one by itself.
  standin.add_fault({{"preset", "invalid_global_session"}, {"path", "/content/"}});
  HttpReply expired = standin.request("GET", target);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(json::parse(expired.body)["error"], "Invalid global session");
}

// Each test here only bounds time from below, or far above what a working
// server needs, so a loaded machine cannot make it fail.
TEST(StandinDownloads, PaceDelaysTheFirstByteAndCapsEachAnswersRate) {
  json scenario = StandinProcess::basic_scenario();
  // A round size of 200000 bytes, so that the times expected below are easy to work out from the
  // rate.
  scenario["accounts"][0]["libraries"][0]["assets"] = {
      {{"id", "M1"}, {"filename", "A.JPG"}, {"versions", {{"original", 200000}}}}};
  // A pace listed in the scenario is armed from the start, and never takes
  // the place of a fault that fires once.
  scenario["faults"] = {{{"kind", "pace"}, {"path", "/content/"}, {"delay_ms", 300}, {"rate", 400000}}};
  auto standin = StandinProcess::with_scenario(scenario);
  SignedIn who = sign_in(standin, "user@example.com", "password");
  json records = json::parse(photos(standin, who, "/records/query",
                                    {{"query", {{"recordType", ALL}}}, {"resultsLimit", 2}, {"zoneID", primary_zone()}})
                                 .body)["records"];
  std::string target;
  for (const auto& record : records) {
    if (record["recordType"] == "CPLMaster") {
      target = record["fields"]["resOriginalRes"]["value"]["downloadURL"].get<std::string>().substr(
          standin.origin().size());
    }
  }
  // Stops here if no master record was found; an empty target would make the timing checks below
  // meaningless.
  ASSERT_FALSE(target.empty());

  using Clock = std::chrono::steady_clock;
  // One download with the range header it sends and what must come back, including the shortest
  // time it may take.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::size_t bytes;
    std::chrono::milliseconds at_least;  // latency plus bytes at the rate
  };
  // At 400000 bytes a second, 200000 bytes take 500 ms. The range from 160000 leaves 40000 bytes,
  // which take 100 ms. The delay of 300 ms comes on top of both.
  const Case cases[] = {
      {"whole", {}, 200, 200000, std::chrono::milliseconds(300 + 500)},
      {"tail", {{"Range", "bytes=160000-"}}, 206, 40000, std::chrono::milliseconds(300 + 100)},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    HttpReply reply = standin.request("GET", target, "", c.headers);
    const auto took = Clock::now() - start;
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body.size(), c.bytes) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
  }
  // The log tells when each answer kept the stand-in busy (the paced wait
  // included), which the benchmarks judge slot use by; one after the other here.
  const auto logged = standin.requests_to("/content/");
  // The two downloads above and nothing else: the sign-in and the query went to other paths.
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& entry : logged) EXPECT_GE(entry["took_us"].get<long long>(), 300000) << entry.dump();
  // The first answer must be over before the second begins, since the client waited for it.
  EXPECT_GE(logged[1]["at_us"].get<long long>(),
            logged[0]["at_us"].get<long long>() + logged[0]["took_us"].get<long long>());

  // Two faults now match the same path. The refusal fires once and the pace goes on, so the 503
  // must come late as well, after the delay of 300 ms.
  standin.add_fault({{"status", 503}, {"path", "/content/"}, {"headers", {{"Retry-After", "7"}}}});
  const auto start = Clock::now();
  HttpReply refused = standin.request("GET", target);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "7");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  // The refusal is spent, and the paced download works as before.
  EXPECT_EQ(standin.request("GET", target).status, 200);
}

TEST(StandinDownloads, ServesFortyConnectionsAtOnce) {
  json scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["libraries"][0]["assets"] = {{{"id", "M1"}, {"filename", "A.JPG"}}};
  auto standin = StandinProcess::with_scenario(scenario);
  // Every answer waits a second: a server that took the connections in turn
  // would need forty.
  standin.add_fault({{"kind", "pace"}, {"path", "/setup/ws/1/nothing"}, {"delay_ms", 1000}});
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  // Each thread writes its own element, so no lock is needed; the values are read after the joins.
  std::array<int, 40> statuses{};
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value, because the loop changes it while the threads are still
    // running. The path leads nowhere, so the expected answer is 404.
    clients.emplace_back([&, i] { statuses[i] = standin.request("GET", "/setup/ws/1/nothing").status; });
  }
  for (auto& client : clients) client.join();
  for (int status : statuses) EXPECT_EQ(status, 404);
  // Served together the requests take little more than a second, one by one at least forty. A
  // limit of twenty tells the two apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(StandinFaults, FireForTheirCountThenStop) {
  auto standin = StandinProcess::with_scenario(small_library());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  json indexing = {{"query", {{"recordType", "CheckIndexingState"}}}, {"zoneID", primary_zone()}};
  // "skip" lets one matching request pass and "times" then refuses two, so the four requests below
  // give 200, 503, 503 and 200.
  standin.add_fault({{"path", "/records/query"}, {"status", 503}, {"times", 2}, {"skip", 1}});
  EXPECT_EQ(photos(standin, who, "/records/query", indexing).status, 200);
  EXPECT_EQ(photos(standin, who, "/records/query", indexing).status, 503);
  EXPECT_EQ(photos(standin, who, "/records/query", indexing).status, 503);
  EXPECT_EQ(photos(standin, who, "/records/query", indexing).status, 200);

  // This fault does not fail the request. It changes the state in the answer, which is what a
  // client sees while the library is still being indexed.
  standin.add_fault({{"kind", "indexing"}, {"state", "RUNNING"}});
  EXPECT_EQ(json::parse(photos(standin, who, "/records/query", indexing).body)["records"][0]["fields"]["state"]["value"],
            "RUNNING");
  standin.add_fault({{"preset", "zone_not_found"}, {"path", "/records/query"}});
  HttpReply zone = photos(standin, who, "/records/query", indexing);
  EXPECT_EQ(json::parse(zone.body)["serverErrorCode"], "ZONE_NOT_FOUND");

  standin.add_fault({{"kind", "break"}, {"path", "/records/query"}, {"after_bytes", 10}});
  HttpReply broken = photos(standin, who, "/records/query", indexing);
  EXPECT_EQ(broken.body.size(), 10u);
  // The header still promises the full length while 10 bytes arrive, so a client can tell a broken
  // answer from a short one.
  EXPECT_GT(std::stoul(broken.header("Content-Length")), 10u);

  standin.add_fault({{"kind", "drop"}, {"path", "/records/query"}});
  // The connection ends without any answer, so there is no status to check and the test client
  // throws.
  EXPECT_THROW(photos(standin, who, "/records/query", indexing), std::runtime_error);
  // The dropped request used up the fault, and the server is still running.
  EXPECT_EQ(photos(standin, who, "/records/query", indexing).status, 200);
}

TEST(StandinLog, KeepsQueryPairsInTheOrderSent) {
  auto standin = StandinProcess::with_scenario(small_library());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  // Empties the log after signing in, so that the one entry expected below is the query that
  // follows.
  standin.clear_requests();
  photos(standin, who, "/records/query", {{"query", {{"recordType", "CheckIndexingState"}}}, {"zoneID", primary_zone()}});
  auto logged = standin.requests_to("/records/query");
  ASSERT_EQ(logged.size(), 1u);
  json keys = json::array();
  // The log keeps the query as a list of pairs. A json object would sort its keys and lose the
  // order, which is what this test compares.
  for (const auto& pair : logged[0]["query"]) keys.push_back(pair[0]);
  EXPECT_EQ(keys, json({"clientBuildNumber", "clientMasteringNumber", "clientId", "dsid", "remapEnums",
                        "getCurrentSyncToken"}));
  EXPECT_EQ(query_value(logged[0], "dsid"), who.dsid);
  EXPECT_EQ(logged[0]["headers"]["Content-Type"], "text/plain");
  EXPECT_EQ(json::parse(logged[0]["body"].get<std::string>())["query"]["recordType"], "CheckIndexingState");
  EXPECT_EQ(logged[0]["status"], 200);
}

TEST(StandinSynthetic, ServesLargeLibrariesLazily) {
  auto standin = StandinProcess::with_synthetic(100000);
  SignedIn who = sign_in(standin, "synthetic@example.com", "synthetic-password");
  EXPECT_EQ(count(standin, who, "CPLAssetByAssetDateWithoutHiddenOrDeleted"), 100000);
  // The assets are numbered from 0 and named by that number in eight hex digits. The last one,
  // 99999, is 1869f, so its name is syn0001869f. It comes alone although the limit is 200.
  EXPECT_EQ(page(standin, who, ALL, 99999, 200), std::vector<std::string>{"syn0001869f"});
  // One rank past the end: an empty page, as with the small library.
  EXPECT_EQ(page(standin, who, ALL, 100000, 200), std::vector<std::string>{});
  // Four records are two assets: ranks 100 and 101 are 64 and 65 in hex.
  EXPECT_EQ(page(standin, who, ALL, 100, 4), (std::vector<std::string>{"syn00000064", "syn00000065"}));
}

}  // namespace
}  // namespace zelnor::testing
