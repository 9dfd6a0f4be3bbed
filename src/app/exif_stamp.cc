/*
 * Recognises photos whose EXIF date this program has written, although stamping changes their size
 * on disk. record_stamp stores the cloud size in an extended attribute once the date is confirmed
 * in the file, and is_stamped_copy later compares that size, or falls back to the date when no
 * usable attribute exists.
 */
#include "app/exif_stamp.h"

#include <sys/xattr.h>

#include <array>
#include <charconv>
#include <mutex>
#include <string_view>

#include <exiv2/exiv2.hpp>

#include "functional/string_utils.h"

namespace zelnor {
namespace {

// Read quietly: these checks run for files that are merely present, where a
// debug line per unreadable photo would only be noise.
std::optional<std::string> date_original(const std::filesystem::path& path) {
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
  try {
    // Opening the file as JpegImage makes other formats fail with an Exiv2 error, which becomes an
    // empty result.
    Exiv2::JpegImage image(Exiv2::BasicIo::AutoPtr(new Exiv2::FileIo(path.string())), false);
    image.readMetadata();
    const Exiv2::ExifData& exif = image.exifData();
    auto entry = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
    if (entry == exif.end()) return std::nullopt;
    return entry->toString();
  } catch (const Exiv2::AnyError&) {
    return std::nullopt;
  }
}

bool has_jpeg_name(const std::filesystem::path& path) {
  const std::string name = functional::lower(path.filename().string());
  return name.ends_with(".jpg") || name.ends_with(".jpeg");
}

}  // namespace

// A file without a readable date compares unequal to stamp_date, so it gets no attribute. Negative
// sizes are refused because recorded_cloud_size accepts digits alone.
bool record_stamp(const std::filesystem::path& path, long long cloud_size, const std::string& stamp_date) {
  if (cloud_size < 0 || date_original(path) != stamp_date) return false;
  const std::string value = std::to_string(cloud_size);
  // ENOTSUP and every other refusal are alike here: the date test still
  // recognises the file on later runs.
  return ::setxattr(path.c_str(), CLOUD_SIZE_ATTRIBUTE, value.data(), value.size(), 0) == 0;
}

std::optional<long long> recorded_cloud_size(const std::filesystem::path& path) {
  std::array<char, 32> buffer{};
  const ssize_t length = ::getxattr(path.c_str(), CLOUD_SIZE_ATTRIBUTE, buffer.data(), buffer.size());
  // A value longer than the buffer also gives -1 and counts as unrecorded.
  if (length <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(length));
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return size;
}

bool is_stamped_copy(const std::filesystem::path& path, long long cloud_size,
                     const std::optional<std::string>& stamp_date) {
  // A recorded size settles the matter: with 2048 recorded and 4096 in the cloud the answer is
  // false, even if the dates agree.
  if (auto recorded = recorded_cloud_size(path)) return *recorded == cloud_size;
  if (!stamp_date || !has_jpeg_name(path)) return false;
  return date_original(path) == *stamp_date;
}

}  // namespace zelnor
