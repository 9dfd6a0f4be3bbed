#include "app/sync/deletion_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string_view>
#include <system_error>

#include "client/durable_file.h"
#include "client/asset.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write deletion ledger", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// Only the last extension is replaced: a.b.session becomes a.b.deleted.
fs::path DeletionLedger::beside_session(const fs::path& session_path) {
  fs::path path = session_path;
  path.replace_extension(".deleted");
  return path;
}

void DeletionLedger::record(const std::string& record_name) const {
  std::error_code ignored;
  const bool existed = fs::exists(path_, ignored);
  Descriptor fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("Cannot open deletion ledger", path_, errno);
  write_all(fd.get(), record_name + "\n", path_);
  if (::fsync(fd.get()) != 0) fail("Cannot flush deletion ledger", path_, errno);
  if (!existed) {
    // A new file is only there after a power cut once its folder entry is.
    const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) fail("Cannot flush folder of deletion ledger", path_, errno);
  }
}

std::set<std::string> DeletionLedger::read() const {
  std::error_code error;
  if (!fs::exists(path_, error)) {
    if (error) fail("Cannot read deletion ledger", path_, error.value());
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
