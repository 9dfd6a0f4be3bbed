#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client/asset.h"

namespace zelnor::testing {

/// Builds the two service records of one asset, the way the photos service
/// hands them out, for tests that need a PhotoAsset without a server.
class AssetRecords {
 public:
  AssetRecords(std::string filename, std::string item_type, std::string id = "ASSET1") {
    master_ = {{"recordName", id},
               {"recordType", "CPLMaster"},
               {"recordChangeTag", "m1"},
               {"fields",
                {{"filenameEnc", {{"value", std::move(filename)}, {"type", "STRING"}}}}}};
    // An empty item type leaves the field out.
    if (!item_type.empty()) master_["fields"]["itemType"] = {{"value", std::move(item_type)}};
    asset_ = {{"recordName", "A-" + id},
              {"recordType", "CPLAsset"},
              {"recordChangeTag", "a1"},
              {"fields", {{"masterRef", {{"value", {{"recordName", id}}}}}}}};
  }

  /// A rendition under `prefix` ("resOriginal", "resJPEGMed", ...) in the master record.
  AssetRecords& version(const std::string& prefix, std::int64_t size, const std::string& uti,
                        const std::string& checksum, const std::string& url = "") {
    auto& fields = master_["fields"];
    fields[prefix + "Res"] = {{"value",
                               {{"size", size},
                                {"downloadURL", url.empty() ? "https://example.invalid/" + prefix : url},
                                {"fileChecksum", checksum}}}};
    fields[prefix + "FileType"] = {{"value", uti}};
    return *this;
  }
  /// The asset date, milliseconds since the epoch.
  AssetRecords& asset_date(std::int64_t millis) {
    asset_["fields"]["assetDate"] = {{"value", millis}, {"type", "TIMESTAMP"}};
    return *this;
  }
  nlohmann::ordered_json& master() { return master_; }
  nlohmann::ordered_json& asset() { return asset_; }
  [[nodiscard]] PhotoAsset build() const { return PhotoAsset(master_, asset_); }

 private:
  nlohmann::ordered_json master_;
  nlohmann::ordered_json asset_;
};

}  // namespace zelnor::testing
