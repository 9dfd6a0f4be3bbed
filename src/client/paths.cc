#include "client/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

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

bool folder_ignores_case(const std::string& folder) {
  // New folders take their file system's (and on ext4 their parent's) rule.
  std::string probe_folder = folder.empty() ? std::string(".") : folder;
  struct stat info {};
  while (::stat(probe_folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    const std::size_t slash = probe_folder.rfind('/');
    if (slash == std::string::npos) {
      probe_folder = ".";
      break;
    }
    probe_folder = slash == 0 ? "/" : probe_folder.substr(0, slash);
  }
  // One fixed name, so that what a killed probe left is found and removed by
  // the next probe of the folder instead of staying for good.
  const std::string lower = probe_folder + "/.zelnor-case-probe.tmp";
  int fd = -1;
  for (int tries = 0; tries < 20 && fd < 0; ++tries) {
    fd = ::open(lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    struct stat left {};
    if (::lstat(lower.c_str(), &left) == 0 && S_ISREG(left.st_mode) && left.st_size == 0 &&
        left.st_mtime < ::time(nullptr) - 10) {
      (void)::unlink(lower.c_str());  // a killed probe's
    } else {
      ::usleep(10'000);  // another process is probing the folder this moment
    }
  }
  if (fd < 0) return false;
  struct stat made {};
  const bool have_made = ::fstat(fd, &made) == 0;
  ::close(fd);
  std::string upper = lower;
  for (std::size_t at = probe_folder.size() + 1; at < upper.size(); ++at) {
    if (upper[at] >= 'a' && upper[at] <= 'z') upper[at] = static_cast<char>(upper[at] - 'a' + 'A');
  }
  struct stat other {};
  const bool same = have_made && ::stat(upper.c_str(), &other) == 0 && other.st_dev == made.st_dev &&
                    other.st_ino == made.st_ino;
  (void)::unlink(lower.c_str());
  return same;
}

}  // namespace zelnor
