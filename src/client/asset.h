#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/callbacks.h"
#include "client/datetime.h"
#include "client/item_type.h"
#include "client/raw_policy.h"
#include "client/record.h"
#include "client/shared_text.h"
#include "client/small_map.h"
#include "client/version_size.h"

namespace zelnor {

class TrelvaneSession;
class Response;
namespace listing {
struct Page;
struct Record;
}  // namespace listing

/// The client library's photos logger; the photos exchanges are traced on its
/// "http" child.
inline constexpr std::string_view PHOTOS_LOGGER = "trelvane.services.photos";

/// One downloadable rendition of an asset. Equality ignores the checksum.
/// The texts of an asset's versions share one buffer, so copies are cheap.
struct AssetVersion {
  int64_t size = 0;
  SharedText url;
  SharedText type;      // uniform type identifier, e.g. "public.jpeg"
  SharedText checksum;  // base64, names the temporary download file

  friend bool operator==(const AssetVersion& a, const AssetVersion& b) {
    return a.size == b.size && a.url == b.url && a.type == b.type;
  }
};

/// An asset's versions by size, in the order of the lookup table that produced them.
using VersionMap = SmallMap<VersionSize, AssetVersion>;

template <typename K, typename V>
using LookupTable = std::span<const std::pair<K, V>>;

/// Looks `key` up in a table of pairs.
template <typename K, typename V>
std::optional<V> table_lookup(LookupTable<K, V> table, const K& key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

/// Item type of each known uniform type identifier.
inline constexpr std::array<std::pair<std::string_view, AssetItemType>, 17> ITEM_TYPES{{
    {"public.heic", AssetItemType::IMAGE},
    {"public.heif", AssetItemType::IMAGE},
    {"public.jpeg", AssetItemType::IMAGE},
    {"public.png", AssetItemType::IMAGE},
    {"com.apple.quicktime-movie", AssetItemType::MOVIE},
    {"com.adobe.raw-image", AssetItemType::IMAGE},
    {"com.canon.cr2-raw-image", AssetItemType::IMAGE},
    {"com.canon.crw-raw-image", AssetItemType::IMAGE},
    {"com.sony.arw-raw-image", AssetItemType::IMAGE},
    {"com.fuji.raw-image", AssetItemType::IMAGE},
    {"com.panasonic.rw2-raw-image", AssetItemType::IMAGE},
    {"com.nikon.nrw-raw-image", AssetItemType::IMAGE},
    {"com.pentax.raw-image", AssetItemType::IMAGE},
    {"com.nikon.raw-image", AssetItemType::IMAGE},
    {"com.olympus.raw-image", AssetItemType::IMAGE},
    {"com.canon.cr3-raw-image", AssetItemType::IMAGE},
    {"com.olympus.or-raw-image", AssetItemType::IMAGE},
}};

/// Upper-case file extension of each known uniform type identifier.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17>
    ITEM_TYPE_EXTENSIONS{{
        {"public.heic", "HEIC"},
        {"public.heif", "HEIF"},
        {"public.jpeg", "JPG"},
        {"public.png", "PNG"},
        {"com.apple.quicktime-movie", "MOV"},
        {"com.adobe.raw-image", "DNG"},
        {"com.canon.cr2-raw-image", "CR2"},
        {"com.canon.crw-raw-image", "CRW"},
        {"com.sony.arw-raw-image", "ARW"},
        {"com.fuji.raw-image", "RAF"},
        {"com.panasonic.rw2-raw-image", "RW2"},
        {"com.nikon.nrw-raw-image", "NRF"},
        {"com.pentax.raw-image", "PEF"},
        {"com.nikon.raw-image", "NEF"},
        {"com.olympus.raw-image", "ORF"},
        {"com.canon.cr3-raw-image", "CR3"},
        {"com.olympus.or-raw-image", "ORF"},
    }};

/// Record field prefix of each size of a photo (live-photo video sizes included).
inline constexpr std::array<std::pair<VersionSize, std::string_view>, 8> PHOTO_VERSION_LOOKUP{{
    {AssetVersionSize::ORIGINAL, "resOriginal"},
    {AssetVersionSize::ALTERNATIVE, "resOriginalAlt"},
    {AssetVersionSize::MEDIUM, "resJPEGMed"},
    {AssetVersionSize::THUMB, "resJPEGThumb"},
    {AssetVersionSize::ADJUSTED, "resJPEGFull"},
    {LivePhotoVersionSize::ORIGINAL, "resOriginalVidCompl"},
    {LivePhotoVersionSize::MEDIUM, "resVidMed"},
    {LivePhotoVersionSize::THUMB, "resVidSmall"},
}};

/// Record field prefix of each size of a movie.
inline constexpr std::array<std::pair<VersionSize, std::string_view>, 3> VIDEO_VERSION_LOOKUP{{
    {AssetVersionSize::ORIGINAL, "resOriginal"},
    {AssetVersionSize::MEDIUM, "resVidMed"},
    {AssetVersionSize::THUMB, "resVidSmall"},
}};

/// One photo or video, made from its master ("CPLMaster") and asset ("CPLAsset")
/// records, which it keeps unchanged. Used from one thread; the version map and
/// the records as JSON trees are made on first use.
class PhotoAsset {
 public:
  PhotoAsset(nlohmann::ordered_json master_record, nlohmann::ordered_json asset_record);
  /// An asset of a listing page read by the lean reader; keeps the page.
  PhotoAsset(std::shared_ptr<const listing::Page> page, const listing::Record& master,
             const listing::Record& asset);

  /// The records as the service sent them.
  [[nodiscard]] const nlohmann::ordered_json& master_record() const;
  [[nodiscard]] const nlohmann::ordered_json& asset_record() const;

  /// The master record's recordName. Throws MissingKeyError.
  [[nodiscard]] const std::string& id() const;
  /// The recordName of each record when it is a text; empty otherwise. Never
  /// makes a tree of a lean record.
  [[nodiscard]] std::string asset_name() const;
  [[nodiscard]] std::string master_name() const;
  /// The decoded file name, or nullopt when the record has none.
  /// Throws InvalidValueError for an unknown encoding or undecodable value.
  [[nodiscard]] std::optional<std::string> calculate_filename() const;
  /// Default base file name (de-duplication by size, reserved characters replaced).
  [[nodiscard]] std::string filename() const;
  /// Size in bytes of the original. Throws MissingKeyError.
  [[nodiscard]] int64_t size() const;
  /// Width and height of the original. Throws MissingKeyError.
  [[nodiscard]] std::pair<int64_t, int64_t> dimensions() const;

  /// The asset date in UTC; the naive epoch when the record has no usable date.
  [[nodiscard]] DateTime asset_date() const;
  /// The date the asset was added, in UTC. Throws MissingKeyError or InvalidValueError.
  [[nodiscard]] DateTime added_date() const;
  /// The asset date in the local time zone (the asset date itself when that fails).
  [[nodiscard]] DateTime created() const;

  /// IMAGE or MOVIE; nullopt when the master record names no item type.
  [[nodiscard]] std::optional<AssetItemType> item_type() const;
  /// Extension for the master record's item type, "unknown" when not known.
  [[nodiscard]] std::string item_type_extension() const;

  /// Versions by size. Throws InvalidValueError for a rendition without its parts.
  [[nodiscard]] const VersionMap& versions() const;
  [[nodiscard]] VersionMap versions_with_raw_policy(RawTreatmentPolicy raw_policy) const;

  /// The file name of `version` at `version_size`, derived from filename().
  [[nodiscard]] std::string calculate_version_filename(
      const AssetVersion& version, const VersionSize& version_size,
      const LpFilenameGenerator& lp_filename_generator,
      const std::optional<std::string>& filename_override = std::nullopt) const;

  /// download_asset() through `session`.
  [[nodiscard]] Response download(TrelvaneSession& session, const std::string& url,
                                  int64_t start = 0) const;

 private:
  // The lean records, when the asset comes from the lean reader and both
  // records hold a map of fields; every question the lean members cannot
  // answer exactly as the trees would goes to the trees.
  [[nodiscard]] bool lean() const { return lean_master_ != nullptr; }
  [[nodiscard]] std::optional<VersionMap> lean_versions(bool movie) const;

  std::shared_ptr<const listing::Page> page_;
  const listing::Record* lean_master_ = nullptr;
  const listing::Record* lean_asset_ = nullptr;
  std::string id_;  // the lean master's name
  mutable std::optional<nlohmann::ordered_json> master_record_;
  mutable std::optional<nlohmann::ordered_json> asset_record_;
  mutable VersionMap versions_;
};

/// A copy of `versions` with ORIGINAL and ALTERNATIVE swapped when the policy
/// wants the RAW file of a RAW+JPEG pair on the other side.
VersionMap apply_raw_policy(const VersionMap& versions, RawTreatmentPolicy raw_policy);

/// A download URL of a record that can never be fetched: not an absolute http
/// or https URL. Costs that one download, unlike a failed connection.
class UnfetchableUrlError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

/// Streamed GET of `url` with "Range: bytes=<start>-": returns once the head has
/// arrived and the caller reads the body. Throws UnfetchableUrlError before
/// sending anything when `url` is not an absolute http or https URL; errors of
/// the session propagate.
Response download_asset(TrelvaneSession& session, const std::string& url, int64_t start = 0);

}  // namespace zelnor
