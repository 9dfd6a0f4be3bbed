#include "app/plan/paths.h"

namespace zelnor {

std::string join_path(std::string_view folder, std::string_view child) {
  if (!child.empty() && child.front() == '/') return std::string(child);
  if (folder.empty()) return std::string(child);
  std::string joined(folder);
  if (joined.back() != '/') joined += '/';
  joined += child;
  return joined;
}

std::string add_size_to_path(std::string_view path, long long bytes) {
  // Only the file name is looked at, so a dot in a folder name cannot move the
  // size into the folder part.
  const auto slash = path.rfind('/');
  const auto name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < name_start) return std::string(path);
  std::string result(path.substr(0, dot));
  result += '-';
  result += std::to_string(bytes);
  result += path.substr(dot);
  return result;
}

}  // namespace zelnor
