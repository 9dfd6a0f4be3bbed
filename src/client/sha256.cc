/*
 * Wraps OpenSSL's digest interface in a running hash, and builds on it the one-shot hash of a byte
 * string, the hash of a whole file and the feeding of a file's first bytes into an existing hash.
 * The file readers pass the data on in pieces, retry reads that a signal interrupted, and report
 * failures as filesystem errors that carry the path.
 */
#include "client/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "client/file_descriptor.h"

namespace zelnor {
namespace {

// Reads of a whole file go in pieces this large: few system calls, little memory.
constexpr std::size_t READ_CHUNK = 1 << 20;

[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

// Keeps the OpenSSL type out of the header. Freeing a null context is harmless, so a failed
// allocation needs no special case.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
}

// Defaulted here, where State is complete, as unique_ptr needs to delete it. A moved-from hash has
// no state: it may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return *this;
}

std::string Sha256::digest() const {
  // On a copy, so that the running hash can go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) throw std::bad_alloc();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_MD_CTX_copy_ex(copy, state_->context) == 1 && EVP_DigestFinal_ex(copy, out, &length) == 1;
  // Freed before the check below, so that the throw does not leak the copy.
  EVP_MD_CTX_free(copy);
  if (!ok || length != SHA256_BYTES) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string sha256_of(std::string_view bytes) { return Sha256().update(bytes).digest(); }

void hash_file_prefix(int fd, std::size_t length, Sha256& hash, const std::filesystem::path& path) {
  std::vector<char> buffer(std::min(READ_CHUNK, std::max<std::size_t>(length, 1)));
  std::size_t at = 0;
  while (at < length) {
    // pread takes its own offset and leaves the descriptor's position alone. The last piece is cut
    // to fit: a length of 2,500,000 is asked for as 1,048,576 twice, then 402,848.
    const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), length - at), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot read file", path, errno);
    }
    // End of file before `length` sets no errno, so EIO is supplied.
    if (n == 0) throw_errno("File shorter than expected", path, EIO);
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
}

std::string sha256_of_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw_errno("Cannot open file", path, errno);
  // The whole file is read once, front to back: tell the kernel so.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  std::vector<char> buffer(READ_CHUNK);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot read file", path, errno);
    }
    // Zero means end of file; a short read merely goes round again.
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hash.digest();
}

std::string sha256_hex(std::string_view digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const char c : digest) {
    // Where char is signed, a byte of 128 or more would give a negative index. As unsigned, 0xAB
    // gives 10 and 11, hence "ab".
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace zelnor
