#include "app/web/data_dir.h"

#include <system_error>

namespace zelnor {

std::vector<std::filesystem::path> data_directory_candidates() {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  // A relocated install (a tarball unpacked anywhere) finds its data through
  // the executable's own location before the configured prefix.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) candidates.push_back(exe.parent_path().parent_path() / "share" / "zelnor");
#ifdef ZELNOR_INSTALL_DATA_DIR
  candidates.emplace_back(ZELNOR_INSTALL_DATA_DIR);
#endif
#ifdef ZELNOR_SOURCE_DATA_DIR
  candidates.emplace_back(ZELNOR_SOURCE_DATA_DIR);
#endif
  return candidates;
}

std::optional<std::filesystem::path> find_data_directory() {
  for (const auto& candidate : data_directory_candidates()) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate / "templates" / "index.html", error))
      return candidate;
  }
  return std::nullopt;
}

}  // namespace zelnor
