// The bundled sample library, as the demo serves it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "standin/test_client.h"
#include "support/standin.h"

namespace zelnor::testing {
namespace {

using namespace standin_client;
using nlohmann::json;

// Signs in, reads one page of at most 200 records, pairs each master with its asset and follows
// every rendition they list to its bytes. The loop checks all items alike, and the lines after it
// pin what is particular to single items.
TEST(StandinSample, ServesEveryKindOfAssetWithRealBytes) {
  auto standin = StandinProcess::with_sample();
  SignedIn who = sign_in(standin, "demo@example.com", "demo-password");
  json body = {{"query",
                {{"filterBy", {filter("startRank", "INT64", 0), filter("direction", "STRING", "ASCENDING")}},
                 {"recordType", "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted"}}},
               {"resultsLimit", 200},
               {"zoneID", primary_zone()}};
  json records = json::parse(photos(standin, who, "/records/query", body).body)["records"];
  std::map<std::string, json> masters;
  std::map<std::string, json> assets;
  for (const auto& record : records) {
    if (record["recordType"] == "CPLMaster") masters[record["recordName"]] = record["fields"];
    // Assets are keyed by the master they point to, not by their own name, so one name finds both
    // halves of an item.
    if (record["recordType"] == "CPLAsset") assets[record["fields"]["masterRef"]["value"]["recordName"]] = record["fields"];
  }
  // The loop below would pass on an empty map, so this count guards against checking nothing.
  EXPECT_EQ(masters.size(), 8u);

  // Every rendition downloads with the size its record gives.
  for (const auto& [name, fields] : masters) {
    const json& asset_fields = assets[name];
    for (const json* source : {&fields, &asset_fields}) {
      for (const auto& [key, value] : source->items()) {
        // The length test comes first because size() - 3 would wrap for a shorter key.
        // resJPEGFullRes passes, resJPEGFullFileType is skipped.
        if (key.size() < 3 || key.substr(key.size() - 3) != "Res") continue;
        SCOPED_TRACE(name + " " + key);
        std::string url = value["value"]["downloadURL"];
        // The URL is absolute but request() is given a path, so the origin's length is cut from
        // the front.
        HttpReply file = standin.request("GET", url.substr(standin.origin().size()));
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.body.size(), value["value"]["size"].get<std::size_t>());
        // The type sits in a sibling field: resOriginalRes loses "Res" and becomes
        // resOriginalFileType.
        if ((*source)[key.substr(0, key.size() - 3) + "FileType"]["value"] == "public.jpeg") {
          // FF D8 is the marker that opens a JPEG.
          EXPECT_EQ(file.body.substr(0, 2), "\xFF\xD8");
        }
      }
    }
  }
  EXPECT_FALSE(masters["AQyJ3kFv0Qm9P0ZJ8noname"].contains("filenameEnc"));
  EXPECT_EQ(masters["AQyJ3kFv0Qm9P0ZJ2sea"]["filenameEnc"]["type"], "STRING");
  EXPECT_EQ(unb64(masters["AQyJ3kFv0Qm9P0ZJ1sunset"]["filenameEnc"]["value"]), "IMG_0101.JPG");
  EXPECT_EQ(masters["AQyJ3kFv0Qm9P0ZJ5live"]["resOriginalVidComplFileType"]["value"], "com.apple.quicktime-movie");
  EXPECT_EQ(masters["AQyJ3kFv0Qm9P0ZJ4video"]["itemType"]["value"], "com.apple.quicktime-movie");
  EXPECT_EQ(masters["AQyJ3kFv0Qm9P0ZJ7raw"]["resOriginalAltFileType"]["value"], "com.canon.cr2-raw-image");
  EXPECT_TRUE(assets["AQyJ3kFv0Qm9P0ZJ6edited"].contains("resJPEGFullRes"));
  // The edited JPEG belongs to the asset alone, which is why the loop reads both field sets.
  EXPECT_FALSE(masters["AQyJ3kFv0Qm9P0ZJ6edited"].contains("resJPEGFullRes"));
}

}  // namespace
}  // namespace zelnor::testing
