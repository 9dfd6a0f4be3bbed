// The photos service against a scripted local server: request shapes, paging
// and laziness, library listing. The stand-in tests cover whole libraries.

#include "client/photos.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/exceptions.h"
#include "client/http_message.h"
#include "client/http_test_support.h"
#include "client/record.h"
#include "support/log_capture.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;
using testing::FakeOwner;
using testing::LogCapture;
using testing::TestServer;

// The path in front of every request target. root() supplies only "/ckdb"; the rest is added by
// the service, so comparing whole targets checks that part too.
constexpr const char* PREFIX = "/ckdb/database/1/com.apple.photos.cloud/production/";

// One request as the server received it. The body stays raw text so that tests can compare spacing
// and key order, which parsing would lose.
struct Seen {
  std::string target;  // path and query
  std::string content_type;
  std::string body;
};

// Answers every POST with `answer(path, parsed body)` and records what came in.
class ScriptedDatabase {
 public:
  using Answer = std::function<ordered_json(const std::string& path, const ordered_json& body)>;

  // The handler keeps a pointer to this object, so the database must stay where it was built for
  // as long as the server runs.
  explicit ScriptedDatabase(Answer answer) : answer_(std::move(answer)) {
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the answer is worked out, so by the time the client has its reply the
      // request is already in seen(). The target includes the query string, while the answer
      // function gets the bare path and can test its ending.
      seen_.push_back({req.target, req.get_header_value("Content-Type"), req.body});
      res.set_content(answer_(req.path, ordered_json::parse(req.body)).dump(), "application/json");
    });
    server_.start();
  }

  [[nodiscard]] std::string root() const { return server_.url("/ckdb"); }
  [[nodiscard]] const std::vector<Seen>& seen() const { return seen_; }
  // Mostly used to drop the indexing check that building a PhotosService sends, so that seen()
  // then holds only the requests a test is about.
  void forget() { seen_.clear(); }

 private:
  Answer answer_;
  TestServer server_;
  std::vector<Seen> seen_;
};

// The reply to an indexing check, with the state at records[0].fields.state.value. "FINISHED" lets
// a library open and "RUNNING" makes it refuse.
ordered_json indexing(const std::string& state) {
  return {{"records", {{{"recordName", "_"}, {"fields", {{"state", {{"value", state}}}}}}}}};
}

// The test for "query" has to come first: the zone listing posts "{}", and reading an absent key
// from a const JSON object is not allowed.
bool is_indexing_check(const ordered_json& body) {
  return body.contains("query") && body["query"]["recordType"] == "CheckIndexingState";
}

// The order of these pairs is the order in the query string, as the text of QUERY below shows. The
// service itself appends remapEnums and getCurrentSyncToken after them.
const PhotoParams PARAMS = {{"clientBuildNumber", "2522Project44"},
                            {"clientMasteringNumber", "2522B2"},
                            {"clientId", "auth-1"},
                            {"dsid", "123"}};
constexpr const char* QUERY =
    "?clientBuildNumber=2522Project44&clientMasteringNumber=2522B2&clientId=auth-1&dsid=123"
    "&remapEnums=True&getCurrentSyncToken=True";

// A page of `count` assets starting at `start`, as masters and their asset records.
ordered_json page(int64_t start, int64_t count) {
  // Asset i lands at index 2(i - start) and its master right after it, so page(0, 2) is A0, M0,
  // A1, M1. Tests that remove or spoil single records rely on these positions. A count of 0 gives
  // an empty list, which ends a walk.
  ordered_json records = ordered_json::array();
  for (int64_t i = start; i < start + count; ++i) {
    std::string id = "M" + std::to_string(i);
    records.push_back({{"recordName", "A" + std::to_string(i)},
                       {"recordType", "CPLAsset"},
                       {"fields", {{"masterRef", {{"value", {{"recordName", id}}}}}}}});
    records.push_back({{"recordName", id}, {"recordType", "CPLMaster"}, {"fields", ordered_json::object()}});
  }
  return {{"records", records}};
}

TEST(PhotosServiceTest, SendsQueriesOfTheDatabaseShape) {
  // One answer function serves every kind of request. The indexing check is recognised by its
  // body, because it shares its path with the page and album queries; the zone list and the counts
  // are told apart by the end of the path.
  ScriptedDatabase db([](const std::string& path, const ordered_json& body) -> ordered_json {
    if (is_indexing_check(body)) return indexing("FINISHED");
    if (path.ends_with("/zones/list")) return {{"zones", ordered_json::array()}};
    if (path.ends_with("/batch")) {
      return {{"batch", {{{"records", {{{"fields", {{"itemCount", {{"value", 42}}}}}}}}}}}};
    }
    return {{"records", ordered_json::array()}};
  });
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  PhotosService photos(db.root(), session, PARAMS);

  // Building the service sends exactly one request, the indexing check for the primary zone.
  ASSERT_EQ(db.seen().size(), 1u);
  EXPECT_EQ(db.seen()[0].target, std::string(PREFIX) + "private/records/query" + QUERY);
  EXPECT_EQ(db.seen()[0].content_type, "text/plain");
  // The body is compared as raw text, so the blanks after colons and commas and the order of the
  // keys are part of what is checked.
  EXPECT_EQ(db.seen()[0].body,
            R"({"query": {"recordType": "CheckIndexingState"}, "zoneID": {"zoneName": "PrimarySync"}})");
  EXPECT_EQ(photos.get_service_endpoint("shared"),
            db.root() + "/database/1/com.apple.photos.cloud/production/shared");

  db.forget();
  // The album is copied out of the map, which is a temporary that ends with this statement.
  PhotoAlbum videos = *photos.albums().find("Videos");
  EXPECT_EQ(videos.length(), 42);
  (void)videos.photos_request();
  (void)photos.shared_libraries();
  // In order: the album query sent by albums(), the count, the page query and the zone list. The
  // smart album "Videos" itself needs no request.
  ASSERT_EQ(db.seen().size(), 4u);
  EXPECT_EQ(db.seen()[1].target, std::string(PREFIX) + "private/internal/records/query/batch" + QUERY);
  EXPECT_EQ(db.seen()[1].body,
            R"({"batch": [{"resultsLimit": 1, "query": {"filterBy": {"fieldName": "indexCountID", )"
            R"("fieldValue": {"type": "STRING_LIST", "value": ["CPLAssetInSmartAlbumByAssetDate:Video"]}, )"
            R"("comparator": "IN"}, "recordType": "HyperionIndexCountLookup"}, "zoneWide": true, )"
            R"("zoneID": {"zoneName": "PrimarySync"}}]})");

  // Parsing into an ordered_json keeps the order of the keys, so the dump below still checks it.
  // The dump is written without blanks, unlike the body that was sent.
  ordered_json query = ordered_json::parse(db.seen()[2].body);
  EXPECT_EQ(query["query"].dump(),
            R"({"filterBy":[)"
            R"({"fieldName":"startRank","fieldValue":{"type":"INT64","value":0},"comparator":"EQUALS"},)"
            R"({"fieldName":"direction","fieldValue":{"type":"STRING","value":"ASCENDING"},"comparator":"EQUALS"},)"
            R"({"fieldName":"smartAlbum","comparator":"EQUALS","fieldValue":{"type":"STRING","value":"VIDEO"}}],)"
            R"("recordType":"CPLAssetAndMasterInSmartAlbumByAssetDate"})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : query.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "resultsLimit", "desiredKeys", "zoneID"}));
  // The limit counts records, not assets. Each asset arrives as a master and an asset record, so
  // the default page of 100 assets asks for 200.
  EXPECT_EQ(query["resultsLimit"], 200);
  EXPECT_EQ(query["desiredKeys"].size(), 101u);
  EXPECT_EQ(query["desiredKeys"].front(), "resJPEGFullWidth");
  EXPECT_EQ(query["desiredKeys"].back(), "isKeyAsset");

  // The zone list has no query string.
  EXPECT_EQ(db.seen()[3].target, std::string(PREFIX) + "shared/zones/list");
  EXPECT_EQ(db.seen()[3].body, "{}");
}

// The check runs inside the constructor, so a library that is still being indexed never yields a
// PhotosService object at all.
TEST(PhotosServiceTest, UnfinishedIndexingRefusesTheLibrary) {
  ScriptedDatabase db([](const std::string&, const ordered_json&) { return indexing("RUNNING"); });
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  try {
    PhotosService photos(db.root(), session, PARAMS);
    FAIL() << "no error";
  } catch (const TrelvaneServiceNotActivatedException& error) {
    EXPECT_STREQ(error.what(), "Apple iCloud Photo Library has not finished indexing yet");
  }
}

TEST(PhotosServiceTest, WalkFetchesPagesOnlyOnDemandAndFollowsTheOffset) {
  std::vector<int64_t> ranks;
  // The ranks are noted here, on the server's side, so they show when a page was really asked for
  // and not merely when the walk moved on.
  ScriptedDatabase db([&](const std::string&, const ordered_json& body) -> ordered_json {
    if (is_indexing_check(body)) return indexing("FINISHED");
    int64_t rank = body["query"]["filterBy"][0]["fieldValue"]["value"];
    ranks.push_back(rank);
    // For ranks 0 and 2 this gives 3 assets, for rank 5 it gives min(3, 0) = 0. The outer max
    // keeps a rank beyond the end from producing a negative count.
    return page(rank, std::max<int64_t>(0, std::min<int64_t>(3, 5 - rank)));  // 5 assets
  });
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  PhotosService photos(db.root(), session, PARAMS);
  // The page size of 3 makes the walk cross a page boundary within five assets. The zone argument
  // is left out here.
  PhotoAlbum album(photos.shared_params(), session, photos.service_endpoint(), "x", "L", "O",
                   nullptr, 3);
  auto walk = album.photos();
  std::vector<std::string> ids;
  for (const auto& asset : walk) {
    ids.push_back(asset.id());
    // This is the last asset of the first page. The offset is shared between the album and its
    // running walk, so taking one off turns the next rank from 3 into 2.
    if (ids.size() == 3) {
      EXPECT_EQ(ranks, (std::vector<int64_t>{0}));  // the next page waits for the consumer
      album.increment_offset(-1);                    // as after a deletion in the cloud
    }
  }
  // The server still holds all five assets, so going back by one rank brings M2 a second time. The
  // walk does not filter out repeats; it trusts the offset.
  EXPECT_EQ(ids, (std::vector<std::string>{"M0", "M1", "M2", "M2", "M3", "M4"}));
  EXPECT_EQ(ranks, (std::vector<int64_t>{0, 2, 5}));
  // The second page starts at 2 and brings three assets, which makes 5. The empty page asked for
  // there leaves the offset alone.
  EXPECT_EQ(album.offset(), 5);

  // A second walk starts where the first ended; a copy keeps its own offset.
  PhotoAlbum copy = album;
  album.increment_offset(-1);
  // The offset was 5 and one was taken off, so this walk begins at rank 4, which is M4. The copy
  // was made before that step and still says 5.
  auto again = album.photos();
  EXPECT_EQ(again.next()->id(), "M4");
  EXPECT_EQ(copy.offset(), 5);
}

// The page query as a tree, written out whole for every page.
std::string page_query_text(int64_t rank, const ordered_json& query_filter, const std::string& list_type,
                            int64_t page_size, const ordered_json& zone_id) {
  // The order of the keys matters because the result is compared as text. Filters passed in by an
  // album keep their own order, which may put the comparator before the value.
  auto filter = [](std::string_view name, std::string_view type, ordered_json value) {
    return ordered_json{{"fieldName", name},
                        {"fieldValue", {{"type", type}, {"value", std::move(value)}}},
                        {"comparator", "EQUALS"}};
  };
  ordered_json filters = ordered_json::array();
  filters.push_back(filter("startRank", "INT64", rank));
  filters.push_back(filter("direction", "STRING", "ASCENDING"));
  // Only a list adds filters. For null or an object the query keeps just the rank and the
  // direction.
  if (query_filter.is_array()) {
    for (const auto& entry : query_filter) filters.push_back(entry);
  }
  // The limit is doubled because each asset is two records. A page size of 0 is written as a limit
  // of 0.
  const ordered_json body = {
      {"query", {{"filterBy", std::move(filters)}, {"recordType", list_type}}},
      {"resultsLimit", page_size * 2},
      {"desiredKeys", desired_keys()},
      {"zoneID", zone_or_primary(zone_id)},
  };
  return json_dumps(body);
}

// Only the rank changes between pages; every other byte of each query is that
// of the whole query written out, whatever the filters, zone and rank hold.
TEST(PhotosServiceTest, PageQueriesAreTheQueryTreeWrittenOut) {
  const ordered_json smart = ordered_json::array(
      {{{"fieldName", "smartAlbum"}, {"comparator", "EQUALS"}, {"fieldValue", {{"type", "STRING"}, {"value", "VIDEO"}}}}});
  // The texts in this filter look like numbers a rank could take, and contain a quote and a
  // non-ASCII letter. The lowest int64 is written as a subtraction because its positive
  // counterpart does not fit the literal's type.
  const ordered_json odd = ordered_json::array(
      {{{"fieldName", "parentId"}, {"comparator", "EQUALS"}, {"fieldValue", {{"type", "STRING"}, {"value", "-9223372036854775808 caf\u00e9 \"x\""}}}},
       {{"fieldName", "n"}, {"fieldValue", {{"value", -9223372036854775807LL - 1}}}}});
  const ordered_json zone = {{"zoneName", "SharedSync-1"}, {"ownerRecordName", "_o\u00fc"}};
  static const struct {
    const char* name;
    ordered_json filter;
    std::string list_type;
    int64_t page_size;
    ordered_json zone;
  } cases[] = {
      {"no filter", nullptr, "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted", 100, nullptr},
      {"smart album", smart, "CPLAssetAndMasterInSmartAlbumByAssetDate", 3, nullptr},
      {"texts like the rank, non-ASCII, other zone", odd, "CPLContainerRelationLiveByAssetDate", 1, zone},
      {"filter not a list", ordered_json::object(), "L\u00e9", 0, ordered_json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDatabase db([](const std::string&, const ordered_json& body) -> ordered_json {
      return is_indexing_check(body) ? indexing("FINISHED") : ordered_json{{"records", ordered_json::array()}};
    });
    FakeOwner owner;
    TrelvaneSession session(owner, nullptr);
    PhotosService photos(db.root(), session, PARAMS);
    // Drops the indexing check, so that seen() lines up one to one with the expected queries.
    db.forget();
    PhotoAlbum album(photos.shared_params(), session, photos.service_endpoint(), "x", c.list_type, "O", c.filter,
                     c.page_size, c.zone);
    std::vector<std::string> expected;
    // The steps add up to the offsets 0, 7, 207, -3 and 9223372036854774997. They cover a negative
    // rank and one with 19 digits, and the last stays below the int64 limit, also after the copy
    // adds 1.
    for (const int64_t step : {0LL, 7LL, 200LL, -210LL, 9223372036854775000LL}) {
      album.increment_offset(step);
      expected.push_back(page_query_text(album.offset(), c.filter, c.list_type, c.page_size, c.zone));
      (void)album.photos_request();
    }
    // The copy must write its own rank, 9223372036854774998, into a query that otherwise equals
    // the one of the album it came from.
    PhotoAlbum copy = album;  // a copy asks with its own offset
    copy.increment_offset(1);
    expected.push_back(page_query_text(copy.offset(), c.filter, c.list_type, c.page_size, c.zone));
    (void)copy.photos_request();
    std::vector<std::string> sent;
    for (const auto& seen : db.seen()) sent.push_back(seen.body);
    // Comparing the whole lists also checks the number and the order of the requests: five from
    // the album and one from the copy.
    EXPECT_EQ(sent, expected);
  }
}

// The walk advances by masters. A page that has asset records but no master offers nothing to
// pair, and counts as the end just like an empty one.
TEST(PhotosServiceTest, PagesWithoutMastersEndTheWalk) {
  // Captured by reference, so it can be filled in after the service has been built and its
  // indexing check answered.
  ordered_json reply;
  ScriptedDatabase db([&](const std::string&, const ordered_json& body) -> ordered_json {
    return is_indexing_check(body) ? indexing("FINISHED") : reply;
  });
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  PhotosService photos(db.root(), session, PARAMS);

  reply = page(0, 2);
  // The page is A0, M0, A1, M1. Removing index 1 leaves A0, A1, M1, so M1 is then at index 2.
  reply["records"].erase(1);
  reply["records"].erase(2);  // asset records only
  EXPECT_EQ(photos.all().photos().next(), std::nullopt);
}

// A record that cannot be read or paired costs its asset only: the walk logs
// it and goes on, and the skipped master still counts for the offset.
TEST(PhotosServiceTest, UnreadableRecordsCostTheirAssetOnly) {
  static const struct {
    const char* name;
    // The pair of M1 is at records 2 and 3: A1 first, then its master. A null value in a case
    // stands for replacing A1 altogether instead of writing null into it.
    const char* pointer;  // into the page's records; the second pair is spoiled
    ordered_json value;
    // The messages in the order they are logged. A spoiled reference gives two: one for the asset
    // record that names no master, then one for the master left without a partner.
    std::vector<std::string> errors;
  } cases[] = {
      {"asset record missing", "/records/2", nullptr,
       {"Skipping master record M1: its asset record is missing from the listing"}},
      {"master name a number", "/records/3/recordName", 17,
       {"Skipping master record 17: its asset record is missing from the listing"}},
      {"master reference a number", "/records/2/fields/masterRef/value/recordName", 5,
       {"Skipping asset record A1: it names no master record",
        "Skipping master record M1: its asset record is missing from the listing"}},
      {"master reference text", "/records/2/fields/masterRef", "M1",
       {"Skipping asset record A1: it names no master record",
        "Skipping master record M1: its asset record is missing from the listing"}},
      {"record type a number", "/records/2/recordType", 1,
       {"Skipping master record M1: its asset record is missing from the listing"}},
      {"record a list", "/records/2", ordered_json::array(),
       {"Skipping master record M1: its asset record is missing from the listing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> starts;
    ScriptedDatabase db([&](const std::string&, const ordered_json& body) -> ordered_json {
      if (is_indexing_check(body)) return indexing("FINISHED");
      const int64_t start = body["query"]["filterBy"][0]["fieldValue"]["value"];
      starts.push_back(start);
      // Any later page is empty, so the walk ends after its second request, whatever rank that
      // has.
      if (start != 0) return page(start, 0);
      ordered_json reply = page(0, 3);
      // Puts a record of another type in the place of A1. The list keeps its length, and only the
      // partner of M1 is gone.
      if (c.value.is_null()) {
        reply["records"].erase(2);
        reply["records"].insert(reply["records"].begin() + 2, ordered_json{{"recordType", "Other"}});
      } else {
        // The pointer leads to a value that exists in the page, so this overwrites it and leaves
        // the records around it as they were.
        reply[ordered_json::json_pointer(c.pointer)] = c.value;
      }
      return reply;
    });
    FakeOwner owner;
    TrelvaneSession session(owner, nullptr);
    PhotosService photos(db.root(), session, PARAMS);
    LogCapture capture;
    auto album = photos.all();
    auto walk = album.photos();
    std::vector<std::string> ids;
    while (auto photo = walk.next()) ids.push_back(photo->id());
    EXPECT_EQ(ids, (std::vector<std::string>{"M0", "M2"}));
    // The second request asks at 3 although only two assets came out. Counting only those two
    // would ask at 2 and deliver M2 twice.
    EXPECT_EQ(starts, (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(capture.messages(LogSeverity::ERROR), c.errors);
  }
}

TEST(PhotosServiceTest, ListsLibrariesAndLogsTheFailureThatEndsTheListing) {
  // Counts the zone lists sent, which is how the test tells a kept result from a new listing.
  int listings = 0;
  std::string failing = "First";  // the zone whose indexing is not finished
  ScriptedDatabase db([&](const std::string& path, const ordered_json& body) -> ordered_json {
    if (path.ends_with("/zones/list")) {
      ++listings;
      return {{"zones",
               {{{"zoneID", {{"zoneName", "Gone"}}}, {"deleted", true}},
                {{"zoneID", {{"zoneName", "First"}, {"ownerRecordName", "_o"}}}},
                {{"zoneID", {{"zoneName", "Second"}}}},
                {{"zoneID", {{"zoneName", "Third"}}}}}}};
    }
    // The name is looked up only for indexing checks, which carry a zone. The check for
    // PrimarySync in the constructor never matches, so the service itself can always be built.
    bool fails = is_indexing_check(body) && body["zoneID"]["zoneName"] == failing;
    return indexing(fails ? "RUNNING" : "FINISHED");
  });
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  PhotosService photos(db.root(), session, PARAMS);
  LogCapture log;

  // "Gone" is deleted and passed over, then "First" fails and ends the listing with nothing found.
  // An empty result is not remembered.
  EXPECT_TRUE(photos.private_libraries().empty());  // not kept: the next use lists again
  failing = "Second";
  std::vector<std::string> names;
  for (const auto& [name, library] : photos.private_libraries()) names.push_back(name);
  // This listing accepts "First" and stops at "Second", so "Third" is not reached even though its
  // index is finished.
  EXPECT_EQ(names, (std::vector<std::string>{"First"}));
  // The zone is kept as the server sent it, including the owner's record name, which later queries
  // for this library need.
  EXPECT_EQ(photos.private_libraries().find("First")->zone_id().dump(),
            R"({"zoneName":"First","ownerRecordName":"_o"})");
  failing.clear();
  // No zone fails any more, so a new listing would find three libraries. Getting one shows that
  // the partial result is reused, and the count of listings stays at 2.
  EXPECT_EQ(photos.private_libraries().size(), 1u);  // kept
  EXPECT_EQ(listings, 2);

  LogCapture::Line line{"trelvane.services.photos", LogSeverity::ERROR,
                        "library exception: Apple iCloud Photo Library has not finished indexing yet"};
  // One line for each listing that broke off, first at "First" and then at "Second". The kept
  // result adds none.
  EXPECT_EQ(log.lines(), (std::vector<LogCapture::Line>{line, line}));
}

TEST(PhotosServiceTest, DownloadsFromAByteOffsetAsAStream) {
  TestServer server;
  std::vector<std::string> ranges;
  // The handler always supplies the whole 1000 bytes; the server library cuts them to the range
  // asked for.
  server.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    ranges.push_back(req.get_header_value("Range"));
    res.set_content(std::string(1000, 'x'), "application/octet-stream");
  });
  server.start();
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  PhotoAsset asset({{"recordName", "M"}}, {{"recordName", "A"}});
  Response first = download_asset(session, server.url("/file"));
  Response second = asset.download(session, server.url("/file"), 512);
  EXPECT_TRUE(second.is_streaming());
  // The server honours the range: the body read in pieces is the rest after 512.
  char buffer[300];
  // The reads add up to 1000 - 512 = 488 bytes, more than the buffer of 300 holds, so at least two
  // are needed. A read of 0 marks the end of the body.
  size_t total = 0;
  while (size_t n = second.read(buffer, sizeof buffer)) total += n;
  EXPECT_EQ(total, 488u);
  EXPECT_EQ(first.content().size(), 1000u);
  // A download without an offset still sends a range, one that starts at byte 0.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-", "bytes=512-"}));
}

}  // namespace
}  // namespace zelnor
