#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/asset.h"
#include "client/callbacks.h"
#include "client/datetime.h"
#include "client/version_size.h"

namespace zelnor {

class Logger;
class Response;
class TrelvaneService;
class TrelvaneSession;

/// A download's file could not be opened, written or renamed; `error` is the
/// errno value (0 when none is known).
class DownloadIoError : public std::runtime_error {
 public:
  DownloadIoError(const std::string& text, int error) : std::runtime_error(text), error_(error) {}
  [[nodiscard]] int error() const { return error_; }

 private:
  int error_;
};

/// The finished temporary file is not as long as the record said the version
/// is: it is not moved into place.
class DownloadLengthMismatch : public std::runtime_error {
 public:
  DownloadLengthMismatch(std::uintmax_t length, std::uintmax_t expected)
      : std::runtime_error("got " + std::to_string(length) + " bytes where the cloud gave " +
                           std::to_string(expected)) {}
};

/// Bytes asked of the response body at a time. Larger than a page so that
/// big videos stream at the speed of the connection; a file is never held
/// in memory whole.
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 256 * 1024;

/// Name of the temporary file of a version bound for `target_name`: its
/// checksum, Base64-decoded and Base32-encoded (A-Z, 2-7, "=" padding), a
/// hyphen, a Base32 tag of the asset's record name, the version key and the
/// target's file name, and ".part". The same for every run of that asset,
/// version and target (the next run resumes it); another of them never
/// shares it. Absent when the checksum is not Base64 or is empty, so a name
/// can never leave its folder.
std::optional<std::string> temp_download_name(std::string_view checksum, std::string_view asset,
                                              std::string_view version_key, std::string_view target_name);

/// A finished download before its rename: its length and the SHA-256 of its bytes.
struct FinishedFile {
  std::uintmax_t length = 0;
  std::string sha256;
};

/// Called with the finished temporary file just before it is renamed into
/// place; what it throws (DownloadIoError) keeps the file from being renamed.
using BeforeRename = std::function<void(const FinishedFile& file)>;

std::string base32_encode(std::string_view bytes);

/// Creates the folder of `download_path` with its parents; false after logging
/// "Could not create folder %s" at error level.
bool mkdirs_for_path(Logger& logger, const std::string& download_path);
/// Creates nothing; logs "[DRY RUN] Would create folder hierarchy %s" at debug
/// level when the folder is missing. Always true.
bool mkdirs_for_path_dry_run(Logger& logger, const std::string& download_path);

/// Streams the body into the temporary file (appended to when `append_mode`),
/// flushes it to disk, sets its times, renames it to `download_path` and
/// flushes the folder. True. Throws HttpTransferError when the transfer breaks
/// off and DownloadIoError when the file cannot be written or renamed; the
/// temporary file keeps what was written. With `expected_size`, a finished
/// file of another length is not renamed: DownloadLengthMismatch.
bool download_response_to_path(Response& response, const std::string& temp_download_path, bool append_mode,
                               const std::string& download_path, const DateTime& created_date,
                               std::optional<std::uintmax_t> expected_size = std::nullopt);
/// Logs "[DRY RUN] Would download %s" at info level; writes nothing. True.
bool download_response_to_path_dry_run(Logger& logger, Response& response,
                                       const std::string& temp_download_path, bool append_mode,
                                       const std::string& download_path, const DateTime& created_date);

/// Sets the file's times to `created` in the local zone; quietly nothing when
/// the date cannot be placed in the local zone.
void update_mtime(const DateTime& created, const std::string& download_path);
/// Sets access and modification time to the date's calendar fields read as
/// local time (local midnight of 1970-01-01 when they cannot be represented).
/// Errors of the file system are ignored: the file keeps its times.
void set_utime(const std::string& download_path, const DateTime& created_date);

/// How one try of a version's download ended.
struct DownloadAttempt {
  enum class Outcome {
    DONE,       // the file is in place (in a dry run: would have been)
    FAILED,     // this version fails for this run; already logged
    BROKE,      // the connection broke off; the ".part" file keeps what came
    DISK_FULL,  // no space (or quota) left for writing; not yet logged
  };
  Outcome outcome = Outcome::FAILED;
  /// BROKE: bytes of the version on disk, and its whole size (0: unknown).
  std::uintmax_t received = 0;
  std::uintmax_t total = 0;
  /// BROKE: why, in plain words ("connection reset"); DISK_FULL: the system's
  /// reason ("No space left on device").
  std::string cause;
  /// DONE (not in a dry run): the file's length and the SHA-256 of its
  /// bytes, hashed as they were written.
  std::uintmax_t length = 0;
  std::string sha256;
};

/// One try of download_media through `session`, resuming from the ".part"
/// file when there is one. Logs what ends the version for this run (a
/// refusal of the URL, a body of the wrong length, a write error other than
/// a full disk) and leaves breaks and a full disk to the caller.
/// `reauthenticate` is what an invalid global session calls. 429 and 503
/// propagate, as do errors of the name functions. The ".part" file is held
/// under an exclusive lock until it is renamed: one that another transfer
/// holds fails this version for this run. `before_rename`, when given, sees
/// the finished file first.
DownloadAttempt try_download(Logger& logger, bool dry_run, TrelvaneSession& session,
                             const std::function<void()>& reauthenticate, const PhotoAsset& photo,
                             const std::string& download_path, const AssetVersion& version,
                             const VersionSize& size, const FilenameBuilder& filename_builder,
                             const BeforeRename& before_rename = {});

/// "IOError while writing file to {path}. You might have run out of disk
/// space, ... ({reason})", with the system's reason; for real write errors only.
void log_disk_error(Logger& logger, const std::string& download_path, std::string_view reason);

/// "1.2 of 3.4 GB": `received` of `total` bytes in the unit of the total.
std::string bytes_of_total(std::uintmax_t received, std::uintmax_t total);

/// Downloads one version of an asset to `download_path` through a resumable
/// ".part" file beside it; signs the service in again when it reports an
/// invalid global session. True when the file was written (in a dry run: would
/// have been). A body whose length differs from the version's size is
/// discarded, and a URL that cannot be fetched fails this download only.
/// One try: a broken transfer is left for the next run to resume. 503 and
/// errors of the name functions propagate.
bool download_media(Logger& logger, bool dry_run, TrelvaneService& icloud, const PhotoAsset& photo,
                    const std::string& download_path, const AssetVersion& version, const VersionSize& size,
                    const FilenameBuilder& filename_builder);

/// download_media through a given session; `reauthenticate` is what an
/// invalid global session calls (the account's new sign-in, or a note that
/// one is due when the session is a worker's).
bool download_media_with(Logger& logger, bool dry_run, TrelvaneSession& session,
                         const std::function<void()>& reauthenticate, const PhotoAsset& photo,
                         const std::string& download_path, const AssetVersion& version, const VersionSize& size,
                         const FilenameBuilder& filename_builder);

}  // namespace zelnor
