#include "client/session_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "client/service.h"
#include "client/session_files.h"

namespace zelnor {
namespace {

// A holder writes its id right after it took the lock, and clears it right
// before it lets go: a refused run looks again for so long before it gives
// up on naming the holder.
constexpr auto HOLDER_READ_TIME = std::chrono::seconds(1);
constexpr auto HOLDER_READ_STEP = std::chrono::milliseconds(10);

std::optional<pid_t> pid_in(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long long pid = 0;
  const char* end = text + n;
  const auto [stop, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || pid <= 0 || stop == text || (stop != end && *stop != '\n')) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  // Only a help for the runs refused: a full disk costs their naming of us, nothing else.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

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
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const std::error_code code(errno, std::generic_category());
    throw SessionFilesError("Cannot open the session lock " + path_.string() + ": " + code.message(), code);
  }
  const auto deadline = std::chrono::steady_clock::now() + HOLDER_READ_TIME;
  while (true) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const std::error_code code(errno, std::generic_category());
      close_unheld();
      throw SessionFilesError("Cannot lock " + path_.string() + ": " + code.message(), code);
    }
    const std::optional<pid_t> holder = pid_in(fd_);
    if ((holder && alive(*holder)) || std::chrono::steady_clock::now() >= deadline) {
      close_unheld();
      throw SessionInUse(path_, holder && alive(*holder) ? holder : std::nullopt);
    }
    std::this_thread::sleep_for(HOLDER_READ_STEP);
  }
  write_pid(fd_);
}

SessionLock::~SessionLock() { release(); }

SessionLock::SessionLock(SessionLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SessionLock::release() noexcept {
  if (fd_ < 0) return;
  // Cleared while still held, so that no run refused later reads our id.
  (void)!::ftruncate(fd_, 0);
  close_unheld();
}

void SessionLock::close_unheld() noexcept {
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zelnor
