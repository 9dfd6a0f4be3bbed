#include "client/durable_file.h"

#include "client/file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelnor {
namespace {

// Takes the error as an argument because building the exception could itself change errno.
[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::size_t TAG_LENGTH = 8;
constexpr std::string_view TAG_LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// A writer locks its temporary file at once; one that nobody holds and that
// is this old lost its writer.
constexpr auto LEFTOVER_AGE = std::chrono::seconds(10);

std::string random_tag() {
  unsigned char bytes[TAG_LENGTH];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters, and O_EXCL guards it.
    thread_local std::mt19937_64 generator(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
    for (auto& byte : bytes) byte = static_cast<unsigned char>(generator());
  }
  std::string tag;
  for (unsigned char byte : bytes) tag += TAG_LETTERS[byte % TAG_LETTERS.size()];
  return tag;
}

bool is_tag(std::string_view text) {
  return text.size() == TAG_LENGTH &&
         std::all_of(text.begin(), text.end(), [](char c) { return TAG_LETTERS.find(c) != std::string_view::npos; });
}

}  // namespace

void discard_replacement_leftovers(const std::filesystem::path& path) {
  const std::filesystem::path folder = folder_of_file(path);
  const std::string base = path.filename().string();
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return;
  const int listed = ::dup(folder_fd.get());
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.' ||
        !name.ends_with(TEMPORARY_SUFFIX)) {
      continue;
    }
    const std::string_view middle =
        name.substr(base.size() + 1, name.size() - base.size() - 1 - TEMPORARY_SUFFIX.size());
    const bool legacy = name.size() == base.size() + TEMPORARY_SUFFIX.size();
    if (!legacy && !is_tag(middle)) continue;
    FileDescriptor fd(::openat(folder_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (!legacy) {
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::seconds(opened.st_mtim.tv_sec) + std::chrono::nanoseconds(opened.st_mtim.tv_nsec));
      if (now - modified < LEFTOVER_AGE || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    }
    // Still the file looked at, not one made under that name meanwhile.
    struct stat named {};
    if (::fstatat(folder_fd.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      ::unlinkat(folder_fd.get(), entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

std::string read_file_bytes(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("Cannot open file", path, errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot read file", path, errno);
    }
    // The end is found by a read of zero bytes rather than a size asked for beforehand, so a file
    // that grows meanwhile is still read to its end.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             std::filesystem::perms permissions) {
  {
    // What older versions left under their one fixed name.
    std::filesystem::path legacy = path;
    legacy += TEMPORARY_SUFFIX;
    ::unlink(legacy.c_str());
  }
  // A name of its own (as mkstemp makes one) and 0666 less the umask, which
  // mkstemp's fixed 0600 would not give.
  std::filesystem::path temporary;
  int created = -1;
  for (int attempt = 0; created < 0; ++attempt) {
    temporary = path;
    temporary += "." + random_tag() + std::string(TEMPORARY_SUFFIX);
    created = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created < 0 && (errno != EEXIST || attempt >= 16)) {
      throw_errno("Cannot create temporary file", temporary, errno);
    }
  }
  FileDescriptor fd(created);
  // Held until the rename: a leftover that nobody holds is one whose writer died.
  ::flock(fd.get(), LOCK_EX | LOCK_NB);

  auto fail = [&](const char* what, int error) {
    ::unlink(temporary.c_str());
    fd.close();
    throw_errno(what, temporary, error);
  };
  if (permissions != std::filesystem::perms::unknown &&
      ::fchmod(fd.get(), static_cast<mode_t>(permissions & std::filesystem::perms::mask)) != 0) {
    fail("Cannot set permissions of temporary file", errno);
  }
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write temporary file", errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Without the flush a crash soon after the rename can leave an empty file
  // under the final name on some file systems.
  try {
    fsync_descriptor(fd.get(), temporary);
  } catch (const std::filesystem::filesystem_error& error) {
    fail("Cannot flush temporary file", error.code().value());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fd.close();
    throw std::filesystem::filesystem_error("Cannot replace file", temporary, path,
                                            std::error_code(error, std::generic_category()));
  }
  // The bytes were flushed before the rename: a late error of close() has nothing left to lose.
  fd.close();
  fsync_folder(folder_of_file(path));
}

void append_durably(const std::filesystem::path& path, std::string_view bytes,
                    std::filesystem::perms permissions) {
  std::error_code ignored;
  // Must be asked before open, which creates the file. If the check itself fails, the file counts
  // as new, which costs only an extra folder flush.
  const bool existed = std::filesystem::exists(path, ignored);
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                           static_cast<mode_t>(permissions & std::filesystem::perms::mask)));
  if (fd.get() < 0) throw_errno("Cannot open file", path, errno);
  // O_APPEND puts each write at the current end of the file. A failure partway leaves the bytes
  // already appended in place.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot write file", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  fsync_descriptor(fd.get(), path);
  if (int error = fd.close(); error != 0) throw_errno("Cannot close file", path, error);
  if (!existed) fsync_folder(folder_of_file(path));
}

void fsync_descriptor(int fd, const std::filesystem::path& path) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems (and pipes) cannot flush at all; there is nothing to wait for.
    if (errno == EINVAL || errno == EROFS) return;
    throw_errno("Cannot flush file to disk", path, errno);
  }
}

void fsync_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("Cannot open file", path, errno);
  fsync_descriptor(fd.get(), path);
}

void fsync_folder(const std::filesystem::path& folder) {
  // O_DIRECTORY makes the open fail if the path is not a folder.
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("Cannot open folder", folder, errno);
  fsync_descriptor(fd.get(), folder);
}

std::filesystem::path folder_of_file(const std::filesystem::path& path) {
  // parent_path of a bare name is empty, which fsync_folder could not open.
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace zelnor
