#include "app/transfer/download_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/status/transfers.h"
#include "client/durable_file.h"
#include "client/encoding.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/service.h"
#include "client/session.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string errno_text(int error) { return std::generic_category().message(error); }

// Owns a file descriptor for the duration of one write.
class OutputFile {
 public:
  OutputFile(const std::string& path, bool append) : path_(path) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) throw DownloadIoError("Cannot open " + path + ": " + errno_text(errno), errno);
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw DownloadIoError("Cannot write: " + errno_text(errno), errno);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
      unflushed_ += static_cast<std::size_t>(written);
    }
    // Hands written data to the disk while the download goes on, so the
    // flush before the rename has little left to wait for. Only a hint: the
    // flush still decides.
    if (unflushed_ >= WRITE_BEHIND_BYTES) {
      unflushed_ = 0;
      (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  // Flushes to disk before closing: once renamed, the file must not turn out
  // empty or short after a power cut, or it would count as present for ever.
  void close() {
    try {
      fsync_descriptor(fd_, path_);
    } catch (const fs::filesystem_error& error) {
      throw DownloadIoError("Cannot flush " + path_ + ": " + error.code().message(), error.code().value());
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw DownloadIoError("Cannot close: " + errno_text(errno), errno);
  }

 private:
  static constexpr std::size_t WRITE_BEHIND_BYTES = 8 * 1024 * 1024;

  std::string path_;
  int fd_ = -1;
  std::size_t unflushed_ = 0;
};

bool contains_invalid_global_session(const TrelvaneAPIResponseException& error) {
  return std::string_view(error.what()).find("Invalid global session") != std::string_view::npos;
}

// Whether a success answer to a request for bytes from `offset` on is the
// whole version after all (a server that ignored the range): appending it
// would spoil the file. Only a partial answer (206, or a Content-Range)
// continues the temporary file; a plain 200 is the whole body whether or not
// it says its length.
bool is_whole_body(const Response& response, std::uintmax_t offset) {
  if (offset == 0) return false;
  return response.status_code() != 206 && !response.header("Content-Range");
}

}  // namespace

std::string base32_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    std::uint64_t block = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      block = (block << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    }
    static constexpr std::size_t chars_for[] = {0, 2, 4, 5, 7, 8};
    for (std::size_t k = 0; k < 8; ++k) {
      out += k < chars_for[n] ? alphabet[(block >> (35 - 5 * k)) & 31] : '=';
    }
    i += n;
  }
  return out;
}

std::optional<std::string> temp_download_name(std::string_view checksum) {
  auto bytes = base64_decode(checksum);
  if (!bytes || bytes->empty()) return std::nullopt;
  return base32_encode(*bytes) + ".part";
}

bool mkdirs_for_path(Logger& logger, const std::string& download_path) {
  const std::string folder = folder_of(download_path);
  if (folder.empty()) return true;
  std::error_code error;
  fs::create_directories(folder, error);
  // A file of the folder's name is no folder: the system says "File exists" or nothing.
  std::error_code ignored;
  if (!fs::is_directory(folder, ignored)) {
    const bool file_in_the_way = !error || error == std::errc::file_exists;
    logger.error("Could not create folder {}: {}", folder,
                 file_in_the_way ? errno_text(ENOTDIR) : error.message());
    return false;
  }
  return true;
}

bool mkdirs_for_path_dry_run(Logger& logger, const std::string& download_path) {
  const std::string folder = folder_of(download_path);
  std::error_code ignored;
  if (!folder.empty() && !fs::exists(folder, ignored)) {
    logger.debug("[DRY RUN] Would create folder hierarchy {}", folder);
  }
  return true;
}

bool download_response_to_path(Response& response, const std::string& temp_download_path, bool append_mode,
                               const std::string& download_path, const DateTime& created_date,
                               std::optional<std::uintmax_t> expected_size) {
  {
    OutputFile file(temp_download_path, append_mode);
    // The session hands out what the connection delivered (often a few
    // kilobytes); gathering a whole chunk first keeps writes large.
    std::vector<char> buffer(DOWNLOAD_CHUNK_SIZE);
    std::size_t filled = 0;
    // Bytes arriving are progress: a long video must not look like a stuck run.
    TransferReport transfer;
    try {
      while (const std::size_t n = response.read(buffer.data() + filled, buffer.size() - filled)) {
        transfer.moved(n);
        filled += n;
        if (filled == buffer.size()) {
          file.write_all(buffer.data(), filled);
          filled = 0;
        }
      }
    } catch (const HttpTransferError&) {
      // What arrived before the break is the next attempt's resume point.
      file.write_all(buffer.data(), filled);
      throw;
    }
    file.write_all(buffer.data(), filled);
    file.close();
  }
  if (expected_size) {
    std::error_code error;
    const std::uintmax_t length = fs::file_size(temp_download_path, error);
    if (error) {
      throw DownloadIoError("Cannot read the length of " + temp_download_path + ": " + error.message(),
                            error.value());
    }
    if (length != *expected_size) throw DownloadLengthMismatch(length, *expected_size);
  }
  // Times first: rename keeps them, so the final name never shows the
  // moment of the download, even after a crash.
  update_mtime(created_date, temp_download_path);
  // The final name appears only once the whole body is there.
  if (::rename(temp_download_path.c_str(), download_path.c_str()) != 0) {
    throw DownloadIoError("Cannot rename " + temp_download_path + ": " + errno_text(errno), errno);
  }
  try {
    fsync_folder(folder_of_file(download_path));
  } catch (const fs::filesystem_error& error) {
    throw DownloadIoError("Cannot flush the folder of " + download_path + ": " + error.code().message(),
                          error.code().value());
  }
  return true;
}

bool download_response_to_path_dry_run(Logger& logger, Response& /*response*/,
                                       const std::string& /*temp_download_path*/, bool /*append_mode*/,
                                       const std::string& download_path, const DateTime& /*created_date*/) {
  logger.info("[DRY RUN] Would download {}", download_path);
  return true;
}

void update_mtime(const DateTime& created, const std::string& download_path) {
  const auto local = to_local(created);
  if (!local) return;
  set_utime(download_path, *local);
}

void set_utime(const std::string& download_path, const DateTime& created_date) {
  using namespace std::chrono;
  std::tm fields = calendar_fields(created_date);
  fields.tm_isdst = -1;
  // In the hour that repeats when clocks go back the fields alone name two
  // moments; a date in the local zone tells which by its offset.
  if (created_date.is_aware()) {
    const std::time_t moment = floor<seconds>(created_date.instant).time_since_epoch().count();
    std::tm local{};
    if (localtime_r(&moment, &local) != nullptr && local.tm_gmtoff == *created_date.utc_offset_seconds) {
      fields.tm_isdst = local.tm_isdst;
    }
  }
  std::tm probe = fields;
  std::time_t when = std::mktime(&probe);
  if (when == static_cast<std::time_t>(-1)) {
    // -1 is also the valid answer for one second before the epoch.
    std::tm check{};
    const bool genuine = localtime_r(&when, &check) != nullptr && check.tm_year == fields.tm_year &&
                         check.tm_mon == fields.tm_mon && check.tm_mday == fields.tm_mday &&
                         check.tm_hour == fields.tm_hour && check.tm_min == fields.tm_min &&
                         check.tm_sec == fields.tm_sec;
    if (!genuine) {
      std::tm epoch{};
      epoch.tm_year = 70;
      epoch.tm_mday = 1;
      epoch.tm_isdst = -1;
      when = std::mktime(&epoch);
    }
  }
  struct timespec times[2];
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, download_path.c_str(), times, 0);
}

void log_disk_error(Logger& logger, const std::string& download_path, std::string_view reason) {
  logger.error(
      "IOError while writing file to {}. You might have run out of disk space, or the file might be too large "
      "for your OS. Skipping this file... ({})",
      download_path, reason);
}

std::string bytes_of_total(std::uintmax_t received, std::uintmax_t total) {
  static constexpr struct {
    double scale;
    const char* unit;
  } units[] = {{1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}};
  for (const auto& [scale, unit] : units) {
    if (static_cast<double>(total) >= scale) {
      return fmt::format("{:.1f} of {:.1f} {}", static_cast<double>(received) / scale,
                         static_cast<double>(total) / scale, unit);
    }
  }
  return fmt::format("{} of {} B", received, total);
}

bool download_media(Logger& logger, bool dry_run, TrelvaneService& icloud, const PhotoAsset& photo,
                    const std::string& download_path, const AssetVersion& version, const VersionSize& size,
                    const FilenameBuilder& filename_builder) {
  return download_media_with(logger, dry_run, icloud.photos().session(), [&icloud] { icloud.authenticate(); },
                             photo, download_path, version, size, filename_builder);
}

bool download_media_with(Logger& logger, bool dry_run, TrelvaneSession& session,
                         const std::function<void()>& reauthenticate, const PhotoAsset& photo,
                         const std::string& download_path, const AssetVersion& version, const VersionSize& size,
                         const FilenameBuilder& filename_builder) {
  const DownloadAttempt attempt =
      try_download(logger, dry_run, session, reauthenticate, photo, download_path, version, size, filename_builder);
  switch (attempt.outcome) {
    case DownloadAttempt::Outcome::DONE:
      return true;
    case DownloadAttempt::Outcome::FAILED:
      return false;
    case DownloadAttempt::Outcome::BROKE:
      logger.error("Download of {} broke off at {} ({}); the next run resumes it", download_path,
                   bytes_of_total(attempt.received, attempt.total), attempt.cause);
      return false;
    case DownloadAttempt::Outcome::DISK_FULL:
      log_disk_error(logger, download_path, attempt.cause);
      return false;
  }
  return false;
}

DownloadAttempt try_download(Logger& logger, bool dry_run, TrelvaneSession& session,
                             const std::function<void()>& reauthenticate, const PhotoAsset& photo,
                             const std::string& download_path, const AssetVersion& version,
                             const VersionSize& size, const FilenameBuilder& filename_builder) {
  DownloadAttempt attempt;
  const bool folder_ready =
      dry_run ? mkdirs_for_path_dry_run(logger, download_path) : mkdirs_for_path(logger, download_path);
  if (!folder_ready) return attempt;

  const auto temp_name = temp_download_name(version.checksum);
  if (!temp_name) {
    logger.error("Could not download {}: the cloud gave no usable checksum for size {}",
                 filename_builder(photo), version_size_value(size));
    return attempt;
  }
  const std::string temp_download_path = folder_of(download_path).empty()
                                             ? *temp_name
                                             : folder_of(download_path) + "/" + *temp_name;
  const auto broke = [&](std::string cause) {
    std::error_code ignored;
    const std::uintmax_t length = fs::file_size(temp_download_path, ignored);
    attempt.outcome = DownloadAttempt::Outcome::BROKE;
    attempt.received = ignored ? 0 : length;
    attempt.total = static_cast<std::uintmax_t>(std::max<long long>(0, version.size));
    attempt.cause = std::move(cause);
    return attempt;
  };

  try {
    std::error_code error;
    std::uintmax_t offset = 0;
    bool append_mode = false;
    if (fs::exists(temp_download_path, error)) {
      offset = fs::file_size(temp_download_path, error);
      if (error) offset = 0;
      // A temporary file as long as the whole version (or longer) cannot be
      // resumed: a range from its end would be refused. Start again.
      if (version.size > 0 && offset >= static_cast<std::uintmax_t>(version.size)) {
        offset = 0;
      } else {
        append_mode = true;
        logger.debug("Resuming downloading of {} from {}", download_path, offset);
      }
    }
    Response response = photo.download(session, version.url.str(), static_cast<std::int64_t>(offset));
    if (response.status_code() < 400) {
      const bool append = append_mode && !is_whole_body(response, offset);
      if (append_mode && !append) {
        logger.debug("Range not honoured for {}, downloading from the start", download_path);
      }
      if (dry_run) {
        download_response_to_path_dry_run(logger, response, temp_download_path, append, download_path,
                                          photo.created());
      } else {
        std::optional<std::uintmax_t> expected_size;
        if (version.size > 0) expected_size = static_cast<std::uintmax_t>(version.size);
        download_response_to_path(response, temp_download_path, append, download_path, photo.created(),
                                  expected_size);
      }
      attempt.outcome = DownloadAttempt::Outcome::DONE;
      return attempt;
    }
    const std::string version_filename =
        calculate_version_filename(filename_builder(photo), version, size, lp_filename_original, photo.item_type());
    logger.error("Could not find URL to download {} for size {}", version_filename, version_size_value(size));
  } catch (const TrelvaneAPIResponseException& error) {
    if (contains_invalid_global_session(error)) {
      logger.error("Session error, re-authenticating...");
      reauthenticate();
      logger.error("Could not download {}. Please try again later.", filename_builder(photo));
    } else {
      // The session's own line names no file.
      logger.error("Could not download {}: {}", download_path, error.what());
    }
  } catch (const TrelvaneConnectionErrorException& error) {
    return broke(error.what());
  } catch (const HttpTransferError& error) {
    switch (error.kind()) {
      case TransferBreak::CLOSED_EARLY:
        return broke("the connection closed early");
      case TransferBreak::RESET:
        return broke("connection reset");
      case TransferBreak::TIMED_OUT:
        return broke("timed out");
      case TransferBreak::OTHER:
        break;
    }
    return broke(error.what());
  } catch (const DownloadLengthMismatch& error) {
    // Resuming from these bytes could only repeat the fault; the next attempt starts afresh.
    std::error_code ignored;
    fs::remove(temp_download_path, ignored);
    logger.error("Could not download {}: {}; the partial file is removed", download_path, error.what());
  } catch (const UnfetchableUrlError& error) {
    logger.error("Could not download {}: {}", download_path, error.what());
  } catch (const RefusedUrlError& error) {
    // The session refused the URL (or a redirect) before sending anything: it costs this
    // file only, never the account.
    logger.error("Could not download {}: {}", download_path, error.what());
  } catch (const DownloadIoError& error) {
    switch (error.error()) {
      case ENOSPC:
      case EDQUOT:
        attempt.outcome = DownloadAttempt::Outcome::DISK_FULL;
        attempt.cause = errno_text(error.error());
        return attempt;
      case EFBIG:
      case EIO:
        log_disk_error(logger, download_path, errno_text(error.error()));
        break;
      default:
        // Not the disk: a folder without write permission, a read-only mount.
        logger.error("Could not write {}: {}", download_path, error.what());
        break;
    }
  }
  return attempt;
}

}  // namespace zelnor
