// Change tokens against the stand-in: changes/database and changes/zone as
// typed calls, refused tokens, throttling, replies that cannot be read, and
// changed records made into the listing's asset model.

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/backoff.h"
#include "client/changes.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/photos.h"
#include "client/service.h"
#include "client/session.h"
#include "support/log_capture.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::StandinProcess;
using testing::TempDir;
using Names = std::vector<std::string>;

// A stand-in with `libraries` for "user@example.com" and a service signed in to it.
class SignedIn {
 public:
  explicit SignedIn(const json& libraries) : standin_(StandinProcess::with_scenario(scenario(libraries))) {
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin_.origin().c_str(), 1);
    service_ = std::make_unique<TrelvaneService>(
        "com", "user@example.com", [] { return std::optional<std::string>("password"); },
        TrelvaneService::ResponseObserver{}, cookies_.path().string());
  }
  ~SignedIn() { ::unsetenv("ZELNOR_SERVICE_ORIGIN"); }
  SignedIn(const SignedIn&) = delete;
  SignedIn& operator=(const SignedIn&) = delete;

  StandinProcess& standin() { return standin_; }
  PhotosService& photos() { return service_->photos(); }
  [[nodiscard]] std::size_t requests_to(const std::string& route) const { return standin_.requests_to(route).size(); }

 private:
  static json scenario(const json& libraries) {
    json document = StandinProcess::basic_scenario();
    document["accounts"][0]["libraries"] = libraries;
    return document;
  }

  TempDir cookies_;
  StandinProcess standin_;
  std::unique_ptr<TrelvaneService> service_;
};

json library_with_album() {
  return json::array({{{"zone", "PrimarySync"},
                       {"albums", {{{"id", "A1"}, {"name", "Trip"}, {"members", {"M1"}}}}},
                       {"assets",
                        {{{"id", "M1"}, {"date", "2024-05-05T10:00:00Z"}},
                         {{"id", "M2"}, {"date", "2024-05-04T10:00:00Z"}},
                         {{"id", "M3"}, {"date", "2024-05-03T10:00:00Z"}, {"deleted", true}},
                         {{"id", "M4"}, {"date", "2024-05-02T10:00:00Z"}, {"absent", true}}}}},
                      {{"zone", "Other"}, {"assets", {{{"id", "O1"}}}}}});
}

// Every page from `token` until more_coming is false.
std::vector<ZoneChanges> drain(const PhotoLibrary& library, const std::optional<std::string>& token, int64_t limit) {
  std::vector<ZoneChanges> pages;
  std::optional<std::string> next = token;
  do {
    pages.push_back(changes_zone(library, next, limit));
    next = pages.back().sync_token;
  } while (pages.back().more_coming && pages.size() < 1000);
  return pages;
}

std::vector<ChangedRecord> records_of(const std::vector<ZoneChanges>& pages) {
  std::vector<ChangedRecord> out;
  for (const auto& page : pages) out.insert(out.end(), page.records.begin(), page.records.end());
  return out;
}

std::string label(const ChangedRecord& record) {
  return record.record_name + (record.deleted ? " deleted" : " " + record.record_type);
}

Names labels(const std::vector<ChangedRecord>& records) {
  Names out;
  for (const auto& record : records) out.push_back(label(record));
  return out;
}

const ChangedRecord& named(const std::vector<ChangedRecord>& records, const std::string& name) {
  for (const auto& record : records) {
    if (record.record_name == name) return record;
  }
  throw std::runtime_error("no record " + name);
}

TEST(ChangesStandinTest, ADeltaReadsWhatChangedAndTheAssetsItMakes) {
  SignedIn signed_in(library_with_album());
  PhotosService& photos = signed_in.photos();
  // The token the indexing check carried is the zone's token at that moment.
  const std::string zone_token = photos.checked_sync_token();
  EXPECT_EQ(zone_token, signed_in.standin().history()[0]["token"]);

  DatabaseChanges first = changes_database(photos, std::nullopt);
  EXPECT_TRUE(first.lists("PrimarySync"));
  EXPECT_TRUE(first.lists("Other"));
  EXPECT_FALSE(first.more_coming);
  signed_in.standin().clear_requests();
  DatabaseChanges quiet = changes_database(photos, first.sync_token);
  EXPECT_TRUE(quiet.zones.empty());
  EXPECT_EQ(signed_in.standin().requests().size(), 1u);

  signed_in.standin().change_assets({{{"op", "hide"}, {"assets", {"M1"}}},
                                     {{"op", "unhide"}, {"assets", {"M1"}}},
                                     {{"op", "edit"}, {"assets", {"M1"}}},
                                     {{"op", "delete"}, {"assets", {"M2"}}},
                                     {{"op", "purge"}, {"assets", {"M3"}}},
                                     {{"op", "arrive"}, {"assets", {"M4"}}}});
  signed_in.standin().change_albums({{{"op", "add"}, {"id", "A1"}, {"assets", {"M4"}}},
                                     {{"op", "remove"}, {"id", "A1"}, {"assets", {"M1"}}},
                                     {{"op", "rename"}, {"id", "A1"}, {"name", "Roma"}}});
  DatabaseChanges changed = changes_database(photos, first.sync_token);
  ASSERT_EQ(changed.zones.size(), 1u);
  EXPECT_EQ(changed.zones[0].zone_name, "PrimarySync");
  EXPECT_EQ(changed.zones[0].zone_id["zoneName"], "PrimarySync");

  const auto pages = drain(photos, zone_token, 3);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(pages[0].more_coming);
  EXPECT_FALSE(pages[2].more_coming);
  const auto records = records_of(pages);
  EXPECT_EQ(labels(records), (Names{"M1-A CPLAsset", "M2-A CPLAsset", "M3-A deleted", "M3 deleted", "M4-A CPLAsset",
                                    "M4 CPLMaster", "M4-A-IN-A1 CPLContainerRelation",
                                    "M1-A-IN-A1 CPLContainerRelation", "A1 CPLAlbum"}));
  EXPECT_EQ(named(records, "M3-A").type, ChangedRecordType::OTHER);
  EXPECT_TRUE(named(records, "M2-A").flag("isDeleted"));
  EXPECT_FALSE(named(records, "M1-A").flag("isHidden"));
  EXPECT_EQ(named(records, "M1-A").master_name(), "M1");
  const auto added = named(records, "M4-A-IN-A1").membership();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->album, "A1");
  EXPECT_EQ(added->asset, "M4-A");
  EXPECT_TRUE(added->member);
  EXPECT_FALSE(named(records, "M1-A-IN-A1").membership()->member);
  const auto album = named(records, "A1").album();
  ASSERT_TRUE(album);
  EXPECT_EQ(album->name, "Roma");
  EXPECT_EQ(album->parent_id, "----Root-Folder----");

  // M1 and M2 changed without their masters: one lookup finds both.
  signed_in.standin().clear_requests();
  PairedAssets paired = pair_assets(photos, records);
  EXPECT_EQ(signed_in.requests_to("/records/lookup"), 1u);
  Names ids;
  for (const auto& asset : paired.assets) ids.push_back(asset.id());
  EXPECT_EQ(ids, (Names{"M1", "M2", "M4"}));
  EXPECT_TRUE(paired.unpaired_assets.empty());
  EXPECT_TRUE(paired.lone_masters.empty());
  EXPECT_TRUE(paired.assets[0].versions().contains(AssetVersionSize::ADJUSTED));

  // Nothing after the last page's token.
  EXPECT_TRUE(changes_zone(photos, pages.back().sync_token).records.empty());
}

TEST(ChangesStandinTest, AReadWithoutATokenListsTheWholeZoneAndPairsWithoutLookups) {
  SignedIn signed_in(json::array({{{"synthetic", 25}}}));
  PhotosService& photos = signed_in.photos();
  const auto pages = drain(photos, std::nullopt, 7);
  const auto records = records_of(pages);
  std::map<ChangedRecordType, int> types;
  for (const auto& record : records) ++types[record.type];
  EXPECT_EQ(types[ChangedRecordType::ASSET], 25);
  EXPECT_EQ(types[ChangedRecordType::MASTER], 25);
  EXPECT_EQ(types[ChangedRecordType::ALBUM], 3);  // two root folders and "Every Third"
  EXPECT_EQ(types[ChangedRecordType::CONTAINER_RELATION], 9);
  for (const auto& page : pages) EXPECT_LE(page.records.size(), 7u);

  signed_in.standin().clear_requests();
  PairedAssets paired = pair_assets(photos, records);
  EXPECT_EQ(paired.assets.size(), 25u);
  EXPECT_EQ(signed_in.requests_to("/records/lookup"), 0u);
  // Root folders are no albums.
  std::set<std::string> albums;
  for (const auto& record : records) {
    if (auto album = record.album()) albums.insert(album->name);
  }
  EXPECT_EQ(albums, std::set<std::string>{"Every Third"});
  EXPECT_TRUE(changes_zone(photos, pages.back().sync_token).records.empty());
}

TEST(ChangesStandinTest, LookupsComeInBatchesAndMarkWhatIsGone) {
  SignedIn signed_in(json::array({{{"synthetic", 450}}}));
  PhotosService& photos = signed_in.photos();
  std::vector<std::string> names;
  for (int i = 0; i < 450; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "syn%08x", i);
    names.emplace_back(name);
  }
  names.emplace_back("nothing");
  signed_in.standin().change_assets({{"op", "purge"}, {"assets", {"syn00000003"}}});
  signed_in.standin().clear_requests();
  const auto found = lookup_records(photos, names);
  EXPECT_EQ(signed_in.requests_to("/records/lookup"), 3u);
  ASSERT_EQ(found.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(found[i].record_name, names[i]);
    const bool gone = i == 3 || i == 450;
    EXPECT_EQ(found[i].deleted, gone) << names[i];
    if (!gone) {
      EXPECT_EQ(found[i].type, ChangedRecordType::MASTER) << names[i];
    }
  }
}

std::string outcome(const std::function<void()>& step) {
  try {
    step();
    return "ok";
  } catch (const TrelvaneChangeTokenRefusedException& error) {
    return "refused: " + error.reason();
  } catch (const TrelvaneAPIResponseException& error) {
    return std::string(error.class_name()) + " " + error.code_as_text().value_or("");
  } catch (const TrelvaneException& error) {
    return std::string(error.class_name());
  } catch (const MissingKeyError& error) {
    return std::string("missing ") + error.what();
  } catch (const InvalidValueError&) {
    return "invalid";
  }
}

TEST(ChangesStandinTest, RefusedTokensRaiseTheirOwnErrorWithoutAnErrorLine) {
  SignedIn signed_in(library_with_album());
  PhotosService& photos = signed_in.photos();
  const std::string old_zone = photos.checked_sync_token();
  const std::string old_database = changes_database(photos, std::nullopt).sync_token;
  signed_in.standin().change_history({{"op", "expire"}});
  const std::string fresh_zone = signed_in.standin().history()[0]["token"];

  struct Case {
    const char* name;
    std::function<void()> step;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"garbage zone token", [&] { (void)changes_zone(photos, std::string("garbage")); },
       "refused: Unknown sync continuation type"},
      {"zone token from before the drop", [&] { (void)changes_zone(photos, old_zone); },
       "refused: Sync token is too old; fetch the zone again from its start"},
      {"database token from before the drop", [&] { (void)changes_database(photos, old_database); },
       "refused: Sync token is too old; fetch the database again from its start"},
      {"a zone token is no database token", [&] { (void)changes_database(photos, fresh_zone); },
       "refused: Unknown sync continuation type"},
      {"a fresh token", [&] { (void)changes_zone(photos, fresh_zone); }, "ok"},
  };
  for (bool traced : {false, true}) {
    // With the trace on, the session reads every reply itself.
    Logger::get(PHOTOS_LOGGER).child("http").set_level(traced ? std::optional(LogSeverity::DEBUG) : std::nullopt);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (traced ? ", traced" : ""));
      LogCapture capture;
      EXPECT_EQ(outcome(c.step), c.expected);
      if (!traced) {
        EXPECT_TRUE(capture.messages(LogSeverity::ERROR).empty());
      }
    }
  }
  Logger::get(PHOTOS_LOGGER).child("http").set_level(std::nullopt);
}

TEST(ChangesStandinTest, ThrottlingAndUnreadableRepliesKeepTheirOwnErrors) {
  ::setenv(BACKOFF_UNIT_VARIABLE, "1", 1);
  SignedIn signed_in(library_with_album());
  PhotosService& photos = signed_in.photos();
  const std::string token = photos.checked_sync_token();
  const json zone_id = {{"zoneName", "PrimarySync"}};
  auto zone_reply = [&](json entry) {
    entry["zoneID"] = entry.value("zoneID", zone_id);
    return json{{"status", 200}, {"body", {{"zones", {entry}}}}, {"path", "/changes/zone"}};
  };
  struct Case {
    const char* name;
    json fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"503", {{"path", "/changes/zone"}, {"status", 503}}, "TrelvaneServiceUnavailableException"},
      {"429 throttled",
       {{"path", "/changes/zone"}, {"status", 429}, {"body", {{"serverErrorCode", "THROTTLED"}, {"reason", "slow down"}}}},
       "TrelvaneAPIResponseException THROTTLED"},
      {"zone entry: try again later", zone_reply({{"serverErrorCode", "TRY_AGAIN_LATER"}}),
       "TrelvaneServiceUnavailableException"},
      {"zone entry: bad request", zone_reply({{"serverErrorCode", "BAD_REQUEST"}, {"reason", "expired"}}),
       "refused: expired"},
      {"zone entry: zone not found", zone_reply({{"serverErrorCode", "ZONE_NOT_FOUND"}}),
       "TrelvaneServiceNotActivatedException ZONE_NOT_FOUND"},
      {"500", {{"path", "/changes/zone"}, {"status", 500}, {"body", {{"serverErrorCode", "INTERNAL_ERROR"}}}},
       "TrelvaneAPIResponseException 500"},
      {"no moreComing", zone_reply({{"syncToken", "t"}, {"records", json::array()}}), "missing 'moreComing'"},
      {"another zone", zone_reply({{"zoneID", {{"zoneName", "Other"}}}, {"syncToken", "t"}, {"moreComing", false},
                                   {"records", json::array()}}),
       "invalid"},
      {"a record without a name",
       zone_reply({{"syncToken", "t"}, {"moreComing", false}, {"records", {{{"recordType", "CPLAsset"}}}}}),
       "missing 'recordName'"},
      {"not JSON", {{"path", "/changes/zone"}, {"status", 200}, {"body", "{"}, {"content_type", "application/json"}},
       "invalid"},
      {"an error status with a page", {{"path", "/changes/zone"}, {"status", 404}, {"body", {{"zones", json::array()}}}},
       "invalid"},
      {"a body that breaks off three times", {{"path", "/changes/zone"}, {"kind", "break"}, {"times", 3}}, "ok"},
      {"a body that breaks off four times", {{"path", "/changes/zone"}, {"kind", "break"}, {"times", 4}},
       "HttpTransferError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signed_in.standin().clear_faults();
    signed_in.standin().add_fault(c.fault);
    std::string got;
    try {
      got = outcome([&] { (void)changes_zone(photos, token); });
    } catch (const HttpTransferError&) {
      got = "HttpTransferError";
    }
    EXPECT_EQ(got, c.expected);
  }
  // Without a token, a bad request is no refused token.
  signed_in.standin().clear_faults();
  signed_in.standin().add_fault(
      {{"path", "/changes/zone"}, {"status", 400}, {"body", {{"serverErrorCode", "BAD_REQUEST"}, {"reason", "no"}}}});
  EXPECT_EQ(outcome([&] { (void)changes_zone(photos, std::nullopt); }), "TrelvaneAPIResponseException BAD_REQUEST");
  ::unsetenv(BACKOFF_UNIT_VARIABLE);
}

TEST(ChangesStandinTest, TheChangeRequestsLookLikeTheRecordQueries) {
  SignedIn signed_in(library_with_album());
  PhotosService& photos = signed_in.photos();
  signed_in.standin().clear_requests();
  (void)changes_database(photos, std::nullopt);
  (void)changes_zone(photos, photos.checked_sync_token(), 50);
  (void)lookup_records(photos, {"M1"});
  const auto requests = signed_in.standin().requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["headers"].value("Content-type", request["headers"].value("Content-Type", "")), "text/plain");
    EXPECT_EQ(testing::query_value(request, "getCurrentSyncToken"), "True");
    EXPECT_EQ(testing::query_value(request, "remapEnums"), "True");
  }
  EXPECT_EQ(requests[0]["body"], "{}");
  const json zone = json::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(zone["zones"][0]["zoneID"], json({{"zoneName", "PrimarySync"}}));
  EXPECT_EQ(zone["zones"][0]["syncToken"], photos.checked_sync_token());
  EXPECT_EQ(zone["zones"][0]["resultsLimit"], 50);
  EXPECT_EQ(zone["zones"][0]["desiredKeys"].size(), desired_keys().size());
}

}  // namespace
}  // namespace zelnor
