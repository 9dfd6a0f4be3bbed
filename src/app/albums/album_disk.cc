/*
 * Opens, looks for and creates folders of the albums directory one path component at a time,
 * starting from a held descriptor of a base folder and following no symbolic link below it.
 * HeldFolder owns a single descriptor; AlbumsRoot splits a path into steps and walks them with
 * HeldFolder::child(). It keeps the base and the last folder opened or made, so repeated calls for
 * one path skip the walk. That cache goes by path alone, so forget() has to be called when a
 * folder is moved or removed.
 */
#include "app/albums/album_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zelnor {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The character after the root must be a slash: "/a/Albums/x" is within "/a/Albums", "/a/Albums2"
// is not.
bool within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // The source gives up the descriptor, or its destructor would close the one now held here.
    other.fd_ = -1;
  }
  return *this;
}

// Unlike child(), this follows symbolic links, so the base may be reached through one. `error` is
// written only on failure.
HeldFolder HeldFolder::open_path(const std::string& path, std::error_code& error) {
  HeldFolder folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) error = last_error();
  return folder;
}

HeldFolder HeldFolder::child(const std::string& name, std::error_code& error) const {
  // Such names would let openat() leave this folder or cross several levels in one step, where
  // O_NOFOLLOW checks just the last component.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    error = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  HeldFolder folder(::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) error = last_error();
  return folder;
}

HeldFolder HeldFolder::duplicate() const { return HeldFolder(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1); }

bool HeldFolder::sync(std::error_code& error) const {
  while (::fsync(fd_) != 0) {
    if (errno == EINTR) continue;
    // Folders of some file systems cannot be flushed by themselves; their entries go with the file system's own.
    if (errno == EINVAL || errno == EROFS) return true;
    error = last_error();
    return false;
  }
  return true;
}

// The base is the download folder when the albums directory lies inside it, otherwise the albums
// directory's parent. With downloads in /data/photos, /data/photos/Albums gives /data/photos, and
// /mnt/Albums gives /mnt.
AlbumsRoot::AlbumsRoot(std::string root, const std::string& download_root) : root_(std::move(root)) {
  base_path_ = within(root_, download_root) && root_ != download_root
                   ? download_root
                   : fs::path(root_).parent_path().string();
}

bool AlbumsRoot::holds(const std::string& path) const { return within(path, root_); }

bool AlbumsRoot::steps_to(const std::string& path, std::vector<std::string>& steps) const {
  // Below the base only the albums directory's own parent is ever asked for.
  if (!holds(path) && path != fs::path(root_).parent_path().string()) return false;
  // With the base /data/photos, the path /data/photos/Albums/Trips gives the steps "Albums" and
  // "Trips"; the base itself gives none.
  std::string rest = path.substr(base_path_.size());
  steps.clear();
  std::size_t start = 0;
  while (start < rest.size()) {
    if (rest[start] == '/') {
      ++start;
      continue;
    }
    const std::size_t end = rest.find('/', start);
    steps.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

HeldFolder& AlbumsRoot::base(std::error_code& error, bool create) {
  // Opened at first use and then kept. A failed open leaves it invalid, so the next call tries
  // again.
  if (base_.valid()) return base_;
  base_ = HeldFolder::open_path(base_path_, error);
  if (!base_.valid() && create && error == std::errc::no_such_file_or_directory) {
    // Above the albums directory: the user's own path, made as any download folder is.
    error.clear();
    fs::create_directories(base_path_, error);
    if (!error) base_ = HeldFolder::open_path(base_path_, error);
  }
  return base_;
}

HeldFolder AlbumsRoot::open(const std::string& path, std::error_code& error) {
  error.clear();
  // The caller gets a descriptor of its own and may close it without touching the cache.
  if (path == cached_path_ && cached_.valid()) return cached_.duplicate();
  std::vector<std::string> steps;
  if (!steps_to(path, steps)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  HeldFolder& start = base(error, false);
  if (!start.valid()) return {};
  // Walks on a duplicate, so base_ stays open while each assignment below closes the level just
  // left.
  HeldFolder at = start.duplicate();
  for (const std::string& step : steps) {
    at = at.child(step, error);
    if (!at.valid()) return {};
  }
  cached_path_ = path;
  cached_ = at.duplicate();
  return at;
}

// Lists the absent folders, parents first: if only Albums exists, asking for Albums/Trips/2024
// gives the full paths of Trips and 2024. Other failures also return an empty list, so `error` has
// to be read before taking that as nothing missing. A missing base is not listed itself, only the
// steps below it.
std::vector<std::string> AlbumsRoot::missing(const std::string& path, std::error_code& error) {
  error.clear();
  std::vector<std::string> steps;
  std::vector<std::string> absent;
  if (!steps_to(path, steps)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return absent;
  }
  HeldFolder& start = base(error, false);
  bool found = start.valid();
  if (!found && error != std::errc::no_such_file_or_directory) return absent;
  error.clear();
  HeldFolder at = found ? start.duplicate() : HeldFolder();
  std::string so_far = base_path_;
  for (const std::string& step : steps) {
    so_far += "/" + step;
    if (found) {
      at = at.child(step, error);
      if (!at.valid()) {
        if (error != std::errc::no_such_file_or_directory) return {};
        error.clear();
        found = false;
      }
    }
    // Below an absent folder nothing can exist, so the remaining steps are added without asking
    // the disk.
    if (!found) absent.push_back(so_far);
  }
  return absent;
}

// Opens the path like open(), creating what is absent from the top down. `made` hears of a new
// folder only after its parent is flushed, and only for the albums directory and below. Folders
// already created stay when a later step fails.
HeldFolder AlbumsRoot::make(const std::string& path, const std::function<void(const MadeFolder&)>& made,
                            std::error_code& error) {
  error.clear();
  std::vector<std::string> steps;
  if (!steps_to(path, steps)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  HeldFolder& start = base(error, true);
  if (!start.valid()) return {};
  HeldFolder at = start.duplicate();
  std::string so_far = base_path_;
  for (const std::string& step : steps) {
    so_far += "/" + step;
    HeldFolder next = at.child(step, error);
    if (!next.valid() && error == std::errc::no_such_file_or_directory) {
      error.clear();
      // EEXIST means someone else created the name in between; the child() call that follows still
      // refuses it if it is a link or a file.
      if (::mkdirat(at.fd(), step.c_str(), 0777) != 0 && errno != EEXIST) {
        error = last_error();
        return {};
      }
      next = at.child(step, error);
      if (!next.valid()) return {};
      // The new folder's name is on disk before anything counts on it.
      if (!at.sync(error)) return {};
      MadeFolder folder{so_far, {}};
      if (holds(so_far) && ::fstat(next.fd(), &folder.info) == 0) made(folder);
    }
    // Reached with an error other than absence, such as a file or link of that name, which is left
    // as it is.
    if (!next.valid()) return {};
    at = std::move(next);
  }
  cached_path_ = path;
  cached_ = at.duplicate();
  return at;
}

void AlbumsRoot::forget(const std::string& path) {
  // Forgetting Albums/Trips also drops a cached Albums/Trips/2024, while a cached Albums stays.
  if (within(cached_path_, path)) {
    cached_path_.clear();
    cached_ = HeldFolder();
  }
}

}  // namespace zelnor
