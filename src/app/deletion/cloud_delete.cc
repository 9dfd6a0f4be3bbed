/*
 * Marks an asset deleted with a records/modify request and judges from the answer whether that
 * took effect. delete_photo() serialises the request once, posts it and passes each answer to
 * read_outcome(), whose ModifyOutcome either ends the loop or leads to a wait and another post.
 * The last outcome survives the loop and supplies the result and the error text. The dry run
 * shares none of this and only logs.
 */
#include "app/deletion/cloud_delete.h"

#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/asset.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/photos.h"
#include "client/record.h"
#include "client/session.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// What the service said about one record of a records/modify answer.
struct ModifyOutcome {
  bool deleted = false;
  std::string code;    // serverErrorCode, empty when none
  std::string reason;  // the service's words, or ours when the answer is unusable
};

// A value that is not a string is returned as its JSON text, so a numeric code still shows up in
// the log; a null pointer gives an empty text.
std::string text_of(const ordered_json* value) {
  if (value == nullptr) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

// The answer holds one result per operation; ours is the one with our record
// name (or the only one). Deleted only when it carries no error and reports
// isDeleted set, so an answer we cannot read never counts as a deletion.
ModifyOutcome read_outcome(Response& response, const std::string& record_name) {
  // The last argument turns parse exceptions off: a body that is not JSON becomes a discarded
  // value instead of throwing out of the retry loop.
  ordered_json reply = ordered_json::parse(response.content(), nullptr, false);
  const auto* records = find_key(reply, "records");
  if (records == nullptr || !records->is_array() || records->empty()) {
    return {false, "", "the answer holds no result for the record"};
  }
  const ordered_json* result = &(*records)[0];
  for (const auto& record : *records) {
    const auto* name = find_key(record, "recordName");
    if (name != nullptr && *name == record_name) result = &record;
  }
  // The error is looked for before the fields, so a result that carries both a code and isDeleted
  // counts as refused.
  if (const auto* code = find_key(*result, "serverErrorCode")) {
    return {false, text_of(code), text_of(find_key(*result, "reason"))};
  }
  const auto* fields = find_key(*result, "fields");
  // Each lookup passes a null on to the next, so a gap at any level ends in the same refusal
  // below.
  const auto* flag = fields == nullptr ? nullptr : find_key(*fields, "isDeleted");
  const auto* value = flag == nullptr ? nullptr : find_key(*flag, "value");
  if (value == nullptr || !is_set(*value)) return {false, "", "the answer does not show the record deleted"};
  return {true, "", ""};
}

void sleep_for(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

}  // namespace

bool delete_photo(Logger& logger, PhotoLibrary& library, const PhotoAsset& photo,
                  const FilenameBuilder& filename_builder, const DeleteRetrySleep& sleep) {
  const std::string filename = filename_builder(photo);
  logger.debug("Deleting {} in iCloud...", filename);
  const ordered_json& record = photo.asset_record();
  const ordered_json& record_name = require_key(record, "recordName");
  // In these brace lists, pairs that start with a string form an object and anything else an
  // array. The extra level around the operation is what makes "operations" an array of one object.
  ordered_json body = {
      {"atomic", true},
      {"desiredKeys", {"isDeleted"}},
      {"operations",
       {{{"operationType", "update"},
         {"record",
          {{"fields", {{"isDeleted", {{"value", 1}}}}},
           {"recordChangeTag", require_key(record, "recordChangeTag")},
           {"recordName", record_name},
           {"recordType", "CPLAsset"}}}}}},
      {"zoneID", library.zone_id()},
  };
  RequestOptions options;
  options.data = json_dumps(body);
  options.headers = {{"Content-type", "application/json"}};
  options.logger_name = std::string(PHOTOS_LOGGER);
  const std::string url = url_with_params(library.service_endpoint() + "/records/modify", library.params());
  const std::string name_text = record_name.is_string() ? record_name.get<std::string>() : record_name.dump();

  // With four attempts the waits are 1, 2 and 4 seconds, 7 in all; the fourth answer leaves the
  // loop before any sleep.
  auto wait = DELETE_FIRST_WAIT;
  ModifyOutcome outcome;
  for (int attempt = 1;; ++attempt) {
    Response response = library.session().post(url, options);
    outcome = read_outcome(response, name_text);
    // A busy zone lock clears by itself; every other refusal would only repeat.
    if (outcome.deleted || outcome.code != "TRY_AGAIN_LATER" || attempt == DELETE_ATTEMPTS) break;
    // Converting to seconds as a double keeps fractions, should the first wait ever be no whole
    // second.
    logger.info("iCloud is busy deleting {}, trying again in {} seconds...", filename,
                std::chrono::duration<double>(wait).count());
    (sleep ? sleep : DeleteRetrySleep(sleep_for))(wait);
    wait *= 2;
  }
  if (!outcome.deleted) {
    logger.error("Could not delete {} in iCloud: {}{}", filename, outcome.reason,
                 outcome.code.empty() ? "" : " (" + outcome.code + ")");
    return false;
  }
  logger.info("Deleted {} in iCloud", filename);
  return true;
}

void delete_photo_dry_run(Logger& logger, PhotoLibrary& library, const PhotoAsset& photo,
                          const FilenameBuilder& filename_builder) {
  const auto* zone_name = find_key(library.zone_id(), "zoneName");
  logger.info("[DRY RUN] Would delete {} in iCloud library {}", filename_builder(photo),
              zone_name && zone_name->is_string() ? zone_name->get<std::string>() : std::string());
}

}  // namespace zelnor
