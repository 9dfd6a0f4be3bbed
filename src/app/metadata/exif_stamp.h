#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelnor {

/// Extended attribute that holds, on a JPEG this program stamped with an EXIF
/// date, the byte length of the cloud version it was downloaded from.
inline constexpr const char* CLOUD_SIZE_ATTRIBUTE = "user.zelnor.cloud_size";

/// Marks the file at `path` as this program's stamped copy of a cloud version
/// of `cloud_size` bytes, but only when its DateTimeOriginal now reads
/// `stamp_date` (so a stamp that failed leaves no mark). Returns whether the
/// mark was written; a file system without user attributes, or any other
/// failure to write it, answers false and leaves the file alone.
bool record_stamp(const std::filesystem::path& path, long long cloud_size, const std::string& stamp_date);

/// The cloud length recorded on the file at `path`; nothing when there is no
/// such attribute, it cannot be read, or it is not a plain decimal number.
[[nodiscard]] std::optional<long long> recorded_cloud_size(const std::filesystem::path& path);

/// True when the present file at `path` is this program's stamped copy of the
/// cloud version of `cloud_size` bytes. A recorded cloud length decides alone.
/// Without one (trees written before the mark existed, file systems without
/// user attributes) the file qualifies only when `stamp_date` is given (the
/// value this program writes for the asset), the name ends in .jpg or .jpeg in
/// any case, and its DateTimeOriginal equals `stamp_date` exactly. Never throws
/// for an unreadable file; it simply does not qualify.
[[nodiscard]] bool is_stamped_copy(const std::filesystem::path& path, long long cloud_size,
                                   const std::optional<std::string>& stamp_date);

}  // namespace zelnor
