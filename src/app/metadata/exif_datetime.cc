#include "app/metadata/exif_datetime.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <exiv2/exiv2.hpp>

#include "client/durable_file.h"
#include "client/log.h"
#include "client/sha256.h"

namespace zelnor {
namespace {

void silence_exiv2() {
  // Exiv2 prints its own warnings to standard error; the program reports what matters.
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

/// DateTimeOriginal of the JPEG at `path`. Throws Exiv2::AnyError on data it
/// cannot read. Exiv2's own reader stops at the image data, so a large photo
/// is not loaded whole.
std::optional<std::string> load_date_time_original(const std::filesystem::path& path) {
  silence_exiv2();
  Exiv2::JpegImage image(Exiv2::BasicIo::AutoPtr(new Exiv2::FileIo(path.string())), false);
  image.readMetadata();
  const Exiv2::ExifData& exif = image.exifData();
  auto entry = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
  if (entry == exif.end()) return std::nullopt;
  return entry->toString();
}

/// A JPEG image over the given bytes. Only JPEG is accepted: a file named .jpg
/// that holds something else is treated as invalid image data.
std::unique_ptr<Exiv2::Image> jpeg_over(const std::string& bytes) {
  Exiv2::BasicIo::AutoPtr io(
      new Exiv2::MemIo(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size())));
  auto image = std::make_unique<Exiv2::JpegImage>(io, false);
  image->readMetadata();
  return image;
}

void check_readable(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::filesystem::filesystem_error("Cannot open file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::fclose(file);
}

void check_writable(const std::filesystem::path& path) {
  // The file is replaced by rename, which needs no write permission on the file
  // itself; a read-only photo must still stay untouched.
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) {
    throw std::filesystem::filesystem_error("Cannot open file for writing", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::fclose(file);
}

}  // namespace

std::optional<std::string> get_photo_exif(Logger& logger, const std::filesystem::path& path) {
  check_readable(path);
  try {
    return load_date_time_original(path);
  } catch (const Exiv2::AnyError&) {
    logger.debug("Error fetching EXIF data for {}", path.string());
    return std::nullopt;
  }
}

std::optional<std::string> read_date_time_original_quietly(const std::filesystem::path& path) {
  try {
    return load_date_time_original(path);
  } catch (const Exiv2::AnyError&) {
    return std::nullopt;
  }
}

std::optional<std::string> set_photo_exif(
    Logger& logger, const std::filesystem::path& path, const std::string& date,
    const std::function<void(std::size_t length, const std::string& sha256)>& before_replace) {
  silence_exiv2();
  check_writable(path);
  std::string original = read_file_bytes(path);
  std::string rewritten;
  try {
    auto image = jpeg_over(original);
    // Keep any XMP packet byte for byte instead of re-serialising it.
    image->writeXmpFromPacket(true);
    Exiv2::ExifData& exif = image->exifData();
    exif["Exif.Thumbnail.DateTime"] = date;
    exif["Exif.Photo.DateTimeOriginal"] = date;
    exif["Exif.Photo.DateTimeDigitized"] = date;
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    if (io.open() != 0) throw Exiv2::Error(Exiv2::kerMemoryTransferFailed);
    Exiv2::DataBuf buffer = io.read(io.size());
    io.close();
    rewritten.assign(reinterpret_cast<const char*>(buffer.pData_), static_cast<std::size_t>(buffer.size_));
  } catch (const Exiv2::AnyError&) {
    logger.debug("Error setting EXIF data for {}", path.string());
    return std::nullopt;
  }
  // The bytes are in memory already: their hash costs no second read.
  std::string hash = sha256_of(rewritten);
  if (before_replace) before_replace(rewritten.size(), hash);
  // Written through a temporary file: a crash mid-write must not leave a
  // truncated photo that a later run would take as already downloaded.
  replace_file_atomically(path, rewritten, std::filesystem::status(path).permissions());
  return hash;
}

}  // namespace zelnor
