#include "client/durable_file.h"

#include "client/file_descriptor.h"

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelnor {
namespace {

[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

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
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::filesystem::path unique_temporary_name(const std::filesystem::path& path) {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device random;
  std::string tag;
  for (int i = 0; i < 4; ++i) {
    const unsigned word = random();
    for (int nibble = 0; nibble < 4; ++nibble) tag += digits[(word >> (4 * nibble)) & 15];
  }
  std::filesystem::path temporary = path;
  temporary += "." + tag + ".tmp";
  return temporary;
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             std::filesystem::perms permissions) {
  // A name of this write's own: two writers of one file (two processes, or
  // two threads) never write into each other's temporary file, and no
  // leftover is ever taken for ours. O_EXCL refuses anything already there.
  std::filesystem::path temporary;
  int opened = -1;
  for (int tries = 0; tries < 8 && opened < 0; ++tries) {
    temporary = unique_temporary_name(path);
    opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (opened < 0 && errno != EEXIST) break;
  }
  FileDescriptor fd(opened);
  if (fd.get() < 0) throw_errno("Cannot create temporary file", temporary, errno);
  // Earlier versions wrote through the one name "<path>.tmp"; no writer of
  // this version does, so what is left there is an interrupted old write.
  std::filesystem::path legacy = path;
  legacy += ".tmp";
  (void)::unlink(legacy.c_str());

  auto fail = [&](const char* what, int error) {
    fd.close();
    ::unlink(temporary.c_str());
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
  if (int error = fd.close(); error != 0) {
    ::unlink(temporary.c_str());
    throw_errno("Cannot close temporary file", temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::filesystem::filesystem_error("Cannot replace file", temporary, path,
                                            std::error_code(error, std::generic_category()));
  }
  fsync_folder(folder_of_file(path));
}

void append_durably(const std::filesystem::path& path, std::string_view bytes,
                    std::filesystem::perms permissions) {
  std::error_code ignored;
  const bool existed = std::filesystem::exists(path, ignored);
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                           static_cast<mode_t>(permissions & std::filesystem::perms::mask)));
  if (fd.get() < 0) throw_errno("Cannot open file", path, errno);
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
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("Cannot open folder", folder, errno);
  fsync_descriptor(fd.get(), folder);
}

std::filesystem::path folder_of_file(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace zelnor
