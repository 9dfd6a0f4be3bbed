#include "app/albums/album_links.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/file_descriptor.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::optional<struct stat> lstat_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

EntryIdentity file_identity(AlbumLinkKind kind, const struct stat& info) {
  return {kind, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), ""};
}

std::optional<std::string> link_target(const std::string& path) {
  std::vector<char> buffer(PATH_MAX);
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<MadeEntry> make_symlink(const std::string& library_file, const std::string& entry,
                                      std::error_code& error) {
  const std::string target = relative_target(library_file, entry);
  if (::symlink(target.c_str(), entry.c_str()) != 0) {
    error = last_error();
    return std::nullopt;
  }
  return MadeEntry{{AlbumLinkKind::SYMBOLIC, 0, 0, target}, false, {}};
}

// The bytes of `from` into `to`: shared blocks where the file system allows,
// else copied in the kernel, else read and written.
bool fill_copy(int from, int to, std::error_code& error) {
  if (::ioctl(to, FICLONE, from) == 0) return true;
  off_t copied = 0;
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return true;
    if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    error = last_error();
    return false;
  }
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      return false;
    }
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        error = last_error();
        return false;
      }
      done += w;
    }
  }
}

// The copy's bytes, mode and times are those of the library file.
bool finish_copy(int from, int to, const struct stat& source, std::error_code& error) {
  if (!fill_copy(from, to, error)) return false;
  const std::array<struct timespec, 2> times{source.st_atim, source.st_mtim};
  ::fchmod(to, source.st_mode & 07777);
  ::futimens(to, times.data());
  return true;
}

std::optional<MadeEntry> make_copy(const std::string& library_file, const std::string& entry,
                                   std::error_code& error) {
  FileDescriptor from(::open(library_file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat source {};
  if (!from.valid() || ::fstat(from.get(), &source) != 0) {
    error = last_error();
    return std::nullopt;
  }
  const std::string folder = fs::path(entry).parent_path().string();
  // An unnamed file gets its name only once it is whole, so a crash leaves nothing.
  FileDescriptor unnamed(::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed.valid()) {
    if (!finish_copy(from.get(), unnamed.get(), source, error)) return std::nullopt;
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, entry.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      error = last_error();
      return std::nullopt;
    }
    struct stat made {};
    ::fstat(unnamed.get(), &made);
    return MadeEntry{file_identity(AlbumLinkKind::COPY, made), false, {}};
  }
  // File systems without unnamed files: a hidden temporary name, renamed once whole.
  const fs::path entry_path(entry);
  const std::string temporary =
      (entry_path.parent_path() / ("." + entry_path.filename().string() + ".zelnor-copy")).string();
  struct stat made {};
  {
    FileDescriptor named(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!named.valid()) {
      error = last_error();
      return std::nullopt;
    }
    if (!finish_copy(from.get(), named.get(), source, error) || ::fstat(named.get(), &made) != 0) {
      if (!error) error = last_error();
      ::unlink(temporary.c_str());
      return std::nullopt;
    }
  }
  if (entry_exists(entry)) {
    ::unlink(temporary.c_str());
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
  }
  if (::rename(temporary.c_str(), entry.c_str()) != 0) {
    error = last_error();
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  return MadeEntry{file_identity(AlbumLinkKind::COPY, made), false, {}};
}

bool same_bytes(const std::string& a, const std::string& b) {
  FileDescriptor first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  FileDescriptor second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!first.valid() || !second.valid()) return false;
  std::array<char, 1 << 16> x{};
  std::array<char, 1 << 16> y{};
  while (true) {
    const ssize_t n = ::read(first.get(), x.data(), x.size());
    if (n < 0) return false;
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = ::read(second.get(), y.data() + got, static_cast<std::size_t>(n - got));
      if (m <= 0) return false;
      got += m;
    }
    if (n == 0) return ::read(second.get(), y.data(), 1) == 0;
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

}  // namespace

AlbumLinkKind album_link_kind(std::string_view value) {
  if (value == "symbolic") return AlbumLinkKind::SYMBOLIC;
  if (value == "copy") return AlbumLinkKind::COPY;
  return AlbumLinkKind::HARD;
}

std::string relative_target(const std::string& library_file, const std::string& entry) {
  const fs::path file = fs::absolute(library_file).lexically_normal();
  const fs::path folder = fs::absolute(entry).lexically_normal().parent_path();
  return file.lexically_relative(folder).string();
}

std::optional<MadeEntry> make_entry(AlbumLinkKind kind, const std::string& library_file, const std::string& entry,
                                    std::error_code& error) {
  error.clear();
  switch (kind) {
    case AlbumLinkKind::HARD: {
      if (::link(library_file.c_str(), entry.c_str()) == 0) {
        auto info = lstat_of(entry);
        if (!info) {
          error = last_error();
          return std::nullopt;
        }
        return MadeEntry{file_identity(AlbumLinkKind::HARD, *info), false, {}};
      }
      const int refused = errno;
      if (refused != EXDEV && refused != EPERM && refused != EMLINK) {
        error = {refused, std::generic_category()};
        return std::nullopt;
      }
      auto made = make_symlink(library_file, entry, error);
      if (made) {
        made->fell_back = true;
        made->refusal = std::error_code(refused, std::generic_category());
      }
      return made;
    }
    case AlbumLinkKind::SYMBOLIC:
      return make_symlink(library_file, entry, error);
    case AlbumLinkKind::COPY:
      return make_copy(library_file, entry, error);
  }
  return std::nullopt;
}

bool entry_matches(const std::string& entry, const EntryIdentity& recorded) {
  auto info = lstat_of(entry);
  if (!info) return false;
  if (recorded.kind == AlbumLinkKind::SYMBOLIC) {
    if (!S_ISLNK(info->st_mode)) return false;
    auto target = link_target(entry);
    return target && *target == recorded.target;
  }
  return S_ISREG(info->st_mode) && static_cast<std::uint64_t>(info->st_dev) == recorded.device &&
         static_cast<std::uint64_t>(info->st_ino) == recorded.inode;
}

std::optional<EntryIdentity> identical_entry(AlbumLinkKind kind, const std::string& library_file,
                                             const std::string& entry) {
  auto info = lstat_of(entry);
  if (!info) return std::nullopt;
  if (S_ISLNK(info->st_mode)) {
    // A hard link the file system refused was made a symbolic link.
    if (kind == AlbumLinkKind::COPY) return std::nullopt;
    auto target = link_target(entry);
    if (!target || *target != relative_target(library_file, entry)) return std::nullopt;
    return EntryIdentity{AlbumLinkKind::SYMBOLIC, 0, 0, *target};
  }
  if (!S_ISREG(info->st_mode) || kind == AlbumLinkKind::SYMBOLIC) return std::nullopt;
  auto source = lstat_of(library_file);
  if (!source) return std::nullopt;
  if (kind == AlbumLinkKind::HARD) {
    if (source->st_dev != info->st_dev || source->st_ino != info->st_ino) return std::nullopt;
    return file_identity(AlbumLinkKind::HARD, *info);
  }
  if (source->st_size != info->st_size || !same_bytes(library_file, entry)) return std::nullopt;
  return file_identity(AlbumLinkKind::COPY, *info);
}

bool entry_exists(const std::string& path) { return lstat_of(path).has_value(); }

}  // namespace zelnor
