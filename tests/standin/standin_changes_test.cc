// The change service: every change a test or a client makes, read back
// through changes/zone and changes/database pages; refused tokens; record
// lookups; the tokens record queries carry.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "standin/test_client.h"
#include "support/standin.h"

namespace zelnor::testing {
namespace {

using namespace standin_client;
using nlohmann::json;
using Names = std::vector<std::string>;

const std::string SHARED = "/database/1/com.apple.photos.cloud/production/shared";

// Gives four assets, newest first: M1 (in album A1) and M2 are live, M3 is deleted but still has
// its records, and M4 is absent, so it has none until an "arrive" step. The tests count on these
// states, for example when they purge M3 or let M4 arrive.
json library_with_album() {
  json scenario = StandinProcess::basic_scenario();
  // A reference and not a copy, so that the albums and assets set through it land in the scenario
  // that is returned.
  json& library = scenario["accounts"][0]["libraries"][0];
  library["albums"] = {{{"id", "A1"}, {"name", "Trip"}, {"members", {"M1"}}}};
  library["assets"] = {{{"id", "M1"}, {"date", "2024-05-05T10:00:00Z"}},
                       {{"id", "M2"}, {"date", "2024-05-04T10:00:00Z"}},
                       {{"id", "M3"}, {"date", "2024-05-03T10:00:00Z"}, {"deleted", true}},
                       {{"id", "M4"}, {"date", "2024-05-02T10:00:00Z"}, {"absent", true}}};
  return scenario;
}

// Returns the raw reply, so that tests can look at refusals as well as pages. The limit goes out
// as resultsLimit and bounds the records of the page, not the assets.
HttpReply zone_changes(const StandinProcess& standin, const SignedIn& who, const json& token, int limit,
                       const json& zone = primary_zone()) {
  json entry = {{"zoneID", zone}, {"resultsLimit", limit}};
  // A null token leaves syncToken out, which asks for a read from the start. Any other value is
  // sent as it is: an empty string or the number 42 still reaches the server as a token to be
  // refused.
  if (!token.is_null()) entry["syncToken"] = token;
  return photos(standin, who, "/changes/zone", {{"zones", {entry}}});
}

// One zone's answer of a changes/zone reply that must have succeeded.
json zone_page(const StandinProcess& standin, const SignedIn& who, const json& token, int limit) {
  HttpReply reply = zone_changes(standin, who, token, limit);
  // An ASSERT cannot stand here, as it returns without a value and this function returns json.
  // After a wrong status the function therefore goes on, and the body printed here tells what the
  // server said.
  EXPECT_EQ(reply.status, 200) << reply.body;
  json zones = json::parse(reply.body)["zones"];
  EXPECT_EQ(zones.size(), 1u);
  return zones[0];
}

// "name type" of a record, "name deleted" for a record that is gone.
std::string label(const json& record) {
  // A purged record has no recordType, so this test has to come before that lookup. The flag is
  // not the isDeleted field: an asset that a client deleted keeps its type and is labelled "M2-A
  // CPLAsset".
  if (record.value("deleted", false)) return record["recordName"].get<std::string>() + " deleted";
  return record["recordName"].get<std::string>() + " " + record["recordType"].get<std::string>();
}

// One read from a token to its end. The pages are kept for checks on their size and moreComing,
// the records are those of the pages joined in order, and the token is the last page's, from which
// a later read goes on.
struct Read {
  std::vector<json> pages;
  std::vector<json> records;
  std::string token;
};

// Pages from `token` until moreComing is false.
Read drain(const StandinProcess& standin, const SignedIn& who, const json& token, int limit) {
  Read read;
  json next = token;
  // The bound keeps a server whose moreComing stays true from hanging the test.
  for (int guard = 0; guard < 1000; ++guard) {
    json page = zone_page(standin, who, next, limit);
    read.pages.push_back(page);
    for (const auto& record : page["records"]) read.records.push_back(record);
    // The next request must carry the token of the page just read; sending the first token again
    // would bring the same page back.
    next = page["syncToken"];
    if (!page["moreComing"].get<bool>()) break;
  }
  read.token = next.get<std::string>();
  return read;
}

// Keeps the order and any repeats, so comparing the result with a list of names also checks the
// sequence and that no record comes twice.
Names labels(const std::vector<json>& records) {
  Names out;
  for (const auto& record : records) out.push_back(label(record));
  return out;
}

// The result refers into the vector passed in, so that vector must outlive it. The first match
// wins, which suits reads where a name comes once.
const json& by_name(const std::vector<json>& records, const std::string& name) {
  for (const auto& record : records) {
    if (record["recordName"] == name) return record;
  }
  // Static, so that the reference returned is still valid after the call. The value is null, and
  // looking up a key in it through a const reference throws, so a test cannot quietly go on with
  // it.
  static const json none;
  ADD_FAILURE() << "no record " << name;
  return none;
}

// The field has to be there: on a const object, [] neither adds a missing key nor checks for it.
// Where a field may be absent, test with contains first.
json field_value(const json& record, const std::string& field) { return record["fields"][field]["value"]; }

// The query itself is of no interest; its reply carries the zone's current sync token, which marks
// this moment. A read from it holds the changes made later and nothing older.
std::string query_token(const StandinProcess& standin, const SignedIn& who) {
  json indexing = {{"query", {{"recordType", "CheckIndexingState"}}}, {"zoneID", primary_zone()}};
  return json::parse(photos(standin, who, "/records/query", indexing).body)["syncToken"];
}

// zelnor's own deletion: the asset record's isDeleted set through records/modify.
void delete_by_client(const StandinProcess& standin, const SignedIn& who, const std::string& asset) {
  // The change tag must be the one the record has now, or the service answers with a conflict.
  // Here "ct1" fits because the asset has not been changed before the call.
  json body = {{"operations",
                {{{"operationType", "update"},
                  {"record",
                   {{"fields", {{"isDeleted", {{"value", 1}}}}},
                    {"recordChangeTag", "ct1"},
                    {"recordName", asset},
                    {"recordType", "CPLAsset"}}}}}},
               {"zoneID", primary_zone()}};
  HttpReply reply = photos(standin, who, "/records/modify", body);
  // An ASSERT in a helper leaves the helper, not the test that called it; the test is marked as
  // failed and runs on.
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A refused operation is reported by a serverErrorCode on its own record, so the status of the
  // reply does not prove that the deletion was taken.
  ASSERT_FALSE(json::parse(reply.body)["records"][0].contains("serverErrorCode")) << reply.body;
}

TEST(StandinChanges, EveryKindOfChangeIsReadBackOnceInItsLatestStateInPages) {
  auto standin = StandinProcess::with_scenario(library_with_album());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  const std::string before = query_token(standin, who);

  // M1 and M1-A name the same asset in these steps. Hide and unhide cancel out, so the read must
  // show isHidden 0 next to isFavorite 1: the state after the last step, not the trace of each
  // one.
  standin.change_assets({{{"op", "hide"}, {"assets", {"M1"}}},
                         {{"op", "favorite"}, {"assets", {"M1"}}},
                         {{"op", "unhide"}, {"assets", {"M1-A"}}},
                         {{"op", "edit"}, {"assets", {"M1"}}}});
  // This deletion sets a field, and M2-A still comes back as a full record. The purge of M3 in the
  // next call takes the records away, which is why M3-A and M3 come back as bare names.
  delete_by_client(standin, who, "M2-A");
  standin.change_assets({{{"op", "purge"}, {"assets", {"M3"}}}, {{"op", "arrive"}, {"assets", {"M4"}}}});
  // Membership is a record of its own, named after the asset and the album. Adding M2 and removing
  // M1 therefore change two relation records and do not move M1-A or M2-A to a later place in the
  // read.
  standin.change_albums({{{"op", "add"}, {"id", "A1"}, {"assets", {"M2"}}},
                         {{"op", "remove"}, {"id", "A1"}, {"assets", {"M1"}}},
                         {{"op", "rename"}, {"id", "A1"}, {"name", "Roma"}}});

  Read read = drain(standin, who, before, 2);
  // Oldest change first; M1-A changed four times and comes once, at its last change.
  EXPECT_EQ(labels(read.records),
            (Names{"M1-A CPLAsset", "M2-A CPLAsset", "M3-A deleted", "M3 deleted", "M4-A CPLAsset", "M4 CPLMaster",
                   "M2-A-IN-A1 CPLContainerRelation", "M1-A-IN-A1 CPLContainerRelation", "A1 CPLAlbum"}));
  // Nine records at two to a page make five pages, the last with a single record.
  ASSERT_EQ(read.pages.size(), 5u);
  for (std::size_t i = 0; i < read.pages.size(); ++i) {
    EXPECT_LE(read.pages[i]["records"].size(), 2u) << i;
    // True for the first four pages and false for the fifth, so a client that stops at false has
    // missed nothing and asks for no empty page.
    EXPECT_EQ(read.pages[i]["moreComing"], i + 1 < read.pages.size()) << i;
    EXPECT_EQ(read.pages[i]["zoneID"]["zoneName"], "PrimarySync");
  }

  const json& m1 = by_name(read.records, "M1-A");
  EXPECT_EQ(field_value(m1, "isHidden"), 0);
  EXPECT_EQ(field_value(m1, "isFavorite"), 1);
  // The "edit" step shows up as this adjusted file on the asset record, while masterRef still
  // points at the master M1.
  EXPECT_TRUE(m1["fields"].contains("resJPEGFullRes"));
  EXPECT_EQ(field_value(m1, "masterRef")["recordName"], "M1");
  EXPECT_EQ(field_value(by_name(read.records, "M2-A"), "isDeleted"), 1);
  // Purged records are names only, as the service sends them.
  EXPECT_EQ(by_name(read.records, "M3-A"), json({{"recordName", "M3-A"}, {"deleted", true}}));
  // A membership that ends is not purged. Its relation comes in full with isDeleted 1, where a new
  // one has 0, so the reader can still tell which asset left which album.
  EXPECT_EQ(field_value(by_name(read.records, "M2-A-IN-A1"), "isDeleted"), 0);
  EXPECT_EQ(field_value(by_name(read.records, "M2-A-IN-A1"), "containerId"), "A1");
  EXPECT_EQ(field_value(by_name(read.records, "M2-A-IN-A1"), "itemId"), "M2-A");
  EXPECT_EQ(field_value(by_name(read.records, "M1-A-IN-A1"), "isDeleted"), 1);
  EXPECT_EQ(unb64(field_value(by_name(read.records, "A1"), "albumNameEnc")), "Roma");

  // Nothing since the last token; one more change is all the next read holds.
  json quiet = zone_page(standin, who, read.token, 2);
  EXPECT_TRUE(quiet["records"].empty());
  EXPECT_FALSE(quiet["moreComing"].get<bool>());
  standin.change_assets({{"op", "favorite"}, {"assets", {"M2"}}});
  // The token of an empty page must be as good a starting point as that of a full one.
  EXPECT_EQ(labels(drain(standin, who, quiet["syncToken"], 2).records), Names{"M2-A CPLAsset"});
}

TEST(StandinChanges, ARecordChangedDuringAReadComesAgainAfterThePagesBeforeIt) {
  auto standin = StandinProcess::with_scenario(library_with_album());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  const std::string before = query_token(standin, who);
  // The steps run in order: hide M1, hide M2, favorite M1. M1's latest change is thus the third
  // and M2's the second, so a read with one record to a page begins with M2-A.
  standin.change_assets({{{"op", "hide"}, {"assets", {"M1", "M2"}}}, {{"op", "favorite"}, {"assets", {"M1"}}}});
  json first = zone_page(standin, who, before, 1);
  EXPECT_EQ(labels({first["records"][0]}), Names{"M2-A CPLAsset"});
  ASSERT_TRUE(first["moreComing"].get<bool>());
  // M2-A has already been handed out. Its new change is the latest of all and puts it behind M1-A,
  // which is still waiting, so the rest of the read is M1-A and then M2-A again.
  standin.change_assets({{"op", "unhide"}, {"assets", {"M2"}}});
  Read rest = drain(standin, who, first["syncToken"], 1);
  EXPECT_EQ(labels(rest.records), (Names{"M1-A CPLAsset", "M2-A CPLAsset"}));
  EXPECT_EQ(field_value(rest.records[1], "isHidden"), 0);
}

TEST(StandinChanges, AReadFromTheStartListsEveryRecordThenTheChangesMadeMeanwhile) {
  json scenario = library_with_album();
  // A folder sits in the album list with a flag and is served as a CPLAlbum record like any album.
  scenario["accounts"][0]["libraries"][0]["albums"].push_back({{"id", "F0"}, {"name", "Folder"}, {"folder", true}});
  auto standin = StandinProcess::with_scenario(scenario);
  SignedIn who = sign_in(standin, "user@example.com", "password");

  // With no token the read lists what exists now: the asset pairs, then root folders and albums,
  // then memberships.
  json first = zone_page(standin, who, nullptr, 3);
  // The third record is the second asset's CPLAsset: a pair may be split by a page.
  EXPECT_EQ(labels(first["records"].get<std::vector<json>>()), (Names{"M1-A CPLAsset", "M1 CPLMaster", "M2-A CPLAsset"}));
  // M1-A went out on the first page, before it was hidden. The token of that page must remember
  // both the place in the listing and when the listing began: the rest goes on undisturbed, and
  // M1-A follows once more at the end.
  standin.change_assets({{"op", "hide"}, {"assets", {"M1"}}});
  Read rest = drain(standin, who, first["syncToken"], 3);
  // The absent M4 has no records; the deleted M3 still has them.
  EXPECT_EQ(labels(rest.records),
            (Names{"M2 CPLMaster", "M3-A CPLAsset", "M3 CPLMaster", "----Project-Root-Folder---- CPLAlbum",
                   "----Root-Folder---- CPLAlbum", "A1 CPLAlbum", "F0 CPLAlbum", "M1-A-IN-A1 CPLContainerRelation",
                   "M1-A CPLAsset"}));
  EXPECT_EQ(field_value(rest.records.back(), "isHidden"), 1);
  // The last token covers the listing and the change added to it, so nothing is sent again.
  EXPECT_TRUE(zone_page(standin, who, rest.token, 3)["records"].empty());
}

TEST(StandinChanges, RefusesTokensItDidNotHandOutOrWhoseHistoryIsDropped) {
  json scenario = library_with_album();
  scenario["accounts"][0]["libraries"].push_back({{"zone", "Other"}});
  auto standin = StandinProcess::with_scenario(scenario);
  SignedIn who = sign_in(standin, "user@example.com", "password");
  // A second process with the same scenario. Its token is a real one for a zone of the same name,
  // so its refusal shows that tokens belong to the run that gave them out.
  auto elsewhere = StandinProcess::with_scenario(scenario);
  SignedIn other_run = sign_in(elsewhere, "user@example.com", "password");

  // One entry for each zone, in the scenario's order: index 0 is the primary zone and index 1 is
  // "Other". An entry holds a zone token and a database token, which the cases below mix up on
  // purpose.
  json history = standin.history();
  ASSERT_EQ(history.size(), 2u);
  const std::string old_token = history[0]["token"];
  standin.change_assets({{"op", "hide"}, {"assets", {"M1"}}});
  // The old token was read before the hide and before this drop, so it is refused as too old. The
  // fresh one is read afterwards and must work.
  standin.change_history({{"op", "expire"}});
  const std::string fresh = standin.history()[0]["token"];

  struct Case {
    const char* name;
    // Held as json and not as text, so that a case can send a number.
    json token;
  };
  const Case refused[] = {
      {"garbage", "not a token at all"},
      {"empty", ""},
      {"not text", 42},
      {"another zone's", history[1]["token"]},
      {"the database's", history[0]["database_token"]},
      {"too old", old_token},
      {"another run's", query_token(elsewhere, other_run)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    HttpReply reply = zone_changes(standin, who, c.token, 10);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body).value("serverErrorCode", ""), "BAD_REQUEST") << reply.body;
  }
  // Without this check, a server that refused whatever token it was sent would pass the loop
  // above.
  EXPECT_EQ(zone_changes(standin, who, fresh, 10).status, 200);

  // A database token from before the drop is refused too; a zone token is no database token.
  for (const json& token : {history[0]["database_token"], json(fresh)}) {
    // The fresh token was accepted for its zone a moment ago, so its refusal here is due to its
    // kind and not to its age.
    HttpReply reply = photos(standin, who, "/changes/database", {{"syncToken", token}});
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["serverErrorCode"], "BAD_REQUEST");
  }

  // An unknown zone is an error inside the zone's own entry.
  HttpReply missing = zone_changes(standin, who, nullptr, 10, {{"zoneName", "Nowhere"}});
  ASSERT_EQ(missing.status, 200);
  EXPECT_EQ(json::parse(missing.body)["zones"][0]["serverErrorCode"], "ZONE_NOT_FOUND");
}

TEST(StandinChanges, DatabaseChangesListOnlyTheZonesThatChanged) {
  json scenario = library_with_album();
  json& libraries = scenario["accounts"][0]["libraries"];
  libraries.push_back({{"zone", "Other"}, {"assets", {{{"id", "O1"}}}}});
  libraries.push_back({{"zone", "Gone"}, {"deleted", true}});
  // A shared zone is listed under the shared base path and not under the private one, which is why
  // the first list below ends with "Gone".
  libraries.push_back({{"zone", "SharedSync-1"}, {"kind", "shared"}, {"assets", {{{"id", "S1"}}}}});
  auto standin = StandinProcess::with_scenario(scenario);
  SignedIn who = sign_in(standin, "user@example.com", "password");
  // Takes the base path as an argument, because the private and the shared database are asked
  // separately, each with tokens of its own.
  auto database = [&](const std::string& base, const json& body) {
    HttpReply reply = standin.request("POST", base + "/changes/database" + photos_query_string(who.dsid), body.dump(),
                                      {{"Cookie", who.cookies}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  };
  auto zone_names = [](const json& reply) {
    Names names;
    for (const auto& zone : reply["zones"]) {
      // The flag may be left out for a live zone, so it is read with a default.
      names.push_back(zone["zoneID"]["zoneName"].get<std::string>() + (zone.value("deleted", false) ? " deleted" : ""));
    }
    return names;
  };

  json first = database(PHOTOS, json::object());
  EXPECT_EQ(zone_names(first), (Names{"PrimarySync", "Other", "Gone deleted"}));
  EXPECT_FALSE(first["moreComing"].get<bool>());
  const json start = first["syncToken"];
  // Taken before any change, like the private token, so that the hide in the shared zone falls
  // after it.
  const json shared_start = database(SHARED, json::object())["syncToken"];
  json quiet = database(PHOTOS, {{"syncToken", start}});
  EXPECT_TRUE(quiet["zones"].empty());
  EXPECT_FALSE(quiet["moreComing"].get<bool>());

  standin.change_assets({{"zone", "Other"}, {"op", "hide"}, {"assets", {"O1"}}});
  standin.change_assets({{"zone", "SharedSync-1"}, {"op", "hide"}, {"assets", {"S1"}}});
  json changed = database(PHOTOS, {{"syncToken", start}});
  EXPECT_EQ(zone_names(changed), Names{"Other"});
  // Going on from the reply's own token must not report "Other" a second time.
  EXPECT_TRUE(database(PHOTOS, {{"syncToken", changed["syncToken"]}})["zones"].empty());
  EXPECT_EQ(zone_names(database(SHARED, {{"syncToken", shared_start}})), Names{"SharedSync-1"});

  // Zones in the order of their latest change, paged by resultsLimit.
  standin.change_assets({{"op", "hide"}, {"assets", {"M1"}}});
  // Since the start token "Other" changed first and the primary zone later, so "Other" leads here
  // although the full list had it second. The token of this page passes "Other" alone, and the
  // next request finds the primary zone.
  json page = database(PHOTOS, {{"syncToken", start}, {"resultsLimit", 1}});
  EXPECT_EQ(zone_names(page), Names{"Other"});
  EXPECT_TRUE(page["moreComing"].get<bool>());
  json next = database(PHOTOS, {{"syncToken", page["syncToken"]}, {"resultsLimit", 1}});
  EXPECT_EQ(zone_names(next), Names{"PrimarySync"});
  EXPECT_FALSE(next["moreComing"].get<bool>());
}

TEST(StandinChanges, RecordQueriesCarryTheZoneTokenWhenAsked) {
  auto standin = StandinProcess::with_scenario(library_with_album());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  const json albums = {{"query", {{"recordType", "CPLAlbumByPositionLive"}}}, {"zoneID", primary_zone()}};
  const json page_query = {{"query", {{"recordType", "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted"}}},
                           {"zoneID", primary_zone()}};
  // Nothing has changed yet, so both queries below must carry exactly this token.
  const std::string token = standin.history()[0]["token"];
  for (const json& body : {albums, page_query}) {
    EXPECT_EQ(json::parse(photos(standin, who, "/records/query", body).body)["syncToken"], token);
    std::string without = photos_query_string(who.dsid);
    // The text replaced is 24 characters long. If it were not in the query string, find would give
    // npos and replace would throw, so the test cannot pass with the parameter left as it was.
    without.replace(without.find("getCurrentSyncToken=True"), 24, "getCurrentSyncToken=False");
    HttpReply reply = standin.request("POST", PHOTOS + "/records/query" + without, body.dump(),
                                      {{"Cookie", who.cookies}, {"Content-Type", "text/plain"}});
    EXPECT_FALSE(json::parse(reply.body).contains("syncToken")) << reply.body;
  }
  standin.change_assets({{"op", "favorite"}, {"assets", {"M2"}}});
  const std::string later = query_token(standin, who);
  EXPECT_NE(later, token);
  EXPECT_EQ(labels(drain(standin, who, token, 10).records), Names{"M2-A CPLAsset"});
  // This token was handed out after the change, so the read that found M2-A from the earlier token
  // finds nothing from here.
  EXPECT_TRUE(drain(standin, who, later, 10).records.empty());
}

TEST(StandinChanges, ArrivalsEditsAndPurgesReachListingsLookupsAndDownloads) {
  auto standin = StandinProcess::with_scenario(library_with_album());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  const std::string all = "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted";
  // Gives "name type", or "name error" for a record that is not found. Answers are expected in the
  // order asked, with an unknown name as an entry of its own that does not fail the request.
  auto lookup = [&](const Names& names) {
    json wanted = json::array();
    for (const auto& name : names) wanted.push_back({{"recordName", name}});
    HttpReply reply = photos(standin, who, "/records/lookup", {{"records", wanted}, {"zoneID", primary_zone()}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    Names out;
    // Copied into a variable because the parsed reply is a temporary; looping over its "records"
    // directly would use it after its end.
    const json records = json::parse(reply.body)["records"];
    for (const auto& record : records) {
      out.push_back(record["recordName"].get<std::string>() + " " +
                    (record.contains("serverErrorCode") ? record["serverErrorCode"] : record["recordType"]).get<std::string>());
    }
    return out;
  };
  // M3 is deleted and M4 absent, so neither is listed.
  EXPECT_EQ(page(standin, who, all, 0, 20), (Names{"M1", "M2"}));
  EXPECT_EQ(lookup({"M1", "M1-A", "A1", "M4", "nothing"}),
            (Names{"M1 CPLMaster", "M1-A CPLAsset", "A1 CPLAlbum", "M4 NOT_FOUND", "nothing NOT_FOUND"}));

  standin.change_assets({{{"op", "arrive"}, {"assets", {"M4"}}}, {{"op", "purge"}, {"assets", {"M2"}}}});
  // M4 has the oldest date, so it takes its place after M1.
  EXPECT_EQ(page(standin, who, all, 0, 20), (Names{"M1", "M4"}));
  EXPECT_EQ(lookup({"M4", "M2-A"}), (Names{"M4 CPLMaster", "M2-A NOT_FOUND"}));
  // Neither a purged asset nor one that is there already can take those steps again.
  EXPECT_EQ(standin.request("POST", "/__control/assets", json({{"op", "purge"}, {"assets", {"M2"}}}).dump()).status, 400);
  EXPECT_EQ(standin.request("POST", "/__control/assets", json({{"op", "arrive"}, {"assets", {"M4"}}}).dump()).status, 400);

  // Each edit serves a new adjusted file from the asset record.
  auto adjusted = [&] {
    HttpReply reply =
        photos(standin, who, "/records/lookup", {{"records", {{{"recordName", "M1-A"}}}}, {"zoneID", primary_zone()}});
    const json record = json::parse(reply.body)["records"][0];
    const json res = record["fields"].value("resJPEGFullRes", json());
    // An asset that was never edited has no such file. The empty tag and the size 0 stand for
    // that, and the first check below relies on it.
    if (res.is_null()) return std::make_pair(std::string(), std::size_t{0});
    std::string url = res["value"]["downloadURL"];
    // The record gives a full address while request takes a path, so the origin is cut off the
    // front.
    HttpReply download = standin.request("GET", url.substr(standin.origin().size()));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body.size(), res["value"]["size"].get<std::size_t>());
    return std::make_pair(record["recordChangeTag"].get<std::string>(), download.body.size());
  };
  EXPECT_EQ(adjusted().second, 0u);
  standin.change_assets({{"op", "edit"}, {"assets", {"M1"}}});
  auto once = adjusted();
  standin.change_assets({{"op", "edit"}, {"assets", {"M1"}}});
  auto twice = adjusted();
  EXPECT_GT(once.second, 0u);
  // Both the size and the change tag must differ between two edits, so the second one can be told
  // from the first by the record alone.
  EXPECT_NE(once.second, twice.second);
  EXPECT_NE(once.first, twice.first);
}

TEST(StandinChanges, ChangeRequestsAreCountedAndShapedAsListingTraffic) {
  auto standin = StandinProcess::with_scenario(library_with_album());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  // Sets the counters back after signing in, so that the numbers below come from the four requests
  // that follow.
  standin.request("DELETE", "/__control/counts");
  photos(standin, who, "/changes/database", json::object());
  zone_changes(standin, who, nullptr, 10);
  zone_changes(standin, who, nullptr, 10);
  photos(standin, who, "/records/lookup", {{"records", {{{"recordName", "M1"}}}}, {"zoneID", primary_zone()}});
  json kinds = standin.counts()["kinds"];
  EXPECT_EQ(kinds.value("changes_database", 0), 1);
  EXPECT_EQ(kinds.value("changes_zone", 0), 2);
  EXPECT_EQ(kinds.value("lookup", 0), 1);
  // The match is on a part of the path: one database and two zone requests. The lookup has another
  // path and is not among them.
  EXPECT_EQ(standin.requests_to("/changes/").size(), 3u);

  // A fault for listing traffic meets the change requests and leaves the zone list alone.
  standin.add_fault({{"traffic", "listing"}, {"status", 503}, {"times", 0}});
  // With "times" 0 the fault does not run out: this request and the next are both refused, until
  // clear_faults ends it.
  EXPECT_EQ(zone_changes(standin, who, nullptr, 10).status, 503);
  EXPECT_EQ(photos(standin, who, "/changes/database", json::object()).status, 503);
  EXPECT_EQ(standin.request("POST", PHOTOS + "/zones/list", "{}", {{"Cookie", who.cookies}}).status, 200);
  standin.clear_faults();
  EXPECT_EQ(standin.request("POST", "/__control/faults", json({{"traffic", "nonsense"}}).dump()).status, 400);

  // Latency added to listings is added to change requests (bounded from below only).
  standin.add_fault({{"kind", "pace"}, {"traffic", "listing"}, {"delay_ms", 300}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zone_changes(standin, who, nullptr, 10).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace zelnor::testing
