/*
 * Checks how a photo's file name is put together, from the name or id in its record to the path it
 * is saved under. The tests go from the small steps (splitting, cleaning, fallback names) to whole
 * base names, then to the names of versions and live photo videos, and last to requested sizes
 * that would end up sharing one name. make_asset builds the input in memory as a pair of JSON
 * records. choose then runs the steps in the order they depend on each other: read the versions,
 * settle the overrides, and name each chosen size.
 */
#include "client/naming.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/record.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// An asset whose master record holds the given id, file name and item type
// (null leaves the field out) and whose versions are `renditions`:
// prefix -> file type.
PhotoAsset make_asset(const std::string& id, const std::optional<std::string>& name,
                      const std::optional<std::string>& item_type = "public.jpeg",
                      const std::vector<std::pair<std::string, std::string>>& renditions = {}) {
  // A field left out and a field holding an empty string are different inputs: std::nullopt gives
  // the first, "" the second. The base name tests need both.
  ordered_json fields = ordered_json::object();
  if (name) fields["filenameEnc"] = {{"value", *name}, {"type", "STRING"}};
  if (item_type) fields["itemType"] = {{"value", *item_type}};
  // Sizes run 100, 101 and so on in list order. The checksum is "c" throughout, so size and URL
  // are what tell two renditions of one type apart.
  int n = 0;
  for (const auto& [prefix, type] : renditions) {
    // One rendition becomes two sibling fields under a shared prefix: "resOriginal" gives
    // "resOriginalRes" with size, URL and checksum, and "resOriginalFileType" with the type. The
    // prefix therefore has to be passed without either ending.
    fields[prefix + "Res"] = {
        {"value", {{"size", 100 + n}, {"downloadURL", "https://x/" + prefix}, {"fileChecksum", "c"}}}};
    fields[prefix + "FileType"] = {{"value", type}};
    ++n;
  }
  // Name, item type and renditions all sit in the master record. The asset record still carries a
  // "fields" object, though an empty one.
  return PhotoAsset({{"recordName", id}, {"recordType", "CPLMaster"}, {"fields", fields}},
                    {{"recordName", "a-" + id}, {"recordType", "CPLAsset"},
                     {"fields", ordered_json::object()}});
}

// The extension starts at the last dot, with two exceptions. Leading dots belong to the stem, so
// ".JPG" and "..heic" have no extension, and a dot before a slash belongs to a folder, so
// "dir.x/file" has none either. A trailing dot is an extension of its own.
TEST(NamingTest, SplitsStemAndExtension) {
  static const struct {
    const char* name;
    const char* stem;
    const char* extension;
  } cases[] = {
      {"IMG_0001.HEIC", "IMG_0001", ".HEIC"}, {"a.b.c", "a.b", ".c"},
      {"name.", "name", "."},                 {".JPG", ".JPG", ""},
      {"..heic", "..heic", ""},               {"dir.x/file", "dir.x/file", ""},
      {"", "", ""},                           {"plain", "plain", ""},
  };
  for (const auto& c : cases) {
    auto [stem, extension] = split_extension(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
    // The suffix goes between stem and extension: "a.b.c" becomes "a.b-x.c", while ".JPG", being
    // all stem, becomes ".JPG-x".
    EXPECT_EQ(add_suffix_to_filename("-x", c.name), std::string(c.stem) + "-x" + c.extension);
  }
}

TEST(NamingTest, CleanersReplaceReservedAndDropNonAscii) {
  EXPECT_EQ(clean_filename("a:b/c.JPG"), "a_b_c.JPG");
  // The explicit length of 12 keeps the NUL inside the string; without it the text would end
  // there. Nine reserved characters and the NUL give ten underscores, and ".x" stays.
  EXPECT_EQ(clean_filename(std::string("<>:\"/\\|?*\0.x", 12)), "__________.x");
  EXPECT_EQ(clean_filename("Café (1).jpg"), "Café (1).jpg");
  EXPECT_EQ(remove_unicode_chars("Café.jpg"), "Caf.jpg");
  // Only characters outside ASCII are dropped. The tab and the \x01 are ASCII control characters
  // and stay.
  EXPECT_EQ(remove_unicode_chars("\t\x01日本.JPG"), "\t\x01.JPG");
  EXPECT_EQ(build_filename_cleaner(true)("Café"), "Café");
  EXPECT_EQ(build_filename_cleaner(false)("Café"), "Caf");
  // Both cleaning steps apply: the two accented letters vanish and the colon between them turns
  // into an underscore.
  EXPECT_EQ(apply_filename_cleaner(build_filename_cleaner(false))("é:é"), "_");
}

// A fingerprint name is the first twelve characters of the id, with those other than ASCII letters
// and digits turned into underscores, then a dot and the extension. "Ab+Cd/EfGhIjKlMn" is cut
// after "Ij". An id shorter than twelve is used whole.
TEST(NamingTest, FallbackNames) {
  EXPECT_EQ(generate_fingerprint_filename("Ab+Cd/EfGhIjKlMn", "HEIC"), "Ab_Cd_EfGhIj.HEIC");
  EXPECT_EQ(generate_fingerprint_filename("x-1", "unknown"), "x_1.unknown");
  // Characters, not bytes: "\u00e9t\u00e9-\u20ac12345678".
  EXPECT_EQ(generate_fingerprint_filename("\xC3\xA9t\xC3\xA9-\xE2\x82\xAC" "12345678", "JPG"), "_t___1234567.JPG");
  auto with_fallback = filename_with_fallback("Ab+Cd/EfGhIjKlMn", "JPG");
  EXPECT_EQ(with_fallback(std::nullopt), "Ab_Cd_EfGhIj.JPG");
  // An empty name counts as a name here and passes through. Replacing it is left to the filename
  // builder, as the empty-name row of the next test shows.
  EXPECT_EQ(with_fallback(std::string()), "");
  EXPECT_EQ(with_fallback(std::string("a.JPG")), "a.JPG");
}

// Cleaning comes before the id is inserted: "dir.x/file" first becomes "dir.x_file", whose
// extension is ".x_file", so the id lands after "dir". A name that is empty, "." or ".." once
// cleaned gives way to the fingerprint name, with an extension taken from the item type, or
// "unknown" if that is missing or not recognised. Under NAME_ID7 the id part is added to that
// fallback too.
TEST(NamingTest, BaseNamesUnderPolicies) {
  using P = FileMatchPolicy;
  static const struct {
    const char* id;
    std::optional<std::string> name;
    std::optional<std::string> item_type;
    P policy;
    bool keep_unicode;
    const char* expected;
  } cases[] = {
      {"id1", "a:b/c.JPG", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, true, "a_b_c.JPG"},
      {"id1", "Café.jpg", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, false, "Caf.jpg"},
      {"id1", "Café.jpg", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, true, "Café.jpg"},
      {"id1", "日本.JPG", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, false, ".JPG"},
      {"AaBbCc", "IMG_0001.JPG", "public.jpeg", P::NAME_ID7, true, "IMG_0001_QWFCYkN.JPG"},
      {"Ab+Cd/EfGhIjKlMn", std::nullopt, "public.heic", P::NAME_SIZE_DEDUP_WITH_SUFFIX, true,
       "Ab_Cd_EfGhIj.HEIC"},
      {"Ab+Cd/EfGhIjKlMn", std::nullopt, "com.example.new", P::NAME_SIZE_DEDUP_WITH_SUFFIX, true,
       "Ab_Cd_EfGhIj.unknown"},
      {"Ab+Cd/EfGhIjKlMn", std::nullopt, std::nullopt, P::NAME_SIZE_DEDUP_WITH_SUFFIX, true,
       "Ab_Cd_EfGhIj.unknown"},
      // Names that would point at the date folder itself, or above it.
      {"id/2", "..", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, true, "id_2.JPG"},
      {"id/2", ".", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, true, "id_2.JPG"},
      {"id/2", "", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, true, "id_2.JPG"},
      {"id/2", "日本", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, false, "id_2.JPG"},
      {"AaBbCc", "..", "public.jpeg", P::NAME_ID7, true, "AaBbCc_QWFCYkN.JPG"},
      {"id", "../../x", "public.jpeg", P::NAME_SIZE_DEDUP_WITH_SUFFIX, true, ".._.._x"},
      // "ab?" encodes as "YWI/": the slash must not open a subfolder.
      {"ab?", "IMG.JPG", "public.jpeg", P::NAME_ID7, true, "IMG_YWI_.JPG"},
      // The id's first seven base64 characters, padding and all, before the extension.
      {"a", "IMG.JPG", "public.jpeg", P::NAME_ID7, true, "IMG_YQ==.JPG"},
      {"ab", "a.b.c", "public.jpeg", P::NAME_ID7, true, "a.b_YWI=.c"},
      {"abcde", "plain", "public.jpeg", P::NAME_ID7, true, "plain_YWJjZGU"},
      {"abcdef", ".JPG", "public.jpeg", P::NAME_ID7, true, ".JPG_YWJjZGV"},
      {"abcdefg", "dir.x/file", "public.jpeg", P::NAME_ID7, true, "dir_YWJjZGV.x_file"},
      {"ab?ab?xyz", "IMG.JPG", "public.jpeg", P::NAME_ID7, true, "IMG_YWI_YWI.JPG"},
      {"AaBbCcDdEeFf", "Café.jpg", "public.jpeg", P::NAME_ID7, false, "Caf_QWFCYkN.jpg"},
      {"ab?ab?xyz", std::nullopt, "public.heic", P::NAME_ID7, true, "ab_ab_xyz_YWI_YWI.HEIC"},
  };
  for (const auto& c : cases) {
    PhotoAsset asset = make_asset(c.id, c.name, c.item_type);
    auto builder = create_filename_builder(c.policy, build_filename_cleaner(c.keep_unicode));
    std::string base = builder(asset);
    EXPECT_EQ(base, c.expected) << c.name.value_or("<none>");
    // A QuickTime version of an image is treated as a live photo's video, which sends the base
    // name through the namer passed in.
    AssetVersion video{1, "u", "com.apple.quicktime-movie", "c"};
    for (const auto& namer : {LpFilenameGenerator(lp_filename_concatinator),
                              LpFilenameGenerator(lp_filename_original)}) {
      std::string name = calculate_version_filename(base, video, LivePhotoVersionSize::ORIGINAL,
                                                    namer, AssetItemType::IMAGE);
      // The result must be a single path component under both namers. An empty name, a dot name or
      // a slash would make the download path point at a folder or into another one.
      EXPECT_TRUE(name != "" && name != "." && name != ".." && name.find('/') == std::string::npos)
          << name;
    }
  }
  // The default base name keeps unicode and never carries the id.
  EXPECT_EQ(make_asset("AaBbCc", "Café:1.JPG").filename(), "Café_1.JPG");
  // A master without name and fields reports the missing fields, under either policy.
  for (auto policy : {P::NAME_SIZE_DEDUP_WITH_SUFFIX, P::NAME_ID7}) {
    PhotoAsset bare({{"recordType", "CPLMaster"}}, {{"recordType", "CPLAsset"}});
    try {
      (void)create_filename_builder(policy, build_filename_cleaner(true))(bare);
      // ADD_FAILURE records the failure without leaving the test, so the second policy is still
      // tried.
      ADD_FAILURE() << "no error";
    } catch (const MissingKeyError& error) {
      EXPECT_EQ(error.key(), "fields");
    }
  }
}

// The version's type decides the extension and its size the suffix: a HEIC base with a JPEG thumb
// gives "IMG_0003-thumb.JPG". Adjusted and original add no suffix, which is why those two can
// clash. An unknown type keeps the base's extension, and "IMG", having none, ends in a bare dot.
// For a live photo video the size adds nothing at this stage, so L::THUMB still gives
// "IMG_0001_HEVC.MOV".
TEST(NamingTest, VersionNames) {
  using A = AssetVersionSize;
  using L = LivePhotoVersionSize;
  static const struct {
    const char* base;
    const char* type;
    VersionSize size;
    std::optional<AssetItemType> item_type;
    const char* expected;
  } cases[] = {
      {"IMG_0003.HEIC", "public.jpeg", A::THUMB, AssetItemType::IMAGE, "IMG_0003-thumb.JPG"},
      {"IMG_0003.HEIC", "public.jpeg", A::ADJUSTED, AssetItemType::IMAGE, "IMG_0003.JPG"},
      {"IMG_0003.HEIC", "public.heic", A::MEDIUM, AssetItemType::IMAGE, "IMG_0003-medium.HEIC"},
      {"IMG_0001_QWFCYkN.JPG", "public.jpeg", A::MEDIUM, AssetItemType::IMAGE,
       "IMG_0001_QWFCYkN-medium.JPG"},
      {".JPG", "public.jpeg", A::ORIGINAL, AssetItemType::IMAGE, ".JPG.JPG"},
      {"IMG.xyz", "com.example.new", A::ORIGINAL, AssetItemType::IMAGE, "IMG.xyz"},
      {"IMG", "com.example.new", A::ORIGINAL, AssetItemType::IMAGE, "IMG."},
      // A movie's QuickTime original is not a live photo's video.
      {"IMG_0005.mp4", "com.apple.quicktime-movie", A::ORIGINAL, AssetItemType::MOVIE,
       "IMG_0005.MOV"},
      {"IMG_0005.mp4", "com.apple.quicktime-movie", A::MEDIUM, AssetItemType::MOVIE,
       "IMG_0005-medium.MOV"},
      // An image's QuickTime version is, even without an item type.
      {"IMG_0001.HEIC", "com.apple.quicktime-movie", L::ORIGINAL, AssetItemType::IMAGE,
       "IMG_0001_HEVC.MOV"},
      {"IMG_0001.HEIC", "com.apple.quicktime-movie", A::ORIGINAL, std::nullopt,
       "IMG_0001_HEVC.MOV"},
      {"IMG_0001.HEIC", "com.apple.quicktime-movie", L::THUMB, AssetItemType::IMAGE,
       "IMG_0001_HEVC.MOV"},
  };
  for (const auto& c : cases) {
    AssetVersion version{1, "u", c.type, "c"};
    EXPECT_EQ(calculate_version_filename(c.base, version, c.size, lp_filename_concatinator,
                                         c.item_type),
              c.expected)
        << c.base << " " << version_size_name(c.size);
  }
  // An override is the final name: neither the "-medium" suffix nor the ".JPG" extension is
  // applied to it.
  AssetVersion jpeg{1, "u", "public.jpeg", "c"};
  EXPECT_EQ(calculate_version_filename("IMG.HEIC", jpeg, A::MEDIUM, lp_filename_concatinator,
                                       AssetItemType::IMAGE, "whole-name.x"),
            "whole-name.x");
}

// Under the suffix policy a HEIC still, in either letter case, marks its video with "_HEVC"; other
// stills only swap the extension for ".MOV". A base without an extension is returned unchanged by
// both namers.
TEST(NamingTest, LivePhotoVideoNames) {
  using L = LivePhotoVersionSize;
  static const struct {
    const char* base;
    L size;
    const char* suffix_policy;
    const char* original_policy;
  } cases[] = {
      {"IMG_0001.HEIC", L::ORIGINAL, "IMG_0001_HEVC.MOV", "IMG_0001.MOV"},
      {"IMG_0001.HEIC", L::MEDIUM, "IMG_0001_HEVC-medium.MOV", "IMG_0001-medium.MOV"},
      {"IMG_0001.HEIC", L::THUMB, "IMG_0001_HEVC-thumb.MOV", "IMG_0001-thumb.MOV"},
      {"IMG_0002.JPG", L::ORIGINAL, "IMG_0002.MOV", "IMG_0002.MOV"},
      {"img.heic", L::ORIGINAL, "img_HEVC.MOV", "img.MOV"},
      {"noext", L::ORIGINAL, "noext", "noext"},
  };
  AssetVersion video{1, "u", "com.apple.quicktime-movie", "c"};
  for (const auto& c : cases) {
    for (auto [namer, expected] : {std::pair{&lp_filename_concatinator, c.suffix_policy},
                                   std::pair{&lp_filename_original, c.original_policy}}) {
      std::string name =
          calculate_version_filename(c.base, video, c.size, namer, AssetItemType::IMAGE);
      // calculate_version_filename leaves the size out of a video's name, so it is added
      // afterwards, behind the namer's own mark: "IMG_0001_HEVC.MOV" becomes
      // "IMG_0001_HEVC-medium.MOV".
      if (c.size != L::ORIGINAL) name = add_suffix_to_filename(size_to_suffix(c.size), name);
      EXPECT_EQ(name, expected) << c.base;
    }
  }
  // Whatever a namer answers, the video never takes a folder's name.
  EXPECT_EQ(calculate_version_filename("IMG.HEIC", video, L::ORIGINAL,
                                       [](const std::string&) { return std::string(".."); }),
            "IMG.HEIC.MOV");
  EXPECT_EQ(size_to_suffix(LivePhotoVersionSize::THUMB), "-thumb");
  EXPECT_EQ(size_to_suffix(AssetVersionSize::MEDIUM), "-medium");
}

// Both lists keep the order in which the sizes were produced, and the comparisons below check that
// order along with the names.
struct Chosen {
  std::vector<std::pair<AssetVersionSize, std::string>> names;  // size -> file name
  std::vector<std::pair<AssetVersionSize, std::string>> overrides;
};

// Names the requested sizes of one asset from start to finish, so that a test sees the final names
// together with the overrides that led to them.
Chosen choose(const PhotoAsset& asset, std::vector<AssetVersionSize> sizes,
              const FilenameBuilder& builder) {
  // With this policy a raw alternative trades places with the original. In the raw pair below, the
  // CR2 file is therefore the one named as ORIGINAL.
  auto versions = asset.versions_with_raw_policy(RawTreatmentPolicy::AS_ORIGINAL);
  auto [chosen, overrides] = disambiguate_filenames(versions, sizes, asset, lp_filename_concatinator);
  Chosen out;
  for (const auto& [size, version] : chosen) {
    // A null result means that the size has no override, and its name is then worked out from the
    // base name.
    const auto* override_name = overrides.find(size);
    out.names.emplace_back(
        size, calculate_version_filename(builder(asset), version, size, lp_filename_concatinator,
                                         asset.item_type(),
                                         override_name ? std::optional(*override_name)
                                                       : std::nullopt));
  }
  for (const auto& entry : overrides) out.overrides.push_back(entry);
  return out;
}

// An override appears only when a size would take the original's name: two JPEGs clash and give
// "-adjusted", while a HEIC original beside a JPEG edit does not. A missing adjusted or
// alternative size asked for alone is filled by the original under the requested key. A missing
// alternative is dropped if the original is requested too, and a missing medium comes back under
// ORIGINAL.
TEST(NamingTest, DisambiguatesRequestedSizes) {
  using A = AssetVersionSize;
  using Names = std::vector<std::pair<A, std::string>>;
  auto plain = create_filename_builder(FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX,
                                       build_filename_cleaner(true));
  // Overrides start from the asset's default name, not from this builder's, so the adjusted file
  // in the id7 row carries no id.
  auto id7 = create_filename_builder(FileMatchPolicy::NAME_ID7, build_filename_cleaner(true));
  PhotoAsset edited_jpeg = make_asset("AaBbCc", "IMG_0004.JPG", "public.jpeg",
                                      {{"resOriginal", "public.jpeg"}, {"resJPEGFull", "public.jpeg"}});
  PhotoAsset edited_heic = make_asset("AaBbCc", "IMG_0004.HEIC", "public.heic",
                                      {{"resOriginal", "public.heic"}, {"resJPEGFull", "public.jpeg"}});
  PhotoAsset unedited = make_asset("AaBbCc", "IMG_0004.JPG", "public.jpeg",
                                   {{"resOriginal", "public.jpeg"}});
  PhotoAsset raw_pair = make_asset("AaBbCc", "IMG_0006.JPG", "public.jpeg",
                                   {{"resOriginal", "public.jpeg"},
                                    {"resOriginalAlt", "com.canon.cr2-raw-image"}});
  PhotoAsset jpeg_pair = make_asset("AaBbCc", "IMG_0007.JPG", "public.jpeg",
                                    {{"resOriginal", "public.jpeg"},
                                     {"resOriginalAlt", "public.jpeg"}});

  static const struct {
    const char* label;
    const PhotoAsset* asset;
    std::vector<A> sizes;
    const FilenameBuilder* builder;
    Names names;
    Names overrides;
  } cases[] = {
      {"jpeg pair", &edited_jpeg, {A::ORIGINAL, A::ADJUSTED}, &plain,
       {{A::ORIGINAL, "IMG_0004.JPG"}, {A::ADJUSTED, "IMG_0004-adjusted.JPG"}},
       {{A::ADJUSTED, "IMG_0004-adjusted.JPG"}}},
      {"heic original", &edited_heic, {A::ORIGINAL, A::ADJUSTED}, &plain,
       {{A::ORIGINAL, "IMG_0004.HEIC"}, {A::ADJUSTED, "IMG_0004.JPG"}}, {}},
      {"unedited", &unedited, {A::ADJUSTED}, &plain, {{A::ADJUSTED, "IMG_0004.JPG"}}, {}},
      {"id7 override from default name", &edited_jpeg, {A::ORIGINAL, A::ADJUSTED}, &id7,
       {{A::ORIGINAL, "IMG_0004_QWFCYkN.JPG"}, {A::ADJUSTED, "IMG_0004-adjusted.JPG"}},
       {{A::ADJUSTED, "IMG_0004-adjusted.JPG"}}},
      {"raw pair", &raw_pair, {A::ORIGINAL, A::ALTERNATIVE}, &plain,
       {{A::ORIGINAL, "IMG_0006.CR2"}, {A::ALTERNATIVE, "IMG_0006.JPG"}}, {}},
      {"same-type alternative", &jpeg_pair, {A::ORIGINAL, A::ALTERNATIVE}, &plain,
       {{A::ORIGINAL, "IMG_0007.JPG"}, {A::ALTERNATIVE, "IMG_0007-alternative.JPG"}},
       {{A::ALTERNATIVE, "IMG_0007-alternative.JPG"}}},
      {"missing alternative", &unedited, {A::ALTERNATIVE}, &plain,
       {{A::ALTERNATIVE, "IMG_0004.JPG"}}, {}},
      {"missing alternative with original", &unedited, {A::ORIGINAL, A::ALTERNATIVE}, &plain,
       {{A::ORIGINAL, "IMG_0004.JPG"}}, {}},
      {"missing medium", &unedited, {A::MEDIUM}, &plain, {{A::ORIGINAL, "IMG_0004.JPG"}}, {}},
  };
  for (const auto& c : cases) {
    Chosen chosen = choose(*c.asset, c.sizes, *c.builder);
    EXPECT_EQ(chosen.names, c.names) << c.label;
    EXPECT_EQ(chosen.overrides, c.overrides) << c.label;
  }
}

// Only a medium rendition exists, so the adjusted size can be neither found nor filled in from an
// original. The error names the original as the missing key, not the size that was asked for.
TEST(NamingTest, SubstituteWithoutOriginalIsAMissingKey) {
  PhotoAsset asset = make_asset("id", "IMG.JPG", "public.jpeg", {{"resJPEGMed", "public.jpeg"}});
  std::vector<AssetVersionSize> sizes{AssetVersionSize::ADJUSTED};
  try {
    (void)disambiguate_filenames(asset.versions(), sizes, asset, lp_filename_concatinator);
    FAIL() << "expected a missing key";
  } catch (const MissingKeyError& error) {
    EXPECT_EQ(error.key(), "original");
    // The message puts the key in single quotes, while key() returns it bare.
    EXPECT_STREQ(error.what(), "'original'");
  }
}

// A slash is added only where the folder lacks one. An empty folder gives the bare name, since
// "/a.JPG" would point at the root.
TEST(NamingTest, JoinsFolderAndName) {
  EXPECT_EQ(local_download_path("a.JPG", "/photos/2024"), "/photos/2024/a.JPG");
  EXPECT_EQ(local_download_path("a.JPG", "/photos/2024/"), "/photos/2024/a.JPG");
  EXPECT_EQ(local_download_path("a.JPG", ""), "a.JPG");
}

}  // namespace
}  // namespace zelnor
