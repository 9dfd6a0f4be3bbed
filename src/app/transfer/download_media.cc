#include "app/transfer/download_media.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/record/download_record.h"
#include "app/status/transfers.h"
#include "client/durable_file.h"
#include "client/encoding.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/service.h"
#include "client/session.h"
#include "client/sha256.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string errno_text(int error) { return std::generic_category().message(error); }

// Another transfer (of this process or another one) holds the part.
struct PartBusy {};

// The tests' way to kill the process at the one moment no timing can hit:
// right after the n-th file of the run went in place, before its row is
// written (ZELNOR_FAULT_KILL_AFTER_RENAME=n). Unset, it costs one load.
void fault_point_after_rename() {
  static const long long limit = [] {
    const char* value = std::getenv("ZELNOR_FAULT_KILL_AFTER_RENAME");
    return value != nullptr ? std::atoll(value) : 0LL;
  }();
  static std::atomic<long long> renamed{0};
  if (limit > 0 && ++renamed >= limit) ::raise(SIGKILL);
}

// The temporary file of one transfer, held under an exclusive lock from the
// moment it is opened until its bytes are renamed into place: a second
// transfer of the same file (another process on the same folder) is refused
// at once instead of writing into it.
class PartFile {
 public:
  /// Opens the part, creating it unless `existing_only`; the part must then
  /// be there (has() tells).
  explicit PartFile(const std::string& path, bool existing_only = false) : path_(path) {
    // A file that was renamed away or replaced between open and lock is not
    // the part any more: open again, a few times at most.
    for (int tries = 0; tries < 3; ++tries) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (existing_only ? 0 : O_CREAT), 0644);
      if (fd_ < 0 && existing_only && errno == ENOENT) return;
      if (fd_ < 0) throw DownloadIoError("Cannot open " + path + ": " + errno_text(errno), errno);
      if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) throw PartBusy();
        throw DownloadIoError("Cannot lock " + path + ": " + errno_text(error), error);
      }
      struct stat held {};
      struct stat named {};
      if (::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        if (!S_ISREG(held.st_mode)) {
          ::close(fd_);
          fd_ = -1;
          throw DownloadIoError("Not a regular file: " + path, EINVAL);
        }
        length_ = static_cast<std::uintmax_t>(held.st_size);
        return;
      }
      ::close(fd_);
      fd_ = -1;
    }
    throw DownloadIoError("Cannot hold " + path + ": it keeps being replaced", EAGAIN);
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  [[nodiscard]] bool has() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }
  /// Bytes in the file when it was opened, plus those written since.
  [[nodiscard]] std::uintmax_t length() const { return length_; }

  void truncate() {
    if (::ftruncate(fd_, 0) != 0) throw DownloadIoError("Cannot empty " + path_ + ": " + errno_text(errno), errno);
    length_ = 0;
  }
  /// The bytes already there, read once so that the hash covers the whole file.
  void hash_existing(Sha256& hash) const {
    try {
      hash_file_prefix(fd_, static_cast<std::size_t>(length_), hash, path_);
    } catch (const fs::filesystem_error& error) {
      throw DownloadIoError("Cannot read " + path_ + ": " + error.code().message(), error.code().value());
    }
  }

  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::pwrite(fd_, data, size, static_cast<off_t>(length_));
      if (written < 0) {
        if (errno == EINTR) continue;
        throw DownloadIoError("Cannot write: " + errno_text(errno), errno);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
      length_ += static_cast<std::uintmax_t>(written);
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
  // Flushed to disk before the rename: once renamed, the file must not turn
  // out empty or short after a power cut, or it would count as present for ever.
  void flush() {
    try {
      fsync_descriptor(fd_, path_);
    } catch (const fs::filesystem_error& error) {
      throw DownloadIoError("Cannot flush " + path_ + ": " + error.code().message(), error.code().value());
    }
  }
  // After the rename: the lock goes with the descriptor.
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw DownloadIoError("Cannot close: " + errno_text(errno), errno);
  }

 private:
  static constexpr std::size_t WRITE_BEHIND_BYTES = 8 * 1024 * 1024;

  std::string path_;
  int fd_ = -1;
  std::uintmax_t length_ = 0;
  std::size_t unflushed_ = 0;
};

// Streams the body into the part (after what it holds when appending), with
// the hash of every byte the file will hold; checks the length, sets the
// times, lets `before_rename` see the finished file and renames it into place.
FinishedFile write_and_place(Response& response, PartFile& part, bool append_mode, const std::string& download_path,
                             const DateTime& created_date, std::optional<std::uintmax_t> expected_size,
                             const BeforeRename& before_rename) {
  Sha256 hash;
  if (append_mode) {
    part.hash_existing(hash);
  } else if (part.length() > 0) {
    part.truncate();
  }
  {
    // The session hands out what the connection delivered (often a few
    // kilobytes); gathering a whole chunk first keeps writes large.
    std::vector<char> buffer(DOWNLOAD_CHUNK_SIZE);
    std::size_t filled = 0;
    const auto write = [&] {
      part.write_all(buffer.data(), filled);
      hash.update(buffer.data(), filled);
      filled = 0;
    };
    // Bytes arriving are progress: a long video must not look like a stuck run.
    TransferReport transfer;
    try {
      while (const std::size_t n = response.read(buffer.data() + filled, buffer.size() - filled)) {
        transfer.moved(n);
        filled += n;
        if (filled == buffer.size()) write();
      }
    } catch (const HttpTransferError&) {
      // What arrived before the break is the next attempt's resume point.
      write();
      throw;
    }
    write();
    part.flush();
  }
  if (expected_size && part.length() != *expected_size) {
    // Resuming from these bytes could only repeat the fault; the next attempt
    // starts afresh. Removed while held, so no other writer's part goes.
    (void)::unlink(part.path().c_str());
    throw DownloadLengthMismatch(part.length(), *expected_size);
  }
  FinishedFile finished{part.length(), hash.digest()};
  // Times first: rename keeps them, so the final name never shows the
  // moment of the download, even after a crash.
  update_mtime(created_date, part.path());
  if (before_rename) before_rename(finished);
  // The final name appears only once the whole body is there.
  if (::rename(part.path().c_str(), download_path.c_str()) != 0) {
    throw DownloadIoError("Cannot rename " + part.path() + ": " + errno_text(errno), errno);
  }
  part.close();
  try {
    fsync_folder(folder_of_file(download_path));
  } catch (const fs::filesystem_error& error) {
    throw DownloadIoError("Cannot flush the folder of " + download_path + ": " + error.code().message(),
                          error.code().value());
  }
  fault_point_after_rename();
  return finished;
}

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

std::optional<std::string> temp_download_name(std::string_view checksum, std::string_view asset,
                                              std::string_view version_key, std::string_view target_name) {
  auto bytes = base64_decode(checksum);
  if (!bytes || bytes->empty()) return std::nullopt;
  // Stable for one asset, version and target, so the next run resumes it;
  // another asset, version or target of the same checksum gets a part of
  // its own. Base32 has one letter case, so folders that ignore case keep
  // two such names apart as well.
  Sha256 owner;
  for (const std::string_view part : {asset, version_key, target_name}) {
    owner.update(part).update(std::string_view("\0", 1));
  }
  std::string tag = base32_encode(owner.digest().substr(0, 10));
  return base32_encode(*bytes) + "-" + tag + ".part";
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
  PartFile part(temp_download_path);
  (void)write_and_place(response, part, append_mode, download_path, created_date, expected_size, {});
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
                             const VersionSize& size, const FilenameBuilder& filename_builder,
                             const BeforeRename& before_rename) {
  DownloadAttempt attempt;
  const bool folder_ready =
      dry_run ? mkdirs_for_path_dry_run(logger, download_path) : mkdirs_for_path(logger, download_path);
  if (!folder_ready) return attempt;

  const auto temp_name = temp_download_name(version.checksum, photo.asset_name(), version_key(size),
                                            fs::path(download_path).filename().string());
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
    // A dry run writes nothing, so it holds nothing either: it only looks.
    std::optional<PartFile> part;
    std::uintmax_t offset = 0;
    bool part_there = false;
    if (dry_run) {
      std::error_code error;
      part_there = fs::exists(temp_download_path, error);
      offset = part_there ? fs::file_size(temp_download_path, error) : 0;
      if (error) offset = 0;
    } else {
      // Made only once there are bytes to write: a refusal leaves nothing behind.
      part.emplace(temp_download_path, true);
      part_there = part->has();
      offset = part->length();
    }
    bool append_mode = false;
    if (part_there) {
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
        if (!part->has()) part.emplace(temp_download_path);
        const FinishedFile finished = write_and_place(response, *part, append, download_path, photo.created(),
                                                      expected_size, before_rename);
        attempt.length = finished.length;
        attempt.sha256 = finished.sha256;
      }
      attempt.outcome = DownloadAttempt::Outcome::DONE;
      return attempt;
    }
    const std::string version_filename =
        calculate_version_filename(filename_builder(photo), version, size, lp_filename_original, photo.item_type());
    logger.error("Could not find URL to download {} for size {}", version_filename, version_size_value(size));
  } catch (const PartBusy&) {
    // Two writers of one file leave neither's bytes whole: this one waits for a later pass.
    logger.error("Could not download {}: {} is being written by another transfer", download_path,
                 temp_download_path);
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
