#pragma once

// SHA-256 of bytes as they stream past, and of a file on disk: the content
// hash that proves a downloaded file is still the one written.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zelnor {

/// Length of a digest in bytes.
inline constexpr std::size_t SHA256_BYTES = 32;

/// A running SHA-256. Feed it with update(), read it with digest(); digest()
/// may be asked at any point and the hash goes on from there.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  Sha256& update(const void* data, std::size_t size) {
    return update(std::string_view(static_cast<const char*>(data), size));
  }
  /// The 32 bytes of the hash of everything fed so far.
  [[nodiscard]] std::string digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The 32-byte SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_of(std::string_view bytes);

/// The 32-byte SHA-256 of the file at `path`, read once from start to end.
/// Throws std::filesystem::filesystem_error when it cannot be opened or read.
[[nodiscard]] std::string sha256_of_file(const std::filesystem::path& path);

/// Feeds the first `length` bytes of the open file `fd` (from offset 0) to
/// `hash`. Throws std::filesystem::filesystem_error naming `path` when they
/// cannot be read (a file shorter than `length` included).
void hash_file_prefix(int fd, std::size_t length, Sha256& hash, const std::filesystem::path& path);

/// Lower-case hexadecimal of a digest, for log lines and tools.
[[nodiscard]] std::string sha256_hex(std::string_view digest);

}  // namespace zelnor
