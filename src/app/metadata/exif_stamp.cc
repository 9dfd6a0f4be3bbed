/*
 * Remembers on a local file how long its cloud version was, so a later run can recognise the copy
 * by comparing lengths. record_stamp re-reads the date before it sets the attribute, and
 * recorded_cloud_size parses that text back strictly. is_stamped_copy asks the attribute first and
 * turns to the file name and the date only when recorded_cloud_size gives nothing.
 */
#include "app/metadata/exif_stamp.h"

#include <sys/xattr.h>

#include <array>
#include <charconv>
#include <string_view>

#include "app/metadata/exif_datetime.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

bool has_jpeg_name(const std::filesystem::path& path) {
  const std::string name = functional::lower(path.filename().string());
  return name.ends_with(".jpg") || name.ends_with(".jpeg");
}

}  // namespace

bool record_stamp(const std::filesystem::path& path, long long cloud_size, const std::string& stamp_date) {
  if (cloud_size < 0 || read_date_time_original_quietly(path) != stamp_date) return false;
  const std::string value = std::to_string(cloud_size);
  // ENOTSUP and every other refusal are alike here: the date test still
  // recognises the file on later runs.
  return ::setxattr(path.c_str(), CLOUD_SIZE_ATTRIBUTE, value.data(), value.size(), 0) == 0;
}

std::optional<long long> recorded_cloud_size(const std::filesystem::path& path) {
  std::array<char, 32> buffer{};
  const ssize_t length = ::getxattr(path.c_str(), CLOUD_SIZE_ATTRIBUTE, buffer.data(), buffer.size());
  // An attribute longer than the 32-byte buffer makes getxattr fail with -1, so it counts as
  // absent, just like an empty one.
  if (length <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(length));
  // Digits only: from_chars alone would accept "-5" and report a negative length.
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return size;
}

bool is_stamped_copy(const std::filesystem::path& path, long long cloud_size,
                     const std::optional<std::string>& stamp_date) {
  if (auto recorded = recorded_cloud_size(path)) return *recorded == cloud_size;
  if (!stamp_date || !has_jpeg_name(path)) return false;
  return read_date_time_original_quietly(path) == *stamp_date;
}

}  // namespace zelnor
