/*
 * Checks with stat and access alone whether downloads could be written below a folder, and words
 * the first obstacle as one line. An existing root is tested itself; for a missing one, the
 * nearest existing ancestor is tested in its place.
 */
#include "app/transfer/download_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace zelnor {
namespace {

std::string reason(int error) { return std::generic_category().message(error); }

std::string cannot_create(const std::string& root, int error) {
  return fmt::format("Could not create folder {}: {}", root, reason(error));
}

}  // namespace

std::optional<std::string> download_folder_problem(const std::string& root) {
  if (root.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(root.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return cannot_create(root, ENOTDIR);
    // Adding an entry to a folder takes both write and search permission.
    if (::access(root.c_str(), W_OK | X_OK) != 0) {
      return fmt::format("Could not write in the download folder {}: {}", root, reason(errno));
    }
    return std::nullopt;
  }
  if (errno != ENOENT) return cannot_create(root, errno);
  // A folder still to be made: the nearest one that is there must take it.
  std::filesystem::path existing = std::filesystem::path(root).parent_path();
  // With a/b/c and only a present, this tries a/b, then stops at a, leaving its data in `info`.
  while (!existing.empty() && ::stat(existing.c_str(), &info) != 0) {
    if (errno != ENOENT) return cannot_create(root, errno);
    existing = existing.parent_path();
  }
  const std::string parent = existing.empty() ? std::string(".") : existing.string();
  // A relative path can run out of parents, so `info` must be filled from the working directory
  // before the type test below.
  if (existing.empty() && ::stat(parent.c_str(), &info) != 0) return cannot_create(root, errno);
  if (!S_ISDIR(info.st_mode)) return cannot_create(root, ENOTDIR);
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return cannot_create(root, errno);
  return std::nullopt;
}

}  // namespace zelnor
