#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "client/datetime.h"

namespace zelnor {

class Logger;

/// A number as the cloud data holds it: integers and reals are written differently.
using XMPNumber = std::variant<std::int64_t, double>;

/// What a sidecar says about one asset; absent values are not written.
struct XMPMetadata {
  std::string XMPToolkit;
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::optional<XMPNumber> Orientation;
  std::optional<std::string> Make;
  std::optional<std::string> DigitalSourceType;
  std::optional<std::vector<std::string>> Keywords;
  std::optional<XMPNumber> GPSAltitude;
  std::optional<XMPNumber> GPSLatitude;
  std::optional<XMPNumber> GPSLongitude;
  std::optional<XMPNumber> GPSSpeed;
  std::optional<DateTime> GPSTimeStamp;  // UTC
  std::optional<DateTime> CreateDate;    // with the asset's own offset
  std::optional<int> Rating;
};

/// Decodes the sidecar values from an asset record (its "fields" map).
/// Throws std::runtime_error (or a JSON error) on malformed cloud data: bad
/// Base64, compressed data, JSON, property list or UTF-8, an offset outside a day.
XMPMetadata build_metadata(const nlohmann::ordered_json& asset_record);

/// The sidecar's element tree; the document's element is `x:xmpmeta`.
pugi::xml_document generate_xml(const XMPMetadata& metadata);

/// The sidecar bytes: the declaration line and the tree without indentation.
std::string serialize_xmp(const pugi::xml_document& document);

/// Writes "<download_path>.xmp" for one downloaded file unless a non-empty
/// sidecar there was written by another program (or cannot be parsed), which
/// is kept and logged at info level. In a dry run nothing is written.
/// Malformed cloud data and file-system errors are thrown to the caller.
void generate_xmp_file(Logger& logger, const std::filesystem::path& download_path,
                       const nlohmann::ordered_json& asset_record, bool dry_run);

}  // namespace zelnor
