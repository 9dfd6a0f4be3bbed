/*
 * Checks how PhotoAsset turns a pair of JSON records, a master and an asset, into an item type,
 * file names, versions, dates and sizes. The small builders below assemble records holding just
 * the fields a test needs. asset_of wraps them into a PhotoAsset, whose accessors are then
 * compared with exact values or exact error texts. Most tests walk a table of cases, and bad input
 * must surface from the accessor as one of the client's own error types. The raw policy is tested
 * apart from the records, on version maps built by hand.
 */
#include "client/asset.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/encoding.h"
#include "client/record.h"
#include "support/time_zone.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// The checksum is derived from the URL, so a test can tell by either one which rendition a version
// was read from.
ordered_json res(int64_t size, const std::string& url) {
  return {{"value", {{"size", size}, {"downloadURL", url}, {"fileChecksum", "sum-" + url}}}};
}

ordered_json file_type(const std::string& uti) { return {{"value", uti}}; }

// Field maps go in bare and come out wrapped in records named "M1" and "A1". The asset fields
// default to an empty object rather than null, so lookups in them find a map without the key.
PhotoAsset asset_of(ordered_json master_fields, ordered_json asset_fields = ordered_json::object()) {
  return PhotoAsset({{"recordName", "M1"}, {"recordType", "CPLMaster"}, {"fields", master_fields}},
                    {{"recordName", "A1"}, {"recordType", "CPLAsset"}, {"fields", asset_fields}});
}

// Type STRING means the name is stored as plain text, so no base64 step is involved.
ordered_json named(const std::string& name, const std::string& item_type) {
  ordered_json fields = {{"filenameEnc", {{"value", name}, {"type", "STRING"}}}};
  if (!item_type.empty()) fields["itemType"] = {{"value", item_type}};
  return fields;
}

// A listed item type settles both answers. For an unlisted one the extension is "unknown" and the
// file name decides the kind: SHOT.PNG is an image although its type is "public.mpeg-4", while
// clip.mp4 with the same type is a movie. With no item type there is no result, even for a name
// ending in JPG.
TEST(AssetTest, ItemTypeAndExtension) {
  static const struct {
    const char* name;
    const char* item_type;  // "" leaves the field out
    std::optional<AssetItemType> expected_type;
    const char* expected_extension;
  } cases[] = {
      {"IMG_1.HEIC", "public.heic", AssetItemType::IMAGE, "HEIC"},
      {"IMG_1.NRW", "com.nikon.nrw-raw-image", AssetItemType::IMAGE, "NRF"},
      {"IMG_1.MOV", "com.apple.quicktime-movie", AssetItemType::MOVIE, "MOV"},
      {"clip.mp4", "public.mpeg-4", AssetItemType::MOVIE, "unknown"},
      {"SHOT.PNG", "public.mpeg-4", AssetItemType::IMAGE, "unknown"},
      {"a.jpeg", "com.example.x", AssetItemType::IMAGE, "unknown"},
      {"IMG_1.JPG", "", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    PhotoAsset asset = asset_of(named(c.name, c.item_type));
    EXPECT_EQ(asset.item_type(), c.expected_type) << c.name;
    EXPECT_EQ(asset.item_type_extension(), c.expected_extension) << c.name;
  }
  // An itemType field that is there but has no value inside gives the same result as a missing
  // field.
  EXPECT_EQ(asset_of({{"itemType", ordered_json::object()}}).item_type(), std::nullopt);
}

TEST(AssetTest, DecodesFileNames) {
  EXPECT_EQ(asset_of({{"filenameEnc", {{"value", "IMG_1.JPG"}, {"type", "STRING"}}}})
                .calculate_filename(),
            "IMG_1.JPG");
  EXPECT_EQ(asset_of({{"filenameEnc",
                       {{"value", base64_encode("Café.HEIC")}, {"type", "ENCRYPTED_BYTES"}}}})
                .calculate_filename(),
            "Café.HEIC");
  EXPECT_EQ(asset_of(ordered_json::object()).calculate_filename(), std::nullopt);

  // The messages quote the whole field in insertion order, which ordered_json keeps; a sorting
  // JSON type would print "type" before "value". A bad or absent type is reported as "filenameEnc
  // type", other failures as "filenameEnc". The bytes FF FE encode to the valid base64 "//4=", so
  // that case fails only because they are not UTF-8 text.
  static const struct {
    ordered_json field;
    const char* message;
  } errors[] = {
      {{{"value", "x"}, {"type", "BYTES"}},
       R"(Invalid Input (Parsing filenameEnc type): {"value":"x","type":"BYTES"})"},
      {{{"value", "x"}},  //
       R"(Invalid Input (Parsing filenameEnc type): {"value":"x"})"},
      {{{"value", "no base64!"}, {"type", "ENCRYPTED_BYTES"}},
       R"(Invalid Input (Parsing filenameEnc): {"value":"no base64!","type":"ENCRYPTED_BYTES"})"},
      {{{"value", base64_encode("\xff\xfe")}, {"type", "ENCRYPTED_BYTES"}},
       R"(Invalid Input (Parsing filenameEnc): {"value":"//4=","type":"ENCRYPTED_BYTES"})"},
      {{{"type", "STRING"}},  //
       R"(Invalid Input (Parsing filenameEnc): {"type":"STRING"})"},
  };
  for (const auto& e : errors) {
    // Built outside the try block, so the constructor has to accept the bad field and the error
    // must come from filename().
    PhotoAsset asset = asset_of({{"filenameEnc", e.field}});
    try {
      (void)asset.filename();
      ADD_FAILURE() << "no error for " << e.message;
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), e.message);
    }
  }
}

TEST(AssetTest, ReadsVersionsFromTheRightRecordAndTable) {
  ordered_json master = named("IMG_1.HEIC", "public.heic");
  // resJPEGFull is filled in both records with different sizes, 11 in the master and 20 in the
  // asset record, to show which one is read.
  master["resOriginalRes"] = res(10, "master-orig");
  master["resOriginalFileType"] = file_type("public.heic");
  master["resJPEGFullRes"] = res(11, "master-full");
  master["resJPEGFullFileType"] = file_type("public.heic");
  master["resOriginalVidComplRes"] = res(12, "video");
  master["resOriginalVidComplFileType"] = file_type("com.apple.quicktime-movie");
  ordered_json asset_fields = {{"resJPEGFullRes", res(20, "asset-full")},
                               {"resJPEGFullFileType", file_type("public.jpeg")},
                               {"resJPEGThumbRes", res(21, "thumb")},
                               {"resJPEGThumbFileType", file_type("public.jpeg")}};
  PhotoAsset photo = asset_of(master, asset_fields);
  std::vector<VersionSize> order;
  for (const auto& [size, version] : photo.versions()) order.push_back(size);
  // The order is not that of the JSON fields: the asset record lists the full rendition before the
  // thumb, yet THUMB comes ahead of ADJUSTED.
  EXPECT_EQ(order, (std::vector<VersionSize>{AssetVersionSize::ORIGINAL, AssetVersionSize::THUMB,
                                             AssetVersionSize::ADJUSTED,
                                             LivePhotoVersionSize::ORIGINAL}));
  EXPECT_EQ(*photo.versions().find(AssetVersionSize::ADJUSTED),
            (AssetVersion{20, "asset-full", "public.jpeg", "sum-asset-full"}));
  // Checksums need a check of their own, because comparing two AssetVersion values ignores them.
  EXPECT_EQ(photo.versions().find(LivePhotoVersionSize::ORIGINAL)->checksum, "sum-video");

  // A movie reads only the video table, and its sizes are asset sizes.
  ordered_json movie = named("IMG_2.MOV", "com.apple.quicktime-movie");
  // Six renditions go in and three versions come out: the resJPEG ones and resOriginalVidCompl
  // belong to photos and are skipped for a movie.
  for (const char* prefix : {"resOriginal", "resVidMed", "resVidSmall", "resJPEGFull",
                             "resOriginalVidCompl", "resJPEGThumb"}) {
    movie[std::string(prefix) + "Res"] = res(1, prefix);
    movie[std::string(prefix) + "FileType"] = file_type("com.apple.quicktime-movie");
  }
  order.clear();
  PhotoAsset movie_asset = asset_of(movie);
  for (const auto& [size, version] : movie_asset.versions()) order.push_back(size);
  EXPECT_EQ(order, (std::vector<VersionSize>{AssetVersionSize::ORIGINAL, AssetVersionSize::MEDIUM,
                                             AssetVersionSize::THUMB}));

  // Without an item type the photo table applies.
  ordered_json untyped = {{"resJPEGMedRes", res(3, "med")},
                          {"resJPEGMedFileType", file_type("public.jpeg")}};
  EXPECT_TRUE(asset_of(untyped).versions().contains(AssetVersionSize::MEDIUM));
}

// An absent rendition is simply left out of the versions, but one whose field is present must be
// complete. An empty map, 0 or false in place of the rendition is reported against the Res field,
// and a missing file type against the FileType field.
TEST(AssetTest, RenditionWithoutItsPartsIsAnError) {
  static const struct {
    ordered_json fields;
    const char* message;
  } cases[] = {
      {{{"resJPEGMedRes", {{"value", ordered_json::object()}}},
        {"resJPEGMedFileType", file_type("public.jpeg")}},
       "Expected resJPEGMedRes, but missing it"},
      // A flag-like value is no rendition either, whatever its spelling.
      {{{"resJPEGMedRes", {{"value", 0}}}, {"resJPEGMedFileType", file_type("public.jpeg")}},
       "Expected resJPEGMedRes, but missing it"},
      {{{"resJPEGMedRes", {{"value", false}}}, {"resJPEGMedFileType", file_type("public.jpeg")}},
       "Expected resJPEGMedRes, but missing it"},
      {{{"resJPEGMedRes", res(1, "u")}}, "Expected resJPEGMedFileType, but missing it"},
      {{{"resJPEGMedRes", res(1, "u")}, {"resJPEGMedFileType", file_type("")}},
       "Expected resJPEGMedFileType, but missing it"},
  };
  for (const auto& c : cases) {
    try {
      (void)asset_of(c.fields).versions();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(AssetTest, RawPolicySwapsOnlyRawPairs) {
  using R = RawTreatmentPolicy;
  // AS_ORIGINAL swaps when the alternative is raw, AS_ALTERNATIVE when the original is raw and an
  // alternative exists, and AS_IS leaves the pair alone. A JPEG with a CR2 alternative under
  // AS_ORIGINAL therefore ends with the version of size 2 as its original. "public.RAW" does not
  // count as raw.
  static const struct {
    const char* original;
    const char* alternative;  // "" for none
    R policy;
    bool swapped;
  } cases[] = {
      {"public.jpeg", "com.canon.cr2-raw-image", R::AS_ORIGINAL, true},
      {"public.jpeg", "com.canon.cr2-raw-image", R::AS_ALTERNATIVE, false},
      {"public.jpeg", "com.canon.cr2-raw-image", R::AS_IS, false},
      {"com.sony.arw-raw-image", "public.jpeg", R::AS_ALTERNATIVE, true},
      {"com.sony.arw-raw-image", "public.jpeg", R::AS_ORIGINAL, false},
      {"com.sony.arw-raw-image", "", R::AS_ALTERNATIVE, false},
      {"public.jpeg", "public.RAW", R::AS_ORIGINAL, false},
  };
  for (const auto& c : cases) {
    // Equality ignores checksums, so the two versions also differ in size and URL to be told
    // apart.
    AssetVersion original{1, "o", c.original, "x"};
    AssetVersion alternative{2, "a", c.alternative, "y"};
    VersionMap versions{{AssetVersionSize::ORIGINAL, original}};
    if (*c.alternative) versions.insert_or_assign(AssetVersionSize::ALTERNATIVE, alternative);
    // The copy shows that apply_raw_policy returns a new map and leaves its argument as it was.
    VersionMap before = versions;
    VersionMap result = apply_raw_policy(versions, c.policy);
    EXPECT_EQ(versions, before);
    EXPECT_EQ(*result.find(AssetVersionSize::ORIGINAL), c.swapped ? alternative : original)
        << c.original << " " << c.alternative;
  }
}

TEST(AssetTest, VersionsCompareWithoutChecksum) {
  EXPECT_EQ((AssetVersion{1, "u", "t", "a"}), (AssetVersion{1, "u", "t", "b"}));
  EXPECT_NE((AssetVersion{1, "u", "t", "a"}), (AssetVersion{2, "u", "t", "a"}));
}

TEST(AssetTest, Dates) {
  // Dates are milliseconds since the epoch, given as a real number or an integer: 1700000000123 is
  // 22:13:20 plus 123 ms. A whole second is printed without a fraction.
  PhotoAsset dated = asset_of(ordered_json::object(),
                              {{"assetDate", {{"value", 1700000000123.0}}},
                               {"addedDate", {{"value", 1700000001000}}}});
  EXPECT_EQ(datetime_text(dated.asset_date()), "2023-11-14 22:13:20.123000+00:00");
  EXPECT_EQ(datetime_text(dated.added_date()), "2023-11-14 22:13:21+00:00");
  EXPECT_EQ(dated.created(), to_local(dated.asset_date()));
  EXPECT_EQ(dated.created().instant, dated.asset_date().instant);

  // Without a usable date the asset dates from the epoch moment itself, also
  // west of Greenwich, where that is the evening of 1969-12-31.
  testing::ScopedTimeZone zone("EST5");
  // The three unusable dates are a missing field, a text, and a number too large for any date.
  for (const ordered_json& bad :
       {ordered_json::object(), ordered_json{{"assetDate", {{"value", "soon"}}}},
        ordered_json{{"assetDate", {{"value", 1e300}}}}}) {
    PhotoAsset undated = asset_of(ordered_json::object(), bad);
    // asset_date() falls back to a local wall-clock time without a zone, and created() then
    // attaches the zone. Midnight of 1970-01-01 here would be read as local time and give 18000
    // seconds instead of 0.
    EXPECT_EQ(undated.asset_date(), naive_datetime(1969, 12, 31, 19)) << bad.dump();
    EXPECT_EQ(datetime_text(undated.created()), "1969-12-31 19:00:00-05:00");
    EXPECT_EQ(to_unix_seconds(undated.created()), 0.0);
  }
  // Unlike the asset date, the added date has no fallback, and the error carries the name of the
  // absent key.
  try {
    (void)asset_of(ordered_json::object()).added_date();
    FAIL();
  } catch (const MissingKeyError& error) {
    EXPECT_EQ(error.key(), "addedDate");
  }
}

// A value of the wrong JSON type is an error of that record, in the family the
// per-asset handling catches, never a JSON library error that ends the run.
TEST(AssetTest, WrongTypedValuesAreInvalidInput) {
  ordered_json good = named("IMG_1.JPG", "public.jpeg");
  good["resOriginalFileType"] = file_type("public.jpeg");
  good["resOriginalWidth"] = {{"value", 10}};
  good["resOriginalHeight"] = {{"value", 20}};
  static const struct {
    const char* name;
    const char* pointer;  // JSON pointer into the master's fields
    ordered_json value;
    const char* message;
  } cases[] = {
      {"number for a URL", "/resOriginalRes/value/downloadURL", 5, "Invalid Input (downloadURL): 5"},
      {"list for a checksum", "/resOriginalRes/value/fileChecksum", ordered_json::array({1}),
       "Invalid Input (fileChecksum): [1]"},
      {"text for a size", "/resOriginalRes/value/size", "big", R"(Invalid Input (size): "big")"},
      {"text for a width", "/resOriginalWidth/value", "wide", R"(Invalid Input (value): "wide")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json fields = good;
    fields["resOriginalRes"] = res(4, "https://p.example/1");
    // Each case starts from intact fields and spoils one value, so the message can only stem from
    // that value.
    fields[ordered_json::json_pointer(c.pointer)] = c.value;
    PhotoAsset photo = asset_of(fields);
    // The first accessor to meet the bad value throws, and the later ones are not reached. A text
    // as width passes versions() and size() and fails in dimensions(), where the message names the
    // inner key "value" and not resOriginalWidth. An exception from the JSON library would not
    // match the catch below and would fail the test.
    try {
      (void)photo.versions();
      (void)photo.size();
      (void)photo.dimensions();
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  PhotoAsset unnamed({{"recordName", 7}, {"fields", good}}, ordered_json::object());
  EXPECT_THROW((void)unnamed.id(), InvalidValueError);
  // Text where a map is expected reads as a missing key, the record error of today.
  ordered_json fields = good;
  // The text is not treated as an absent rendition, as 0 or false would be, so the failure comes
  // from looking up a key inside it.
  fields["resOriginalRes"] = {{"value", "not a map"}};
  EXPECT_THROW((void)asset_of(fields).versions(), MissingKeyError);
}

TEST(AssetTest, SizeDimensionsAndRecords) {
  // No file type is given: size() and dimensions() do without it, whereas versions() would report
  // it as missing.
  PhotoAsset photo = asset_of({{"resOriginalRes", res(4096, "u")},
                               {"resOriginalWidth", {{"value", 4032}}},
                               {"resOriginalHeight", {{"value", 3024}}}});
  EXPECT_EQ(photo.id(), "M1");
  EXPECT_EQ(photo.size(), 4096);
  EXPECT_EQ(photo.dimensions(), (std::pair<int64_t, int64_t>{4032, 3024}));
  EXPECT_EQ(photo.asset_record()["recordName"], "A1");
  EXPECT_THROW((void)asset_of(ordered_json::object()).size(), MissingKeyError);
}

TEST(AssetTest, SizesAndDimensionsOutsideTheIntegerRangeAreInvalid) {
  struct Case {
    const char* name;
    ordered_json value;
    std::optional<int64_t> expected;  // nothing: InvalidValueError
  };
  // Real numbers are cut towards zero. INT64_MAX must not pass through a double, which would round
  // it up to 2^63. That value, 9223372036854775808.0, is the first real number out of range, so a
  // bound written as "not greater than INT64_MAX converted to double" would wrongly admit it.
  // UINT64_MAX, simply converted to a signed integer, would turn into -1.
  const Case cases[] = {
      {"real number, truncated", 2.9, 2},
      {"negative real number, truncated", -2.9, -2},
      {"largest 64-bit integer", INT64_MAX, INT64_MAX},
      {"real number far beyond the range", 1e308, std::nullopt},
      {"negative real number far beyond the range", -1e308, std::nullopt},
      {"real number just beyond the range", 9223372036854775808.0, std::nullopt},
      {"unsigned number beyond the range", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json original = res(1, "u");
    original["value"]["size"] = c.value;
    // The same value serves as size and as width, while the height stays valid, so all three
    // accessors are tried with it.
    PhotoAsset photo = asset_of({{"resOriginalRes", original},
                                 {"resOriginalFileType", {{"value", "public.jpeg"}}},
                                 {"resOriginalWidth", {{"value", c.value}}},
                                 {"resOriginalHeight", {{"value", 1}}}});
    if (c.expected) {
      EXPECT_EQ(photo.size(), *c.expected);
      EXPECT_EQ(photo.dimensions().first, *c.expected);
      // The pointer is used after this statement, so versions() has to hand out a map that lives
      // on with the asset, not a temporary.
      const AssetVersion* version = photo.versions().find(VersionSize{AssetVersionSize::ORIGINAL});
      ASSERT_NE(version, nullptr);
      EXPECT_EQ(version->size, *c.expected);
    } else {
      EXPECT_THROW((void)photo.size(), InvalidValueError);
      EXPECT_THROW((void)photo.dimensions(), InvalidValueError);
      EXPECT_THROW((void)photo.versions(), InvalidValueError);
    }
  }
}

}  // namespace
}  // namespace zelnor
