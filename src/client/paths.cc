#include "client/paths.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace zelnor {

// No empty, "." or ".." step and no trailing separator: folding changes nothing.
bool is_normal_path(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  const char* step = path.data() + (path.front() == '/' ? 1 : 0);
  const char* const end = path.data() + path.size();
  for (;;) {
    const auto* slash = static_cast<const char*>(std::memchr(step, '/', static_cast<std::size_t>(end - step)));
    const char* const stop = slash != nullptr ? slash : end;
    const auto length = stop - step;
    if (length == 0 || (step[0] == '.' && (length == 1 || (length == 2 && step[1] == '.')))) return false;
    if (slash == nullptr) return true;
    step = slash + 1;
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
