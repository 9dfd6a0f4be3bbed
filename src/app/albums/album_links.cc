/*
 * Turns one library file into one album entry and records an EntryIdentity by which that entry can
 * be recognised later. make_entry picks the system call for the kind, and each maker fills only
 * the identity fields its kind is compared by: the target for a symbolic link, device, inode and
 * birth time for the others, plus a SHA-256 for a copy. entry_unchanged is the cheap comparison
 * with that record, entry_proven the strict one, and identical_entry builds a fresh record for an
 * entry already on disk. No state is kept between calls; failures reach the caller through errno
 * values turned into error codes.
 */
#include "app/albums/album_links.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>


#include "client/file_descriptor.h"
#include "client/sha256.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must run straight after the failed call, before anything else can overwrite
// it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Looks at the entry itself, never at what a link points to. A failure leaves errno set, which
// make_entry reads after an empty answer.
std::optional<struct stat> stat_at(const EntryAt& at) {
  struct stat info {};
  if (::fstatat(at.folder, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

// Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007. The mask is
// checked because statx can succeed without supplying a birth time; 0 then stands for unknown,
// which entry_proven never accepts as a match.
std::int64_t birth_of(int fd, const char* name, int flags) {
  struct statx info {};
  if (::statx(fd, name, flags, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
}

// Leaves target and sha256 empty; the callers that deal with copies add the hash themselves.
EntryIdentity file_identity(AlbumLinkKind kind, const struct stat& info, std::int64_t born) {
  EntryIdentity identity;
  identity.kind = kind;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.born = born;
  return identity;
}

// Device and inode must both match, since inode numbers are unique only within one file system. A
// freed number can come back for another file, so a match alone does not show that it is the file
// recorded.
bool same_file(const struct stat& info, const EntryIdentity& recorded) {
  return static_cast<std::uint64_t>(info.st_dev) == recorded.device &&
         static_cast<std::uint64_t>(info.st_ino) == recorded.inode;
}

std::optional<std::string> link_target(const EntryAt& at) {
  std::vector<char> buffer(PATH_MAX);
  const ssize_t length = ::readlinkat(at.folder, at.name.c_str(), buffer.data(), buffer.size());
  // readlinkat cuts a long target without saying so, so one that fills the whole buffer may be
  // incomplete and is turned down.
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The regular file named by `at`, opened for reading without following a
// link, and still the file looked at (nothing swapped in between); -1 otherwise.
int open_regular(const EntryAt& at, const struct stat& looked_at) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the stat.
  const int fd = ::openat(at.folder, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != looked_at.st_dev ||
                  info.st_ino != looked_at.st_ino)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Follows links, unlike the entry helpers, because it is given library paths. Anything but a
// regular file gives no hash.
std::optional<std::string> sha256_of_path(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return sha256_of(fd.get());
}

// symlinkat fails with EEXIST when the name is taken, so nothing is replaced. Device, inode and
// birth time stay 0: a symbolic link is recognised by its target text alone.
std::optional<MadeEntry> make_symlink(const std::string& library_file, const EntryAt& at, std::error_code& error) {
  const std::string target = relative_target(library_file, at.path);
  if (::symlinkat(target.c_str(), at.folder, at.name.c_str()) != 0) {
    error = last_error();
    return std::nullopt;
  }
  EntryIdentity identity;
  identity.kind = AlbumLinkKind::SYMBOLIC;
  identity.target = target;
  return MadeEntry{identity, false, {}};
}

// The bytes of `from` into `to`: shared blocks where the file system allows,
// else copied in the kernel, else read and written.
bool fill_copy(int from, int to, std::error_code& error) {
  // A refused clone is not an error; the slower ways below are tried instead.
  if (::ioctl(to, FICLONE, from) == 0) return true;
  off_t copied = 0;
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return true;
    // Falling back is allowed only while nothing has been copied: both file offsets are then still
    // at the start, and the loop below begins with the first byte. An error after some progress
    // ends the copy.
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
    // A write may take fewer bytes than asked: of 65536 read, 40000 may go out first and the
    // remaining 25536 on the next turn.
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

// The copy gets the bytes, mode and times of the library file and is on
// disk before it counts: a power cut must never leave an empty or holey copy
// under the entry's name, to be kept for good. Answers the hash of the bytes
// on disk.
std::optional<std::string> finish_copy(int from, int to, const struct stat& source, std::error_code& error) {
  if (!fill_copy(from, to, error)) return std::nullopt;
  // Mode and times are set after the bytes, as later writes would move the modification time, and
  // before the fsync, so that it covers them too.
  const std::array<struct timespec, 2> times{source.st_atim, source.st_mtim};
  ::fchmod(to, source.st_mode & 07777);
  ::futimens(to, times.data());
  while (::fsync(to) != 0) {
    if (errno != EINTR) {
      error = last_error();
      return std::nullopt;
    }
  }
  // Reads the new file back rather than the source, so the recorded hash describes the copy
  // itself.
  auto hash = sha256_of(to);
  if (!hash) error = last_error();
  return hash;
}

// A whole copy under `temporary` takes the entry's name, never replacing
// what took the name meanwhile.
bool name_copy(const EntryAt& at, const std::string& temporary, std::error_code& error) {
  // Other refusals, such as EEXIST for a name already taken, skip the fallback and are reported as
  // they are.
  if (::renameat2(at.folder, temporary.c_str(), at.folder, at.name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    // A file system without the flag: the window between look and rename is ours alone to lose.
    if (entry_exists(at.folder, at.name)) {
      error = std::make_error_code(std::errc::file_exists);
      return false;
    }
    if (::renameat(at.folder, temporary.c_str(), at.folder, at.name.c_str()) == 0) return true;
  }
  error = last_error();
  return false;
}

// Tries an unnamed file first and uses `temporary` only where the file system has none. Either way
// the sequence is the same: fill, flush, hash, then give the final name, so the name never shows a
// partial copy.
std::optional<MadeEntry> make_copy(const std::string& library_file, const EntryAt& at, const std::string& temporary,
                                   std::error_code& error) {
  FileDescriptor from(::open(library_file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat source {};
  if (!from.valid() || ::fstat(from.get(), &source) != 0) {
    error = last_error();
    return std::nullopt;
  }
  // A directory, for instance, can be opened for reading too, so the type is checked before any
  // file is created.
  if (!S_ISREG(source.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  // An unnamed file gets its name only once it is whole and on disk, so a crash leaves nothing.
  FileDescriptor unnamed(::openat(at.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed.valid()) {
    auto hash = finish_copy(from.get(), unnamed.get(), source, error);
    if (!hash) return std::nullopt;
    // The unnamed file is reached through its descriptor's link in /proc. AT_SYMLINK_FOLLOW is
    // needed, or linkat would try to link that /proc entry itself. A taken name gives EEXIST, and
    // closing the descriptor then discards the copy.
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, self.c_str(), at.folder, at.name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      error = last_error();
      return std::nullopt;
    }
    struct stat made {};
    ::fstat(unnamed.get(), &made);
    // The empty name with AT_EMPTY_PATH asks about the open file itself, so the answer does not
    // depend on what the folder shows by now.
    EntryIdentity identity = file_identity(AlbumLinkKind::COPY, made, birth_of(unnamed.get(), "", AT_EMPTY_PATH));
    identity.sha256 = *hash;
    return MadeEntry{identity, false, {}};
  }
  // Only errors that mean unnamed files are unsupported lead on to the named way; others, such as
  // a full disk or missing permission, are reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    error = last_error();
    return std::nullopt;
  }
  // File systems without unnamed files (exFAT, FAT): a hidden name recorded
  // beforehand, renamed once whole and on disk.
  std::optional<std::string> hash;
  struct stat made {};
  std::int64_t born = 0;
  {
    // O_EXCL refuses a `temporary` that already exists. That return comes before the unlink
    // further down, so a file this call did not create is left in place.
    FileDescriptor named(
        ::openat(at.folder, temporary.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!named.valid()) {
      error = last_error();
      return std::nullopt;
    }
    hash = finish_copy(from.get(), named.get(), source, error);
    if (hash && ::fstat(named.get(), &made) != 0) {
      error = last_error();
      hash.reset();
    }
    born = birth_of(named.get(), "", AT_EMPTY_PATH);
  }
  // The hash is tested first, so a copy that failed part way is never renamed. Both failures
  // remove the temporary file.
  if (!hash || !name_copy(at, temporary, error)) {
    ::unlinkat(at.folder, temporary.c_str(), 0);
    return std::nullopt;
  }
  EntryIdentity identity = file_identity(AlbumLinkKind::COPY, made, born);
  identity.sha256 = *hash;
  return MadeEntry{identity, false, {}};
}

}  // namespace

// The comparison is exact and case-sensitive: "Copy" gives HARD.
AlbumLinkKind album_link_kind(std::string_view value) {
  if (value == "symbolic") return AlbumLinkKind::SYMBOLIC;
  if (value == "copy") return AlbumLinkKind::COPY;
  return AlbumLinkKind::HARD;
}

// Works on the path text alone and resolves no links on disk. The target starts from the entry's
// folder: for /p/2024/a.jpg and the entry /p/Albums/Trip/a.jpg it is ../../2024/a.jpg.
// identical_entry compares against this same text, so a change in its form would make existing
// links look foreign.
std::string relative_target(const std::string& library_file, const std::string& entry) {
  const fs::path file = fs::absolute(library_file).lexically_normal();
  const fs::path folder = fs::absolute(entry).lexically_normal().parent_path();
  return file.lexically_relative(folder).string();
}

std::optional<MadeEntry> make_entry(AlbumLinkKind kind, const std::string& library_file, const EntryAt& at,
                                    const std::string& temporary, std::error_code& error) {
  error.clear();
  switch (kind) {
    case AlbumLinkKind::HARD: {
      if (::linkat(AT_FDCWD, library_file.c_str(), at.folder, at.name.c_str(), 0) == 0) {
        auto info = stat_at(at);
        if (!info) {
          error = last_error();
          return std::nullopt;
        }
        return MadeEntry{file_identity(AlbumLinkKind::HARD, *info, birth_time(at)), false, {}};
      }
      // Kept aside because make_symlink makes calls of its own that can change errno, and the
      // reason is still needed for `refusal`.
      const int refused = errno;
      // Only refusals of hard linking as such lead to a symbolic link: another file system, not
      // permitted, or too many links. EEXIST or ENOENT would not be cured by it and go back to the
      // caller.
      if (refused != EXDEV && refused != EPERM && refused != EMLINK) {
        error = {refused, std::generic_category()};
        return std::nullopt;
      }
      auto made = make_symlink(library_file, at, error);
      if (made) {
        made->fell_back = true;
        made->refusal = std::error_code(refused, std::generic_category());
      }
      return made;
    }
    case AlbumLinkKind::SYMBOLIC:
      return make_symlink(library_file, at, error);
    case AlbumLinkKind::COPY:
      return make_copy(library_file, at, temporary, error);
  }
  return std::nullopt;
}

// No bytes are read, so a copy edited in place still counts as unchanged here; entry_proven is the
// one that notices.
bool entry_unchanged(const EntryAt& at, const EntryIdentity& recorded) {
  auto info = stat_at(at);
  if (!info) return false;
  if (recorded.kind == AlbumLinkKind::SYMBOLIC) {
    if (!S_ISLNK(info->st_mode)) return false;
    auto target = link_target(at);
    return target && *target == recorded.target;
  }
  return S_ISREG(info->st_mode) && same_file(*info, recorded);
}

bool entry_proven(const EntryAt& at, const EntryIdentity& recorded, const std::string& library_file) {
  auto info = stat_at(at);
  if (!info) return false;
  switch (recorded.kind) {
    case AlbumLinkKind::SYMBOLIC: {
      // A link holds no bytes of its own: its target is all there is to it.
      if (!S_ISLNK(info->st_mode)) return false;
      auto target = link_target(at);
      return target && *target == recorded.target;
    }
    case AlbumLinkKind::HARD: {
      if (!S_ISREG(info->st_mode) || !same_file(*info, recorded)) return false;
      // The library file is this very inode: removing the entry takes one name of it, no bytes.
      struct stat library {};
      // stat follows links, so the library path may itself be a link to the inode.
      if (::stat(library_file.c_str(), &library) == 0 && same_file(library, recorded)) return true;
      // The library file is gone or fetched anew: only the inode born when the link was made is ours.
      return recorded.born != 0 && birth_time(at) == recorded.born;
    }
    case AlbumLinkKind::COPY: {
      if (!S_ISREG(info->st_mode)) return false;
      // The bytes decide for a copy; device and inode are not compared. Without a recorded hash
      // the library file's present content is the measure, so if that file is gone or has changed,
      // nothing is proven.
      const std::optional<std::string> expected =
          recorded.sha256.empty() ? sha256_of_path(library_file) : std::optional<std::string>(recorded.sha256);
      if (!expected) return false;
      FileDescriptor fd(open_regular(at, *info));
      if (!fd.valid()) return false;
      const auto hash = sha256_of(fd.get());
      return hash && *hash == *expected;
    }
  }
  return false;
}

// The answer carries the kind found on disk, which can differ from the `kind` asked for: HARD may
// come back as SYMBOLIC.
std::optional<EntryIdentity> identical_entry(AlbumLinkKind kind, const std::string& library_file, const EntryAt& at) {
  auto info = stat_at(at);
  if (!info) return std::nullopt;
  if (S_ISLNK(info->st_mode)) {
    // A hard link the file system refused was made a symbolic link.
    if (kind == AlbumLinkKind::COPY) return std::nullopt;
    auto target = link_target(at);
    if (!target || *target != relative_target(library_file, at.path)) return std::nullopt;
    EntryIdentity identity;
    identity.kind = AlbumLinkKind::SYMBOLIC;
    identity.target = *target;
    return identity;
  }
  if (!S_ISREG(info->st_mode) || kind == AlbumLinkKind::SYMBOLIC) return std::nullopt;
  struct stat source {};
  if (::stat(library_file.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) return std::nullopt;
  if (kind == AlbumLinkKind::HARD) {
    if (source.st_dev != info->st_dev || source.st_ino != info->st_ino) return std::nullopt;
    return file_identity(AlbumLinkKind::HARD, *info, birth_time(at));
  }
  // A cheap test first: files of different sizes cannot hold the same bytes, so neither needs
  // hashing.
  if (source.st_size != info->st_size) return std::nullopt;
  FileDescriptor fd(open_regular(at, *info));
  if (!fd.valid()) return std::nullopt;
  const auto hash = sha256_of(fd.get());
  // If the library file cannot be read its hash is empty, which differs from the one in hand, so
  // the entry is not taken as identical.
  if (!hash || hash != sha256_of_path(library_file)) return std::nullopt;
  EntryIdentity identity = file_identity(AlbumLinkKind::COPY, *info, birth_of(fd.get(), "", AT_EMPTY_PATH));
  identity.sha256 = *hash;
  return identity;
}

std::int64_t birth_time(const EntryAt& at) { return birth_of(at.folder, at.name.c_str(), AT_SYMLINK_NOFOLLOW); }

// pread with its own offset ignores the descriptor's position and leaves it alone, so finish_copy
// can hash right after writing, when that position is at the end. An empty file gives the hash of
// no bytes, not an empty answer.
std::optional<std::string> sha256_of(int fd) {
  Sha256 hash;
  std::vector<char> buffer(1 << 18);
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  return sha256_hex(hash.digest());
}

// The link itself is looked at, so a symbolic link whose target is gone still counts as taking the
// name.
bool entry_exists(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool entry_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace zelnor
