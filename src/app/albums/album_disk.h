#pragma once

// Folders below the albums directory, reached one step at a time through
// descriptors held open and never through a link: an album folder that was
// replaced by a link (to the library's own date folder, or anywhere else)
// is not a folder of the tree, and nothing behind it is looked at, made or
// removed.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zelnor {

/// A folder open by descriptor (closed with the object).
class HeldFolder {
 public:
  HeldFolder() = default;
  explicit HeldFolder(int fd) : fd_(fd) {}
  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  /// The folder at a path the user gave: links on the way are followed.
  static HeldFolder open_path(const std::string& path, std::error_code& error);

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  /// The folder `name` in this one, when it is a real folder (ELOOP or
  /// ENOTDIR for a link or a file, ENOENT when nothing is there).
  [[nodiscard]] HeldFolder child(const std::string& name, std::error_code& error) const;
  /// A second descriptor of the same folder.
  [[nodiscard]] HeldFolder duplicate() const;
  /// Flushes the folder's own entries (names made or removed in it) to disk.
  bool sync(std::error_code& error) const;

 private:
  int fd_ = -1;
};

/// A folder made below the albums directory, as it was made.
struct MadeFolder {
  std::string path;
  struct stat info {};
};

/// The albums directory of one pass. Inside the download directory, every
/// folder from the download directory down is a real folder, never a link
/// (the albums directory itself included); elsewhere, the path down to the
/// albums directory's parent is the user's to choose and is followed.
class AlbumsRoot {
 public:
  /// `root` and `download_root` absolute and normalised.
  AlbumsRoot(std::string root, const std::string& download_root);

  [[nodiscard]] const std::string& path() const { return root_; }
  /// Whether `path` is the albums directory or below it.
  [[nodiscard]] bool holds(const std::string& path) const;

  /// The folder at `path` (at or below the albums directory): every step a
  /// real folder. Invalid, with the reason, otherwise (ENOENT: a step is missing).
  HeldFolder open(const std::string& path, std::error_code& error);
  /// The folders from the albums directory down to `path` that are missing,
  /// the top one first; an error when a step is a link or a file.
  std::vector<std::string> missing(const std::string& path, std::error_code& error);
  /// open(), making the missing steps first; each step made below the albums
  /// directory (or the directory itself) is told to `made`, and the folder
  /// holding it is flushed so that its name is on disk.
  HeldFolder make(const std::string& path, const std::function<void(const MadeFolder&)>& made,
                  std::error_code& error);
  /// The folder at `path` was removed: a descriptor kept of it, or of a
  /// folder below, is not to be handed out again.
  void forget(const std::string& path);

 private:
  // The steps from the base to `path`; false when `path` is not at or below the root.
  [[nodiscard]] bool steps_to(const std::string& path, std::vector<std::string>& steps) const;
  HeldFolder& base(std::error_code& error, bool create);

  std::string root_;
  std::string base_path_;  // the download directory, or the root's parent
  HeldFolder base_;
  // The folder opened last, by path: the entries of one album share it.
  std::string cached_path_;
  HeldFolder cached_;
};

}  // namespace zelnor
