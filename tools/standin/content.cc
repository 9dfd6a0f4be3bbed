/*
 * Produces file contents that look like photos, videos or raw images without storing them in full.
 * A literal keeps its bytes; a generated content keeps a short head at most, plus a length and a
 * seed, and works out each further byte from its offset. That makes every byte a pure function of
 * the content and the offset, so reads of separate ranges fit together exactly. The sizes fixed in
 * generated are what byte_at relies on to lay out heads and segments.
 */
#include "standin/content.h"

#include <algorithm>
#include <stdexcept>

namespace zelnor::standin {
namespace {

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// An 8x8 mid-grey baseline JPEG after its SOI marker: a flat quantisation
// table, one-code Huffman tables, and one block with DC difference 0 followed
// by end-of-block. Comment segments between SOI and this part pad a file to
// any size without making it undecodable.
const std::string& jpeg_body() {
  static const std::string body = [] {
    std::string s = bytes_of({0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00,
                              0x00, 0x01, 0x00, 0x01, 0x00, 0x00});
    s += bytes_of({0xFF, 0xDB, 0x00, 0x43, 0x00}) + std::string(64, '\x01');
    s += bytes_of({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});
    for (int table_class : {0x00, 0x10}) {
      // Each table has a single one-bit code, '0', standing for symbol 0: difference category 0 in
      // the DC table, end of block in the AC table.
      s += bytes_of({0xFF, 0xC4, 0x00, 0x14, table_class, 0x01});
      s += std::string(15, '\0') + std::string(1, '\0');
    }
    s += bytes_of({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    // 0x3F is the whole scan: a 0 bit for DC, a 0 bit for end of block, then six 1 bits to fill
    // the byte. FF D9 ends the image.
    s += bytes_of({0x3F, 0xFF, 0xD9});
    return s;
  }();
  return body;
}

constexpr std::uint64_t JPEG_SEGMENT = 65537;  // marker, length, 65533 data bytes

std::string iso_head(Content::Format format, std::uint64_t length) {
  std::string brand = format == Content::Format::HEIC ? "heic" : "qt  ";
  std::string compat = format == Content::Format::HEIC ? "mif1heic" : "qt  qt  ";
  // The 'ftyp' box is 24 bytes: size, type, brand, version and two compatible brands.
  std::string s = bytes_of({0, 0, 0, 24}) + "ftyp" + brand + std::string(4, '\0') + compat;
  // One 'free' box covers the rest (sizes beyond 4 GiB never occur here).
  auto free_size = static_cast<std::uint32_t>(length - s.size());
  // Box sizes are big-endian and count their own 8-byte header. For a length of 1000 the box has
  // 976 bytes, written 0, 0, 3, 208. The length must be at least 32, which generated sees to.
  s += bytes_of({static_cast<int>(free_size >> 24), static_cast<int>((free_size >> 16) & 255),
                 static_cast<int>((free_size >> 8) & 255), static_cast<int>(free_size & 255)});
  s += "free";
  return s;
}

// Little-endian TIFF header with one empty IFD, the skeleton of a RAW file.
std::string tiff_head() {
  // The 8 at byte 4 is the offset of the directory, right behind the header; its entry count and
  // next-directory offset are zero.
  return bytes_of({'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// The SplitMix64 step: neighbouring inputs give unrelated outputs, and the same input gives the
// same output on every run.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

char filler(std::uint64_t seed, std::uint64_t offset) {
  // Eight neighbouring offsets share one mixed word and each takes its own byte of it: offset 13
  // takes byte 5 of word 1.
  return static_cast<char>(mix(seed ^ (offset >> 3)) >> ((offset & 7) * 8));
}

}  // namespace

Content Content::literal(std::string bytes) {
  Content c;
  c.length_ = bytes.size();
  c.bytes_ = std::make_shared<const std::string>(std::move(bytes));
  return c;
}

Content Content::generated(Format format, std::uint64_t size, std::uint64_t seed) {
  Content c;
  c.format_ = format;
  c.seed_ = seed;
  switch (format) {
    case Format::JPEG: {
      // The start marker and the body make 159 bytes, the smallest JPEG given out; a smaller
      // request is rounded up to that.
      std::uint64_t minimum = 2 + jpeg_body().size();
      std::uint64_t padding = size > minimum ? size - minimum : 0;
      if (padding > 0 && padding < 4) padding = 4;  // a segment needs its 4-byte header
      // The last segment must hold at least its header too.
      if (padding % JPEG_SEGMENT > 0 && padding % JPEG_SEGMENT < 4) padding += 4;
      c.padding_ = padding;
      c.length_ = minimum + padding;
      break;
    }
    case Format::HEIC:
    case Format::QUICKTIME:
      // 24 bytes of 'ftyp' and an empty 'free' box of 8 are the least that forms a whole box list.
      c.length_ = std::max<std::uint64_t>(size, 32);
      c.bytes_ = std::make_shared<const std::string>(iso_head(format, c.length_));
      break;
    case Format::TIFF:
      c.length_ = std::max<std::uint64_t>(size, 14);
      c.bytes_ = std::make_shared<const std::string>(tiff_head());
      break;
    case Format::BYTES:
      c.length_ = size;
      c.bytes_ = std::make_shared<const std::string>();
      break;
  }
  return c;
}

Content::Format Content::format_for_type(const std::string& uti) {
  if (uti == "public.jpeg") return Format::JPEG;
  if (uti == "public.heic" || uti == "public.heif") return Format::HEIC;
  if (uti == "com.apple.quicktime-movie") return Format::QUICKTIME;
  // Looked for only after the exact names, and case-sensitive: "com.adobe.raw-image" gets a TIFF
  // head.
  if (uti.find("raw") != std::string::npos) return Format::TIFF;
  return Format::BYTES;
}

char Content::byte_at(std::uint64_t offset) const {
  // Must come first: a generated JPEG has no bytes_, so the lookup further down would follow a
  // null pointer.
  if (format_ == Format::JPEG) {
    if (offset < 2) return offset == 0 ? '\xFF' : '\xD8';
    std::uint64_t rel = offset - 2;
    if (rel >= padding_) return jpeg_body()[rel - padding_];
    std::uint64_t segment_start = rel / JPEG_SEGMENT * JPEG_SEGMENT;
    std::uint64_t within = rel - segment_start;
    // Every segment but the last is full. With 100 bytes of padding there is one segment, and its
    // length field says 98.
    std::uint64_t segment_size = std::min(JPEG_SEGMENT, padding_ - segment_start);
    std::uint64_t field = segment_size - 2;  // the length field counts itself
    switch (within) {
      case 0: return '\xFF';
      case 1: return '\xFE';
      case 2: return static_cast<char>(field >> 8);
      case 3: return static_cast<char>(field & 255);
      // Letters only, so the comment data never holds 0xFF, the byte that begins a marker.
      default: return static_cast<char>('a' + (static_cast<unsigned char>(filler(seed_, offset)) % 26));
    }
  }
  if (offset < bytes_->size()) return (*bytes_)[offset];
  return filler(seed_, offset);
}

std::string Content::read(std::uint64_t offset, std::uint64_t count) const {
  // Also keeps the subtraction below from wrapping round, as both numbers are unsigned.
  if (offset >= length_) return {};
  count = std::min(count, length_ - offset);
  // True for literals, whose stored bytes are the whole content; generated formats have a shorter
  // head and go byte by byte.
  if (format_ == Format::BYTES && bytes_ && bytes_->size() == length_) {
    return bytes_->substr(offset, count);
  }
  std::string out(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) out[i] = byte_at(offset + i);
  return out;
}

}  // namespace zelnor::standin
