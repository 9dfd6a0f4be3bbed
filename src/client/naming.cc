/*
 * Turns what the cloud says about an asset into local file names and paths. A base name is built
 * once per asset: the decoded name, or a fingerprint of the id when there is none, has reserved
 * characters replaced, passes a cleaner and may gain an id suffix. Each version's name is then
 * derived from that base by changing its extension and adding a size suffix.
 * disambiguate_filenames() picks the versions to use and overrides names that would collide.
 * Suffixes go in front of the extension, and extension_start() alone decides where that is. The
 * code keeps no mutable state; the returned functions own copies of what they need.
 */
#include "client/naming.h"

#include <algorithm>
#include <array>

#include "client/encoding.h"
#include "client/record.h"
#include "functional/ascii.h"

namespace zelnor {
namespace {

// The length is given because the last character is a NUL, which a plain literal constructor would
// take as the end of the text.
constexpr std::string_view RESERVED_CHARACTERS{"<>:\"/\\|?*\0", 10};

constexpr std::array<bool, 256> make_reserved_table() {
  std::array<bool, 256> table{};
  // The cast matters wherever char is signed: a byte above 127 would otherwise be a negative
  // index.
  for (char c : RESERVED_CHARACTERS) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// Looked up for every byte of every name.
constexpr auto RESERVED = make_reserved_table();

// A cloud name that would make a path end in its folder (or climb out of it).
bool names_a_folder(std::string_view name) { return name.empty() || name == "." || name == ".."; }

using functional::ascii_lower;

// Where the extension of `filename` starts (its "."), or its size when it has none.
size_t extension_start(std::string_view filename) {
  // Only a dot in the last path component counts, so "a.b/c" has no extension.
  auto component_start = filename.rfind('/');
  component_start = component_start == std::string_view::npos ? 0 : component_start + 1;
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot < component_start) return filename.size();
  auto before = filename.substr(component_start, dot - component_start);
  // Leading dots belong to the name: ".profile" and "..jpg" have no extension, while
  // "archive.tar.gz" splits before ".gz".
  if (before.find_first_not_of('.') == std::string_view::npos) return filename.size();
  return dot;
}

void replace_reserved_characters(std::string& filename) {
  for (char& c : filename) {
    if (RESERVED[static_cast<unsigned char>(c)]) c = '_';
  }
}

// "_" and the first 7 characters of the id in base64, reserved characters
// replaced: the base64 alphabet holds "/", and an id such as "ab?" would
// otherwise put the file into a subfolder.
std::string id7_suffix(std::string_view asset_id) {
  // Six bytes make the first eight characters; the rest of the id cannot change them.
  std::string suffix = base64_encode(asset_id.substr(0, 6));
  // A short id encodes to fewer than seven characters. Without the check, resize() would lengthen
  // it with NUL bytes, which the replacement below would turn into underscores.
  if (suffix.size() > 7) suffix.resize(7);
  suffix.insert(suffix.begin(), '_');
  replace_reserved_characters(suffix);
  return suffix;
}

void insert_suffix(std::string& filename, std::string_view suffix) {
  filename.insert(extension_start(filename), suffix);
}

}  // namespace

// The extension keeps its dot, so joining the two parts always gives back the input; it is empty
// when the name has none.
std::pair<std::string, std::string> split_extension(std::string_view filename) {
  const size_t dot = extension_start(filename);
  return {std::string(filename.substr(0, dot)), std::string(filename.substr(dot))};
}

std::string add_suffix_to_filename(std::string_view suffix, std::string_view filename) {
  const size_t dot = extension_start(filename);
  std::string out;
  out.reserve(filename.size() + suffix.size());
  out.append(filename.substr(0, dot)).append(suffix).append(filename.substr(dot));
  return out;
}

// Reserved characters go first, so the cleaner never sees a "/" from the cloud name. The id suffix
// comes last, so the cleaner cannot alter it: id "abcdef" turns "IMG_1.JPG" into
// "IMG_1_YWJjZGV.JPG".
std::string build_filename_with_policies(FileMatchPolicy file_match_policy,
                                         const FilenameCleaner& filename_cleaner,
                                         const PhotoAsset& photo) {
  // Asked in this order so that a record that fails both questions always
  // reports the same one.
  const std::string extension = photo.item_type_extension();
  const std::string& id = photo.id();
  std::optional<std::string> decoded = photo.calculate_filename();
  std::string name = decoded ? std::move(*decoded) : generate_fingerprint_filename(id, extension);
  replace_reserved_characters(name);
  std::string cleaned = filename_cleaner(name);
  // Checked after cleaning, because the cleaner can empty a name, for instance one made up only of
  // non-ASCII characters without an extension.
  if (names_a_folder(cleaned)) cleaned = generate_fingerprint_filename(id, extension);
  if (file_match_policy != FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX) insert_suffix(cleaned, id7_suffix(id));
  return cleaned;
}

FilenameBuilder create_filename_builder(FileMatchPolicy file_match_policy,
                                        FilenameCleaner filename_cleaner) {
  // The cleaner is moved into the closure, so the builder can outlive the caller's copy.
  return [file_match_policy, cleaner = std::move(filename_cleaner)](const PhotoAsset& photo) {
    return build_filename_with_policies(file_match_policy, cleaner, photo);
  };
}

FilenameCleaner build_filename_cleaner(bool keep_unicode) {
  if (keep_unicode) return [](const std::string& value) { return value; };
  return [](const std::string& value) { return remove_unicode_chars(value); };
}

// Composes the two steps: reserved characters are replaced before the given cleaner sees the name.
FilenameCleaner apply_filename_cleaner(FilenameCleaner filename_cleaner) {
  return [cleaner = std::move(filename_cleaner)](const std::string& value) {
    return cleaner(clean_filename(value));
  };
}

std::function<std::string(const std::string&)> apply_file_match_policy(
    FileMatchPolicy file_match_policy, std::string asset_id) {
  if (file_match_policy == FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX) {
    return [](const std::string& filename) { return filename; };
  }
  // The suffix depends on the id alone, so it is worked out once here and reused for every name.
  return [suffix = id7_suffix(asset_id)](const std::string& filename) {
    return add_suffix_to_filename(suffix, filename);
  };
}

// Takes up to twelve characters of the id, with anything but ASCII letters and digits as "_": id
// "AB/é9" with extension "JPG" gives "AB__9.JPG". The extension is passed without its dot.
std::string generate_fingerprint_filename(std::string_view asset_id,
                                          std::string_view item_type_extension) {
  // Counted in characters: a multi-byte character becomes one "_".
  std::string fingerprint;
  for (std::size_t i = 0; i < asset_id.size() && fingerprint.size() < 12; ++i) {
    const char c = asset_id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    fingerprint += alnum ? c : '_';
    while (i + 1 < asset_id.size() && (static_cast<unsigned char>(asset_id[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return fingerprint + "." + std::string(item_type_extension);
}

std::function<std::string(const std::optional<std::string>&)> filename_with_fallback(
    std::string asset_id, std::string item_type_extension) {
  return [id = std::move(asset_id),
          extension = std::move(item_type_extension)](const std::optional<std::string>& name) {
    // Only an absent name falls back to the fingerprint; an empty one is returned as it is.
    return name ? *name : generate_fingerprint_filename(id, extension);
  };
}

std::string clean_filename(std::string_view filename) {
  std::string out(filename);
  replace_reserved_characters(out);
  return out;
}

// Drops whole characters rather than replacing them, compacting the kept bytes to the front:
// "café.jpg" becomes "caf.jpg".
std::string remove_unicode_chars(std::string_view value) {
  std::string out(value.size(), '\0');
  size_t kept = 0;
  // Every byte of a UTF-8 encoded non-ASCII character is above 127.
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 128) out[kept++] = c;
  }
  out.resize(kept);
  return out;
}

std::string calculate_version_filename(std::string_view base_filename, const AssetVersion& version,
                                       const VersionSize& version_size,
                                       const LpFilenameGenerator& lp_filename_generator,
                                       std::optional<AssetItemType> item_type,
                                       const std::optional<std::string>& filename_override) {
  // An override is final: neither the extension nor a size suffix is applied to it.
  if (filename_override) return *filename_override;
  // An asset of unknown type counts as an image, so its QuickTime version is named as a live
  // photo's video.
  bool is_image = !item_type || *item_type == AssetItemType::IMAGE;
  return calculate_asset_version_filename(base_filename, version.type, version_size,
                                          lp_filename_generator, ITEM_TYPE_EXTENSIONS,
                                          VERSION_FILENAME_SUFFIX_LOOKUP, is_image);
}

std::string calculate_asset_version_filename(
    std::string_view base_filename, std::string_view asset_type, const VersionSize& version_size,
    const LpFilenameGenerator& lp_filename_generator,
    LookupTable<std::string_view, std::string_view> item_type_extensions,
    LookupTable<VersionSize, std::string_view> version_filename_suffix_lookup,
    bool is_image_item_type) {
  std::string name;
  if (is_image_item_type && asset_type == "com.apple.quicktime-movie") {
    name = lp_filename_generator(std::string(base_filename));
    // Base names are never a folder's name, and neither namer makes one of a
    // safe name; this keeps it so for any other namer as well.
    if (names_a_folder(name)) name = std::string(base_filename) + ".MOV";
  } else {
    // A type missing from the table keeps the base name's own extension. It is taken without the
    // dot, as the append below adds one.
    const size_t dot = extension_start(base_filename);
    const auto type_extension = table_lookup(item_type_extensions, asset_type);
    const std::string_view extension =
        type_extension ? *type_extension
                       : (dot == base_filename.size() ? std::string_view() : base_filename.substr(dot + 1));
    // Room for a size suffix too.
    name.reserve(dot + 1 + extension.size() + 8);
    name.append(base_filename.substr(0, dot)).append(".").append(extension);
  }
  // Applies to both branches, so a live photo's video gets its size suffix too, after the namer
  // has run. A size without an entry adds nothing.
  if (auto suffix = table_lookup(version_filename_suffix_lookup, version_size)) {
    std::string dashed = "-";
    dashed += *suffix;
    insert_suffix(name, dashed);
  }
  return name;
}

std::string size_to_suffix(const VersionSize& size) {
  std::string suffix = "-";
  suffix += ascii_lower(version_size_name(size));
  return suffix;
}

// "IMG_1.HEIC" gives "IMG_1_HEVC.MOV" and "IMG_1.JPG" gives "IMG_1.MOV", so a HEIC and a JPG of
// the same stem get different videos. A name without an extension comes back unchanged.
std::string lp_filename_concatinator(const std::string& filename) {
  auto [stem, extension] = split_extension(filename);
  if (extension.empty()) return filename;
  return stem + (ascii_lower(extension) == ".heic" ? "_HEVC.MOV" : ".MOV");
}

// The stem is kept whatever the extension was: "IMG_1.HEIC" gives "IMG_1.MOV".
std::string lp_filename_original(const std::string& filename) {
  auto [stem, extension] = split_extension(filename);
  if (extension.empty()) return filename;
  return stem + ".MOV";
}

// Starts from the requested sizes that exist, then settles adjusted, alternative and scaled sizes
// in that order. The alternative step reads what the adjusted step chose, so the two cannot be
// swapped.
std::pair<ChosenVersions, FilenameOverrides> disambiguate_filenames(
    const VersionMap& versions, std::span<const AssetVersionSize> sizes,
    const PhotoAsset& photo_asset, const LpFilenameGenerator& lp_filename_generator) {
  auto requested = [&](AssetVersionSize size) {
    return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
  };
  // Called only where the original has to stand in for another size, so a missing original throws
  // only then.
  auto original = [&]() -> const AssetVersion& {
    const auto* version = versions.find(AssetVersionSize::ORIGINAL);
    if (version == nullptr) {
      throw MissingKeyError(std::string(enum_value(AssetVersionSize::ORIGINAL)));
    }
    return *version;
  };
  auto name_of = [&](const AssetVersion& version, AssetVersionSize size) {
    return photo_asset.calculate_version_filename(version, size, lp_filename_generator);
  };

  ChosenVersions chosen;
  FilenameOverrides overrides;
  for (auto size : sizes) {
    if (const auto* version = versions.find(size)) chosen.insert_or_assign(size, *version);
  }

  if (requested(AssetVersionSize::ADJUSTED)) {
    if (!requested(AssetVersionSize::ORIGINAL)) {
      if (!versions.contains(AssetVersionSize::ADJUSTED)) {
        // The original is stored under the adjusted key here, so callers find it at the size they
        // asked for.
        chosen.insert_or_assign(AssetVersionSize::ADJUSTED, original());
      }
    } else if (const auto* adjusted = chosen.find(AssetVersionSize::ADJUSTED)) {
      // Without an original there is nothing for the adjusted name to clash with.
      if (const auto* orig = chosen.find(AssetVersionSize::ORIGINAL)) {
        std::string adjusted_name = name_of(*adjusted, AssetVersionSize::ADJUSTED);
        // If both would be "IMG_1.JPG", the adjusted one is overridden to "IMG_1-adjusted.JPG" and
        // the original keeps its name.
        if (name_of(*orig, AssetVersionSize::ORIGINAL) == adjusted_name) {
          overrides.insert_or_assign(AssetVersionSize::ADJUSTED,
                                     add_suffix_to_filename("-adjusted", adjusted_name));
        }
      }
    }
  }

  if (requested(AssetVersionSize::ALTERNATIVE)) {
    if (!versions.contains(AssetVersionSize::ALTERNATIVE)) {
      if (!requested(AssetVersionSize::ORIGINAL)) {
        chosen.insert_or_assign(AssetVersionSize::ALTERNATIVE, original());
      }
    } else if (const auto* alternative = chosen.find(AssetVersionSize::ALTERNATIVE)) {
      std::string alternative_name = name_of(*alternative, AssetVersionSize::ALTERNATIVE);
      bool clashes = false;
      // Compares computed names, not overrides. That loses nothing: an adjusted version is
      // overridden only when its name equals the original's, which is compared as well.
      for (auto other : {AssetVersionSize::ADJUSTED, AssetVersionSize::ORIGINAL}) {
        if (const auto* version = chosen.find(other)) {
          std::string other_name = name_of(*version, other);
          clashes = clashes || (!other_name.empty() && other_name == alternative_name);
        }
      }
      if (clashes) {
        overrides.insert_or_assign(AssetVersionSize::ALTERNATIVE,
                                   add_suffix_to_filename("-alternative", alternative_name));
      }
    }
  }

  if (!requested(AssetVersionSize::ORIGINAL)) {
    for (auto size : sizes) {
      bool scaled = size == AssetVersionSize::MEDIUM || size == AssetVersionSize::THUMB;
      if (scaled && !chosen.contains(size)) {
        chosen.insert_or_assign(AssetVersionSize::ORIGINAL, original());
      }
    }
  }
  return {std::move(chosen), std::move(overrides)};
}

std::string local_download_path(std::string_view filename, std::string_view download_dir) {
  // An empty folder means the working directory, not the root.
  if (download_dir.empty()) return std::string(filename);
  std::string path;
  path.reserve(download_dir.size() + 1 + filename.size());
  path.append(download_dir);
  // back() needs a non-empty path, which the early return ensures. "/photos" and "/photos/" lead
  // to the same result.
  if (path.back() != '/') path += '/';
  path.append(filename);
  return path;
}

}  // namespace zelnor
