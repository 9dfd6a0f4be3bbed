#include "client/album_page.h"

#include <algorithm>
#include <iterator>

#include "client/log.h"
#include "client/record.h"
#include "client/session.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

Logger& photos_logger() { return Logger::get(PHOTOS_LOGGER); }

// The text that names a record in a log line, whatever the record holds.
std::string record_label(const ordered_json& record) {
  const auto* name = find_key(record, "recordName");
  if (name != nullptr && name->is_string()) return name->get<std::string>();
  return name == nullptr ? std::string("(no name)") : name->dump();
}

std::string lean_label(const listing::Record& record) {
  return record.name.kind == listing::Kind::TEXT ? std::string(record.name.text) : std::string("(no name)");
}

void log_missing_asset(const std::string& label) {
  photos_logger().error("Skipping master record {}: its asset record is missing from the listing", label);
}

}  // namespace

AlbumPage::AlbumPage(std::shared_ptr<const listing::Page> lean) : sync_token_(lean->sync_token) {
  for (const auto& record : lean->records) {
    if (record.type == listing::RecordType::ASSET) {
      if (record.master_ref.kind != listing::Kind::TEXT) {
        photos_logger().error("Skipping asset record {}: it names no master record", lean_label(record));
        continue;
      }
      lean_assets_.emplace_back(record.master_ref.text, &record);
    } else if (record.type == listing::RecordType::MASTER) {
      lean_masters_.push_back(&record);
      names_.push_back(record.name.kind == listing::Kind::TEXT ? record.name.text : std::string_view());
    }
  }
  // Records lie in page order, so their addresses break ties in that order.
  std::sort(lean_assets_.begin(), lean_assets_.end());
  lean_ = std::move(lean);
}

// An asset record that names no master cannot be paired; it is left out and
// its master, if any, is skipped by the walk.
AlbumPage::AlbumPage(ordered_json reply) {
  if (!reply.is_object() || !reply.contains("records")) throw MissingKeyError("records");
  auto& records = reply["records"];
  if (!records.is_array()) throw MissingKeyError("records");
  for (auto& record : records) {
    const auto* type = find_key(record, "recordType");
    if (type == nullptr || !type->is_string()) continue;
    if (*type == "CPLAsset") {
      const auto* fields = find_key(record, "fields");
      const auto* master_ref = fields == nullptr ? nullptr : find_key(*fields, "masterRef");
      const auto* value = master_ref == nullptr ? nullptr : find_key(*master_ref, "value");
      const auto* key = value == nullptr ? nullptr : find_key(*value, "recordName");
      if (key == nullptr || !key->is_string()) {
        photos_logger().error("Skipping asset record {}: it names no master record", record_label(record));
        continue;
      }
      std::string name = key->get<std::string>();
      assets_.insert_or_assign(std::move(name), std::move(record));
    } else if (*type == "CPLMaster") {
      const auto* name = find_key(record, "recordName");
      tree_names_.push_back(name != nullptr && name->is_string() ? name->get<std::string>() : std::string());
      masters_.push_back(std::move(record));
    }
  }
  // Views are taken once the names no longer move.
  names_.assign(tree_names_.begin(), tree_names_.end());
  if (const auto* token = find_key(reply, "syncToken"); token != nullptr && token->is_string()) {
    sync_token_ = token->get<std::string>();
  }
}

std::optional<PhotoAsset> AlbumPage::take_asset(std::size_t index) {
  if (lean_) {
    const listing::Record& master = *lean_masters_[index];
    const std::string_view name = names_[index];
    if (master.name.kind == listing::Kind::TEXT) {
      const auto after = std::upper_bound(lean_assets_.begin(), lean_assets_.end(), name,
                                          [](std::string_view key, const auto& entry) { return key < entry.first; });
      if (after != lean_assets_.begin() && std::prev(after)->first == name) {
        return PhotoAsset(lean_, master, *std::prev(after)->second);
      }
    }
    log_missing_asset(lean_label(master));
    return std::nullopt;
  }
  ordered_json master = std::move(masters_[index]);
  const auto* id = find_key(master, "recordName");
  const auto asset = id != nullptr && id->is_string() ? assets_.find(id->get<std::string>()) : assets_.end();
  if (asset != assets_.end()) return PhotoAsset(std::move(master), asset->second);
  log_missing_asset(record_label(master));
  return std::nullopt;
}

RequestOptions photos_post_options(std::string body) {
  RequestOptions options;
  options.data = std::move(body);
  options.headers = {{"Content-type", "text/plain"}};
  options.logger_name = std::string(PHOTOS_LOGGER);
  return options;
}

AlbumPage fetch_album_page(TrelvaneSession& session, PageQuery query, ReplyHead* head, listing::PageReader* reader) {
  std::shared_ptr<const listing::Page> lean;
  RequestOptions options = photos_post_options(std::move(query.body));
  options.json_reader = [&lean, reader](std::string& reply) {
    lean = reader != nullptr ? reader->read(reply) : listing::read_page(reply);
    return lean != nullptr;
  };
  Response response = session.post(query.url, options);
  if (head != nullptr) *head = ReplyHead{response.url(), response.headers()};
  if (lean) return AlbumPage(std::move(lean));
  return AlbumPage(response.json());
}

}  // namespace zelnor
