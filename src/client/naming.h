#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/asset.h"
#include "client/callbacks.h"
#include "client/file_match.h"
#include "client/version_size.h"

namespace zelnor {

/// Sizes whose version names carry a suffix ("-medium", "-thumb").
inline constexpr std::array<std::pair<VersionSize, std::string_view>, 2>
    VERSION_FILENAME_SUFFIX_LOOKUP{{
        {AssetVersionSize::MEDIUM, "medium"},
        {AssetVersionSize::THUMB, "thumb"},
    }};

/// The name split into stem and extension: the extension runs from the last "."
/// of the last path component, unless only dots precede it there.
std::pair<std::string, std::string> split_extension(std::string_view filename);

/// Stem + suffix + extension.
std::string add_suffix_to_filename(std::string_view suffix, std::string_view filename);

/// The asset's base file name: decoded (or fallback) name, reserved characters
/// replaced, `filename_cleaner` applied, then the policy. A cleaned name that is
/// empty, "." or ".." is replaced by the fallback name, so it can never name a
/// folder. Errors decoding the file name propagate.
std::string build_filename_with_policies(FileMatchPolicy file_match_policy,
                                         const FilenameCleaner& filename_cleaner,
                                         const PhotoAsset& photo);

/// A builder bound to the policy and cleaner.
FilenameBuilder create_filename_builder(FileMatchPolicy file_match_policy,
                                        FilenameCleaner filename_cleaner);

/// Identity when `keep_unicode`, else remove_unicode_chars.
FilenameCleaner build_filename_cleaner(bool keep_unicode);

/// clean_filename followed by `filename_cleaner`.
FilenameCleaner apply_filename_cleaner(FilenameCleaner filename_cleaner);

/// NAME_ID7 inserts "_" and the first 7 base64 characters of the id before the
/// extension; NAME_SIZE_DEDUP_WITH_SUFFIX leaves the name as it is.
std::function<std::string(const std::string&)> apply_file_match_policy(
    FileMatchPolicy file_match_policy, std::string asset_id);

/// Up to 12 characters of the id (non-alphanumerics as "_"), ".", the extension.
std::string generate_fingerprint_filename(std::string_view asset_id,
                                          std::string_view item_type_extension);

/// A present name unchanged; nullopt becomes the fingerprint name.
std::function<std::string(const std::optional<std::string>&)> filename_with_fallback(
    std::string asset_id, std::string item_type_extension);

/// Each of < > : " / \ | ? * and NUL replaced by "_".
std::string clean_filename(std::string_view filename);

/// Non-ASCII characters dropped.
std::string remove_unicode_chars(std::string_view value);

/// The file name of one version: the override when given, else
/// calculate_asset_version_filename with the standard tables. An absent item
/// type counts as an image.
std::string calculate_version_filename(
    std::string_view base_filename, const AssetVersion& version, const VersionSize& version_size,
    const LpFilenameGenerator& lp_filename_generator,
    std::optional<AssetItemType> item_type = std::nullopt,
    const std::optional<std::string>& filename_override = std::nullopt);

/// An image's QuickTime version is named by the live-photo namer; anything else is
/// stem + "." + the type's extension (the base name's own for unknown types). Sizes
/// in the suffix table get "-<suffix>" before the extension.
std::string calculate_asset_version_filename(
    std::string_view base_filename, std::string_view asset_type, const VersionSize& version_size,
    const LpFilenameGenerator& lp_filename_generator,
    LookupTable<std::string_view, std::string_view> item_type_extensions,
    LookupTable<VersionSize, std::string_view> version_filename_suffix_lookup,
    bool is_image_item_type = true);

/// "-" and the size's member name in lower case ("-thumb" for either THUMB).
std::string size_to_suffix(const VersionSize& size);

/// Live-photo video name: stem + "_HEVC.MOV" for .heic names, else stem + ".MOV";
/// a name without extension is returned unchanged.
std::string lp_filename_concatinator(const std::string& filename);

/// Live-photo video name: stem + ".MOV"; a name without extension unchanged.
std::string lp_filename_original(const std::string& filename);

/// The versions chosen for the requested sizes, in the order chosen: views of
/// the entries of the version map they were chosen from, which must outlive
/// them. A size chosen again keeps its place.
class ChosenVersions {
 public:
  /// What iteration yields: the size and the version it names.
  using value_type = std::pair<AssetVersionSize, const AssetVersion&>;

  class const_iterator {
   public:
    using Entry = std::pair<AssetVersionSize, const AssetVersion*>;
    explicit const_iterator(const Entry* entry) : entry_(entry) {}
    value_type operator*() const { return {entry_->first, *entry_->second}; }
    const_iterator& operator++() {
      ++entry_;
      return *this;
    }
    friend bool operator==(const_iterator a, const_iterator b) { return a.entry_ == b.entry_; }

   private:
    const Entry* entry_;
  };

  [[nodiscard]] const AssetVersion* find(AssetVersionSize size) const {
    for (size_t i = 0; i < count_; ++i) {
      if (entries_[i].first == size) return entries_[i].second;
    }
    return nullptr;
  }
  [[nodiscard]] bool contains(AssetVersionSize size) const { return find(size) != nullptr; }
  void insert_or_assign(AssetVersionSize size, const AssetVersion& version) {
    for (size_t i = 0; i < count_; ++i) {
      if (entries_[i].first == size) {
        entries_[i].second = &version;
        return;
      }
    }
    entries_[count_++] = {size, &version};  // one place per size
  }
  void insert_or_assign(AssetVersionSize size, AssetVersion&& version) = delete;

  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] size_t size() const { return count_; }
  [[nodiscard]] const_iterator begin() const { return const_iterator(entries_.data()); }
  [[nodiscard]] const_iterator end() const { return const_iterator(entries_.data() + count_); }

 private:
  std::array<const_iterator::Entry, EnumTable<AssetVersionSize>::entries.size()> entries_{};
  size_t count_ = 0;
};

using FilenameOverrides = SmallMap<AssetVersionSize, std::string>;

/// The versions to fetch for the requested sizes (with fallbacks to the original)
/// and name overrides for adjusted and alternative versions whose names would
/// clash. Throws MissingKeyError ("original") when a fallback is needed and the
/// asset has no original.
std::pair<ChosenVersions, FilenameOverrides> disambiguate_filenames(
    const VersionMap& versions, std::span<const AssetVersionSize> sizes,
    const PhotoAsset& photo_asset, const LpFilenameGenerator& lp_filename_generator);
std::pair<ChosenVersions, FilenameOverrides> disambiguate_filenames(
    VersionMap&& versions, std::span<const AssetVersionSize> sizes, const PhotoAsset& photo_asset,
    const LpFilenameGenerator& lp_filename_generator) = delete;

/// The folder and the file name joined by one "/".
std::string local_download_path(std::string_view filename, std::string_view download_dir);

}  // namespace zelnor
