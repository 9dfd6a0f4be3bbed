/*
 * Reads the recorded files again and compares them with what the record says of them.
 * verify_archive() takes the rows in batches, has read_file() stamp and hash each file at the
 * speed Pace allows, and sorts the results into unchanged, changed, missing and unreadable.
 * Outside a dry run it refreshes rows of unchanged files, moves changed files aside and forgets
 * their rows, and stores the totals. last_verify() reads those totals back for the status report.
 */
#include "app/archive/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/plan/paths.h"
#include "app/record/change_tokens.h"
#include "app/record/download_record.h"
#include "app/terminal/progress_bar.h"
#include "client/log.h"
#include "client/sha256.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

constexpr std::size_t ROWS_PER_BATCH = 500;
constexpr std::size_t READ_CHUNK = 1 << 20;

// The first division is done up front, so the units start at kB: 999 gives "999 bytes", 1500 gives
// "1.5 kB", and 2500000 goes through 2500 kB to "2.5 MB".
std::string bytes_text(std::int64_t bytes) {
  constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(UNITS)) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the reading at or under a rate, so that a NAS stays usable meanwhile.
class Pace {
 public:
  // No rate, zero or a negative one means no limit, kept as 0. A rate of 50 becomes 50000000 bytes
  // a second.
  explicit Pace(std::optional<long long> mb_s) : bytes_per_second_(mb_s && *mb_s > 0 ? *mb_s * 1'000'000 : 0) {}
  void read(std::size_t bytes) {
    if (bytes_per_second_ == 0) return;
    read_ += static_cast<double>(bytes);
    // The due time counts from the start over all bytes so far: at 50 MB/s, 100000000 bytes are
    // due 2 seconds after the start. Time spent on the disk and on hashing thus counts towards the
    // wait, and a slow stretch is caught up afterwards.
    const auto due = start_ + std::chrono::duration<double>(read_ / static_cast<double>(bytes_per_second_));
    std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
  }

 private:
  long long bytes_per_second_;
  double read_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

enum class Finding { SAME, CHANGED, MISSING, UNREADABLE };

// From read_file(), SAME means just that the file was read to its end; the comparison with the row
// comes later, in verify_archive(). The stamp and hash are complete in that case alone.
struct Reading {
  Finding finding = Finding::SAME;
  FileStamp stamp;
  std::string sha256;
  std::string reason;  // why unreadable
};

// The file's stamp and the hash of its bytes, read once.
Reading read_file(const std::string& path, Pace& pace, ProgressBar& bar) {
  Reading reading;
  // With O_NOFOLLOW a link at the path itself fails to open and is reported as unreadable, so its
  // target is never hashed in place of the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // ENOTDIR means that a folder on the way is now something else, so the file cannot be there
    // either.
    if (errno == ENOENT || errno == ENOTDIR) {
      reading.finding = Finding::MISSING;
    } else {
      reading.finding = Finding::UNREADABLE;
      reading.reason = std::strerror(errno);
    }
    return reading;
  }
  struct stat info {};
  // Asking the open descriptor, not the path, ties the stamp to the very file whose bytes are
  // read, even if the path is replaced meanwhile. A folder can be opened for reading too, hence
  // the type check.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    reading.finding = Finding::UNREADABLE;
    reading.reason = "not a regular file";
    return reading;
  }
  // The time is kept in nanoseconds: 1 second and 5 nanoseconds give 1000000005.
  reading.stamp = {static_cast<std::int64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_dev)};
  Sha256 hash;
  std::vector<char> buffer(READ_CHUNK);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before it got data; the same read is tried again.
      if (errno == EINTR) continue;
      reading.finding = Finding::UNREADABLE;
      reading.reason = std::strerror(errno);
      ::close(fd);
      return reading;
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
    bar.add_bytes(got);
    // Called after each chunk of at most 1 MiB, so the waits are spread over a large file.
    pace.read(static_cast<std::size_t>(got));
  }
  ::close(fd);
  reading.sha256 = hash.digest();
  return reading;
}

// "<path>.damaged", or with a number when that is taken already.
std::string aside_name(const std::string& path) {
  std::string aside = path + ".damaged";
  struct stat info {};
  for (int n = 2; ::lstat(aside.c_str(), &info) == 0; ++n) aside = fmt::format("{}.damaged-{}", path, n);
  return aside;
}

// The fixed id 1 makes each result replace the one before, and last_verify() asks for that same
// id.
void keep_result(DownloadRecord& record, const VerifyTotals& totals) {
  try {
    RecordStatement write(record.database(),
                          "INSERT OR REPLACE INTO last_verify (id, ended, files, bytes, changed, missing, unreadable)"
                          " VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)");
    write.bind(1, totals.ended)
        .bind(2, static_cast<std::int64_t>(totals.files))
        .bind(3, totals.bytes)
        .bind(4, static_cast<std::int64_t>(totals.changed))
        .bind(5, static_cast<std::int64_t>(totals.missing))
        .bind(6, static_cast<std::int64_t>(totals.unreadable))
        .step();
  } catch (const RecordError&) {
    // The status report misses this verify; the findings were logged.
  }
}

}  // namespace

// Serves both the log and the status report. Unreadable files are mentioned only when there are
// some.
std::string VerifyTotals::summary() const {
  std::string line = fmt::format("Verified {} files, {}: {} changed, {} missing", functional::grouped(files),
                                 bytes_text(bytes), functional::grouped(changed), functional::grouped(missing));
  if (unreadable > 0) line += fmt::format(", {} unreadable", functional::grouped(unreadable));
  return line;
}

VerifyTotals verify_archive(Logger& logger, DownloadRecord& record, const VerifySettings& settings) {
  VerifyTotals totals;
  Pace pace(settings.rate_mb_s);
  ProgressBar bar("", 0, settings.progress_bar);
  bar.show_rates("files");
  logger.info("Verifying the files of the download record {} in {} ...", record.path().string(), settings.root);
  FileCursor cursor;
  while (true) {
    const std::vector<RecordedFile> rows = record.next_files(cursor, ROWS_PER_BATCH);
    if (rows.empty()) break;
    for (const RecordedFile& row : rows) {
      const std::string path = join_path(settings.root, row.path);
      Reading reading = read_file(path, pace, bar);
      // Counted before the outcome is known, so missing and unreadable files are included, while
      // the bytes below cover just the files that could be read. Of 10 rows with 1 missing and 1
      // unreadable, the totals show 10 files and the bytes of 8.
      ++totals.files;
      bar.advance();
      if (reading.finding == Finding::MISSING) {
        ++totals.missing;
        logger.warning("Missing {}", path);
        continue;
      }
      // An unreadable file keeps its row and its place: a failed read says nothing about its
      // bytes.
      if (reading.finding == Finding::UNREADABLE) {
        ++totals.unreadable;
        logger.warning("Unreadable {}: {}", path, reading.reason);
        continue;
      }
      totals.bytes += reading.stamp.length;
      // Without a hash, length and time are all a row knows, as before hashes
      // (a copy to a new disk keeps them and changes inode and device).
      const bool same = reading.stamp.length == row.stamp.length &&
                        (row.sha256.empty() ? reading.stamp.mtime_ns == row.stamp.mtime_ns
                                            : reading.sha256 == row.sha256);
      if (same) {
        // A row with a hash and an equal stamp has nothing to learn, which spares a write for most
        // files of an untouched archive.
        if (settings.dry_run || (reading.stamp == row.stamp && !row.sha256.empty())) continue;
        // The row learns the hash it lacked, or the stamp of a copy with the same bytes.
        RecordedFile refreshed = row;
        refreshed.stamp = reading.stamp;
        refreshed.sha256 = reading.sha256;
        record.put(std::span(&refreshed, 1));
        continue;
      }
      ++totals.changed;
      if (settings.dry_run) {
        logger.warning("Changed {}: its bytes are not those downloaded; [DRY RUN] would move it aside", path);
        continue;
      }
      const std::string aside = aside_name(path);
      // The row is forgotten below whether or not the rename worked.
      if (::rename(path.c_str(), aside.c_str()) != 0) {
        logger.warning("Changed {}: its bytes are not those downloaded; could not move it aside: {}", path,
                       std::strerror(errno));
      } else {
        logger.warning("Changed {}: its bytes are not those downloaded; moved it to {}", path, aside);
      }
      // It proves nothing from now on; the next pass downloads it again.
      record.forget(std::span(&row, 1));
    }
  }
  totals.ended = seconds_now();
  logger.info("{}", totals.summary());
  // A dry run leaves the stored result alone, so the status report goes on showing the last real
  // verify.
  if (!settings.dry_run) {
    keep_result(record, totals);
    // The cloud's changes do not tell of damage on disk: the next pass walks,
    // and downloads again what was moved aside or is missing.
    if (totals.changed > 0 || totals.missing > 0) forget_change_tokens(record);
  }
  return totals;
}

// Nothing is answered both when no verify was stored and when the record cannot be read.
std::optional<VerifyTotals> last_verify(DownloadRecord& record) {
  try {
    RecordStatement read(record.database(),
                         "SELECT ended, files, bytes, changed, missing, unreadable FROM last_verify WHERE id = 1");
    if (!read.step()) return std::nullopt;
    VerifyTotals totals;
    totals.ended = read.integer(0);
    totals.files = read.integer(1);
    totals.bytes = read.integer(2);
    totals.changed = read.integer(3);
    totals.missing = read.integer(4);
    totals.unreadable = read.integer(5);
    return totals;
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

}  // namespace zelnor
