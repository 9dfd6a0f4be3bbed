#include "client/paths.h"

#include <algorithm>
#include <filesystem>

namespace zelnor {

// No empty, "." or ".." step and no trailing separator: folding changes nothing.
bool is_normal_path(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  std::size_t start = path.front() == '/' ? 1 : 0;
  while (true) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view step = path.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::string normalise_path(std::string_view path) {
  // Every planned file's path passes here, nearly always already folded.
  if (is_normal_path(path)) return std::string(path);
  if (path.empty()) return ".";
  std::string text = std::filesystem::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

}  // namespace zelnor
