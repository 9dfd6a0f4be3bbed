#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelnor {

class Logger;

/// The DateTimeOriginal value stored in the JPEG file at `path`; nothing when
/// the file has none or its EXIF data cannot be read (logged at debug level).
/// Throws std::filesystem::filesystem_error when the file cannot be opened or read.
std::optional<std::string> get_photo_exif(Logger& logger, const std::filesystem::path& path);

/// The DateTimeOriginal value of the JPEG at `path`, or nothing when it has
/// none or its EXIF data cannot be read. Logs nothing; never throws.
std::optional<std::string> read_date_time_original_quietly(const std::filesystem::path& path);

/// Writes `date` ("YYYY:MM:DD HH:MM:SS") as DateTimeOriginal and
/// DateTimeDigitized of the Exif directory and as DateTime of IFD1, replacing
/// the JPEG's EXIF block while keeping its other bytes. A file that is not a
/// readable JPEG is left unchanged (logged at debug level). Answers the
/// SHA-256 of the bytes written (nothing when the file was left unchanged).
/// Throws std::filesystem::filesystem_error when the file cannot be read or
/// replaced.
/// `before_replace`, when given, sees the new bytes' length and SHA-256 just
/// before they replace the file.
std::optional<std::string> set_photo_exif(
    Logger& logger, const std::filesystem::path& path, const std::string& date,
    const std::function<void(std::size_t length, const std::string& sha256)>& before_replace = {});

}  // namespace zelnor
