#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zelnor::standin {

/// The bytes of one rendition: either literal (a sample file) or generated on
/// demand from a seed, so that large and numerous files cost no memory.
/// Generated files are structurally valid for their kind (a JPEG decodes, an
/// ISO media file has a well-formed box list), padded to the asked size.
/// Immutable; safe to share between threads.
class Content {
 public:
  enum class Format { BYTES, JPEG, HEIC, QUICKTIME, TIFF };

  static Content literal(std::string bytes);
  /// REQUIRES: size > 0. The length may come out a few bytes larger than asked
  /// when the format needs a minimum size.
  static Content generated(Format format, std::uint64_t size, std::uint64_t seed);
  /// The generated format that suits a uniform type identifier.
  static Format format_for_type(const std::string& uti);

  [[nodiscard]] std::uint64_t length() const { return length_; }
  /// Up to `count` bytes from `offset` (fewer at the end).
  [[nodiscard]] std::string read(std::uint64_t offset, std::uint64_t count) const;

 private:
  Content() = default;
  [[nodiscard]] char byte_at(std::uint64_t offset) const;

  std::shared_ptr<const std::string> bytes_;
  Format format_ = Format::BYTES;
  std::uint64_t length_ = 0;
  std::uint64_t seed_ = 0;
  std::uint64_t padding_ = 0;  // JPEG: bytes of comment segments after SOI
};

}  // namespace zelnor::standin
