#include "client/paths.h"

#include <filesystem>

namespace zelnor {

std::string normalise_path(std::string_view path) {
  if (path.empty()) return ".";
  std::string text = std::filesystem::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

}  // namespace zelnor
