/*
 * Opens the account's lock file and tries to take an exclusive flock on it without blocking. On
 * success the descriptor stays in the object, and closing it is what gives the lock up. When the
 * lock is refused, the kernel's lock list is searched for the holder, whose process id goes into
 * the exception.
 */
#include "client/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "client/service.h"
#include "client/session_files.h"

namespace zelnor {
namespace {

// The process that holds a flock on the file open as `fd`, as the kernel
// lists it in /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"):
// nothing is written to find it out, and it is never stale.
std::optional<pid_t> flock_holder(int fd) {
  // The lock list names a file by device and inode, not by path, so both are taken from the open
  // descriptor.
  struct stat file {};
  if (::fstat(fd, &file) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, where;
    long long pid = 0;
    if (!(fields >> id >> kind) || kind != "FLOCK") continue;  // "->" marks a waiter
    if (!(fields >> mode >> access >> pid >> where) || pid <= 0) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    // Device numbers are in hexadecimal and the inode in decimal: "fe:00:1234" is major 254, minor
    // 0, inode 1234.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number == major(file.st_dev) && minor_number == minor(file.st_dev) && inode == file.st_ino) {
      return static_cast<pid_t>(pid);
    }
  }
  return std::nullopt;
}

}  // namespace

// The base class is initialised first, so the message is built before lock_path is moved from.
SessionInUse::SessionInUse(std::filesystem::path lock_path, std::optional<pid_t> holder)
    : std::runtime_error(lock_path.string() + " is held by " +
                         (holder ? "process " + std::to_string(*holder) : std::string("another process"))),
      lock_path_(std::move(lock_path)),
      holder_(holder) {}

std::filesystem::path SessionLock::path_for(const std::filesystem::path& cookie_directory,
                                            std::string_view apple_id) {
  return cookie_directory / (cookie_file_name(apple_id) + ".lock");
}

SessionLock::SessionLock(const std::filesystem::path& cookie_directory, std::string_view apple_id)
    : path_(path_for(cookie_directory, apple_id)) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link; O_CLOEXEC keeps a program
  // started by this one from inheriting the descriptor and with it the lock.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const std::error_code code(errno, std::generic_category());
    throw SessionFilesError("Cannot open the session lock " + path_.string() + ": " + code.message(), code);
  }
  // A holder that lets go just now is no longer listed: then the lock is free.
  for (int look = 0;; ++look) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const std::error_code code(errno, std::generic_category());
      close_unheld();
      throw SessionFilesError("Cannot lock " + path_.string() + ": " + code.message(), code);
    }
    const std::optional<pid_t> holder = flock_holder(fd_);
    // With no holder listed, looks 0 and 1 go round again; look 2 gives up and reports an unnamed
    // process.
    if (holder || look >= 2) {
      // A constructor that throws gets no destructor call, so the descriptor must be closed here.
      close_unheld();
      throw SessionInUse(path_, holder);
    }
  }
}

SessionLock::~SessionLock() { release(); }

SessionLock::SessionLock(SessionLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  // Without this test a self-move would release the lock it is meant to keep.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    // The source is left with -1, so its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SessionLock::release() noexcept {
  if (fd_ >= 0) close_unheld();
}

void SessionLock::close_unheld() noexcept {
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zelnor
