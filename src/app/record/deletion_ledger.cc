#include "app/record/deletion_ledger.h"

#include <sstream>
#include <string_view>
#include <system_error>

#include "client/asset.h"
#include "client/durable_file.h"

namespace zelnor {

namespace fs = std::filesystem;

fs::path DeletionLedger::beside_session(const fs::path& session_path) {
  fs::path path = session_path;
  path.replace_extension(".deleted");
  return path;
}

void DeletionLedger::record(const std::string& record_name) const {
  append_durably(path_, record_name + "\n", fs::perms::owner_read | fs::perms::owner_write);
}

std::set<std::string> DeletionLedger::read() const {
  std::error_code error;
  if (!fs::exists(path_, error)) {
    if (error) throw fs::filesystem_error("Cannot read deletion ledger", path_, error);
    return {};
  }
  std::istringstream lines(read_file_bytes(path_));
  std::set<std::string> names;
  // A line cut short by a crash names no asset of ours; it only ever costs an
  // extra kept file.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

std::string ledger_name(const PhotoAsset& photo) {
  const auto& record = photo.asset_record();
  if (!record.is_object()) return {};
  const auto name = record.find("recordName");
  if (name == record.end() || !name->is_string()) return {};
  return name->get<std::string>();
}

}  // namespace zelnor
