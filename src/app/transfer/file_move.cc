#include "app/transfer/file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "app/plan/file_proof.h"
#include "app/plan/paths.h"
#include "app/record/download_record.h"
#include "client/durable_file.h"
#include "client/file_descriptor.h"
#include "client/log.h"
#include "client/sha256.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string folder_of(const std::string& path) { return folder_of_file(path).string(); }

// The tests' way to kill the process right after the n-th move of the run
// renamed its file, before its sidecar and rows follow
// (ZELNOR_FAULT_KILL_AFTER_MOVE=n).
void fault_point_after_move() {
  static const long long limit = [] {
    const char* value = std::getenv("ZELNOR_FAULT_KILL_AFTER_MOVE");
    return value != nullptr ? std::atoll(value) : 0LL;
  }();
  static std::atomic<long long> moved{0};
  if (limit > 0 && ++moved >= limit) ::raise(SIGKILL);
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A name no other writer shares, in the form discard_replacement_leftovers() knows.
std::string temporary_beside(const std::string& path) {
  static constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned> counter{0};
    const unsigned mixed = static_cast<unsigned>(::getpid()) * 2654435761U + counter++;
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mixed >> (i * 4));
  }
  std::string tag;
  for (const unsigned char byte : bytes) tag += LETTERS[byte % LETTERS.size()];
  return path + "." + tag + ".tmp";
}

// The folders of `path` that do not exist yet are made, each flushed into
// its parent, so that the file's new name survives a crash with its folders.
std::error_code make_folders(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string folder = folder_of(path);; folder = folder_of(folder)) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(folder);
    if (folder == "." || folder == "/" || folder_of(folder) == folder) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    try {
      fsync_folder(folder_of(*it));
    } catch (const fs::filesystem_error& error) {
      return error.code();
    }
  }
  return {};
}

// What one move needs to know of the file it moves.
struct MoveSource {
  std::string path;  // full
  std::string sha256;
  std::vector<RecordedFile> rows;  // every row that holds this file, as it is now
};

// The file the plan found is still there as found, with its content hash
// (read once now for a row from before hashes) and every row that holds it
// (copies iCloud lists twice share one file). Nothing when it changed.
std::optional<MoveSource> still_the_planned_file(const DownloaderSettings& settings, const RecordedFile& row) {
  MoveSource source;
  source.path = join_path(settings.directory, row.path);
  struct stat info {};
  if (::lstat(source.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (stamp_file(source.path) != row.stamp) return std::nullopt;
  source.sha256 = row.sha256;
  if (source.sha256.empty()) {
    auto hash = verified_hash(settings.record, settings.directory, row);
    if (!hash) return std::nullopt;
    source.sha256 = std::move(*hash);
  }
  bool self = false;
  for (RecordedFile& holder : settings.record->files_at(row.path)) {
    if (holder.stamp != row.stamp) continue;
    self = self || (holder.zone == row.zone && holder.asset == row.asset && holder.version == row.version);
    source.rows.push_back(std::move(holder));
  }
  // Its stamp was proven by its bytes: the row still has the old one.
  if (!self) source.rows.push_back(row);
  return source;
}

// The rows of `source` at their new path, as they wait before the rename
// (length and hash) or, with `stamp`, as they are once it is done.
std::vector<RecordedFile> rows_at(const MoveSource& source, const std::string& relative,
                                  const std::optional<FileStamp>& stamp) {
  std::vector<RecordedFile> rows = source.rows;
  const std::int64_t now = seconds_now();
  for (RecordedFile& row : rows) {
    row.path = relative;
    row.sha256 = source.sha256;
    if (stamp) {
      row.stamp = *stamp;
      row.recorded_at = now;
    } else {
      row.stamp = FileStamp{row.stamp.length, 0, 0, 0};
    }
  }
  return rows;
}

void flush_folders(Logger& logger, const std::set<std::string>& folders) {
  for (const std::string& folder : folders) {
    try {
      fsync_folder(folder);
    } catch (const fs::filesystem_error& error) {
      logger.warning("Could not flush the folder {} to disk: {}", folder, error.code().message());
    }
  }
}

enum class Moved { YES, NO, CHANGED };

// One planned move carried out; the plan's file is left for the caller to mark.
Moved move_one(Logger& logger, const DownloaderSettings& settings, PlannedVersion& file, std::string& sha256) {
  const RecordedFile& row = *file.move_from;
  const auto target = path_below(settings.directory, file.path);
  if (!target) return Moved::CHANGED;
  const auto source = still_the_planned_file(settings, row);
  if (!source) return Moved::CHANGED;
  const auto fail = [&](const std::string& why) {
    logger.error("Could not move {} to {}: {}", row.path, *target, why);
    return Moved::NO;
  };
  if (const std::error_code error = make_folders(file.path)) return fail(error.message());
  const RecordedMove move{row.zone, row.asset, row.version, row.path, row.stamp, *target};
  try {
    settings.record->begin_move(move, rows_at(*source, *target, std::nullopt));
  } catch (const RecordError& error) {
    // Moved without its rows, the file would prove nothing: it stays.
    return fail(std::string("the download record cannot be written (") + error.what() + ")");
  }
  bool copied = false;
  std::error_code error = rename_without_replacing(source->path, file.path);
  if (error == std::errc::cross_device_link) {
    error = copy_without_replacing(source->path, file.path, source->sha256);
    copied = !error;
  }
  if (error) {
    // The rows stay where the file is; their pending forms and the journal go.
    (void)settings.record->put(source->rows);
    (void)settings.record->end_moves(std::span(&move, 1));
    return fail(error == std::errc::file_exists ? std::string("something is at the new path already")
                                                : error.message());
  }
  fault_point_after_move();
  carry_sidecar(logger, source->path, file.path);
  flush_folders(logger, {folder_of(file.path), folder_of(source->path)});
  if (!settings.record->put(rows_at(*source, *target, stamp_file(file.path)))) {
    // The pending rows prove the file at its new path in the next pass.
    logger.warning("The rows of {} still name {}; the next pass proves it by its bytes", *target, row.path);
  }
  if (copied) {
    // The copy holds the bytes now: the old file goes while it is still the one copied.
    if (stamp_file(source->path) == row.stamp && ::unlink(source->path.c_str()) == 0) {
      flush_folders(logger, {folder_of(source->path)});
    } else {
      logger.warning("Could not remove {} after copying it to {}", row.path, *target);
    }
  }
  logger.info("Moved {} to {}", row.path, *target);
  sha256 = source->sha256;
  return Moved::YES;
}

}  // namespace

std::error_code rename_without_replacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return {error, std::generic_category()};
  // The file system cannot refuse to replace in a rename: a link takes only a free name.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) return last_error();
    return {};
  }
  error = errno;
  if (error == EEXIST || error == EXDEV || error == ENOENT) return {error, std::generic_category()};
  // Nor hard links (FAT, exFAT): looked at just before.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code copy_without_replacing(const std::string& from, const std::string& to, const std::string& sha256) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!in.valid() || ::fstat(in.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  const std::string temporary = temporary_beside(to);
  FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return last_error();
  const auto fail = [&](std::error_code error) {
    ::unlink(temporary.c_str());
    return error;
  };
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      done += wrote;
    }
  }
  // The bytes read must be the ones recorded: a file changed under the copy is not moved.
  if (hash.digest() != sha256) return fail(std::make_error_code(std::errc::invalid_argument));
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::fchmod(out.get(), info.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0) return fail(last_error());
  try {
    fsync_descriptor(out.get(), temporary);
  } catch (const fs::filesystem_error& error) {
    return fail(error.code());
  }
  if (const int error = out.close(); error != 0) return fail({error, std::generic_category()});
  if (const std::error_code error = rename_without_replacing(temporary, to)) return fail(error);
  return {};
}

bool carry_sidecar(Logger& logger, const std::string& from, const std::string& to) {
  const std::string old_sidecar = from + ".xmp";
  const std::string new_sidecar = to + ".xmp";
  struct stat info {};
  if (::lstat(old_sidecar.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::error_code error = rename_without_replacing(old_sidecar, new_sidecar);
  if (error == std::errc::cross_device_link) {
    try {
      error = copy_without_replacing(old_sidecar, new_sidecar, sha256_of_file(old_sidecar));
    } catch (const fs::filesystem_error& failure) {
      error = failure.code();
    }
    if (!error && ::unlink(old_sidecar.c_str()) != 0) error = last_error();
  }
  if (error == std::errc::file_exists) {
    logger.info("Leaving {} where it is: {} is there already", old_sidecar, new_sidecar);
    return false;
  }
  if (error) {
    logger.warning("Could not move {} to {}: {}", old_sidecar, new_sidecar, error.message());
    return false;
  }
  return true;
}

void move_planned_files(Logger& logger, const DownloaderSettings& settings, AssetPlan& plan) {
  for (PlannedVersion& file : plan.versions) {
    if (file.state != VersionState::TO_MOVE || !file.move_from || file.result != VersionResult::NONE) continue;
    if (settings.dry_run) {
      const auto target = path_below(settings.directory, file.path);
      logger.info("[DRY RUN] Would move {} to {}", file.move_from->path, target.value_or(file.path));
      file.result = VersionResult::MOVED;
      continue;
    }
    if (settings.record == nullptr) {
      file.state = VersionState::TO_DOWNLOAD;
      continue;
    }
    std::string sha256;
    switch (move_one(logger, settings, file, sha256)) {
      case Moved::YES:
        file.state = VersionState::PRESENT;
        file.result = VersionResult::MOVED;
        file.sha256 = std::move(sha256);
        break;
      case Moved::NO:
        file.result = VersionResult::FAILED;
        break;
      case Moved::CHANGED:
        logger.debug("{} is no longer the file recorded; downloading {} instead", file.move_from->path, file.path);
        file.state = VersionState::TO_DOWNLOAD;
        file.move_from.reset();
        break;
    }
  }
}

}  // namespace zelnor
