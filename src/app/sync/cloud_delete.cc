#include "app/sync/cloud_delete.h"

#include <string>

#include <nlohmann/json.hpp>

#include "client/asset.h"
#include "client/log.h"
#include "client/photos.h"
#include "client/record.h"
#include "client/session.h"

namespace zelnor {

using nlohmann::ordered_json;

void delete_photo(Logger& logger, PhotoLibrary& library, const PhotoAsset& photo,
                  const FilenameBuilder& filename_builder) {
  const std::string filename = filename_builder(photo);
  logger.debug("Deleting {} in iCloud...", filename);
  const ordered_json& record = photo.asset_record();
  ordered_json body = {
      {"atomic", true},
      {"desiredKeys", {"isDeleted"}},
      {"operations",
       {{{"operationType", "update"},
         {"record",
          {{"fields", {{"isDeleted", {{"value", 1}}}}},
           {"recordChangeTag", require_key(record, "recordChangeTag")},
           {"recordName", require_key(record, "recordName")},
           {"recordType", "CPLAsset"}}}}}},
      {"zoneID", library.zone_id()},
  };
  RequestOptions options;
  options.data = json_dumps(body);
  options.headers = {{"Content-type", "application/json"}};
  options.logger_name = std::string(PHOTOS_LOGGER);
  library.session().post(url_with_params(library.service_endpoint() + "/records/modify", library.params()),
                         options);
  logger.info("Deleted {} in iCloud", filename);
}

void delete_photo_dry_run(Logger& logger, PhotoLibrary& library, const PhotoAsset& photo,
                          const FilenameBuilder& filename_builder) {
  // A zone without a textual name is logged with an empty one rather than stopping the dry run.
  const auto* zone_name = find_key(library.zone_id(), "zoneName");
  logger.info("[DRY RUN] Would delete {} in iCloud library {}", filename_builder(photo),
              zone_name && zone_name->is_string() ? zone_name->get<std::string>() : std::string());
}

}  // namespace zelnor
