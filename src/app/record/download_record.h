#pragma once

// The account's record of the version files this program finished: which
// asset and version each file holds, and the stat data it had when it was
// known to hold it. A row is proof only while the file still matches it; a
// row is written only once its file is durable, so a crash can lose proof but
// never invent it. A cache of facts: losing it costs work, never a photo.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/version_size.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelnor {

class Logger;

/// What tells a file apart from its replacement: length, modification time
/// in nanoseconds, inode and device.
struct FileStamp {
  std::int64_t length = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// The stamp of the regular file at `path` (a symlink stands for its target);
/// nothing when there is no regular file there.
[[nodiscard]] std::optional<FileStamp> stamp_file(const std::string& path);

/// stamp_file() for files met folder by folder, as a walk meets them: from
/// the second file of a folder on, the folder is held open and each file is
/// looked up in it, one path component for the kernel instead of the whole
/// path. The held folder is dropped when a file of another folder comes, and
/// checked against its path (device and inode) once `trust` has passed since
/// it was last known to be there, so a folder moved or replaced meanwhile is
/// looked into for no longer than that.
class FolderStamper {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_TRUST{5};

  explicit FolderStamper(std::chrono::nanoseconds trust = DEFAULT_TRUST) : trust_(trust) {}
  ~FolderStamper() { drop(); }
  FolderStamper(const FolderStamper&) = delete;
  FolderStamper& operator=(const FolderStamper&) = delete;

  /// The same answer as stamp_file(path).
  [[nodiscard]] std::optional<FileStamp> stamp(const std::string& path);

 private:
  void drop();
  bool still_there();

  std::chrono::nanoseconds trust_;
  std::string folder_;  // the folder of the last file, as given
  int descriptor_ = -1;
  bool unopenable_ = false;  // the folder could not be held: plain stamp_file() until another comes
  std::chrono::steady_clock::time_point checked_{};
};

/// The record's key of a version size: the size's value ("original",
/// "medium", ...), with "live_" before it for a live photo's video.
[[nodiscard]] std::string version_key(const VersionSize& size);

/// One finished version file.
struct RecordedFile {
  std::string zone;      // the library's zone name
  std::string asset;     // the asset record's name
  std::string master;    // the master record's name
  std::string version;   // size key: "original", "medium", ..., "live_original", ...
  std::string checksum;  // the service's fileChecksum of the version
  std::string path;      // relative to the download directory
  FileStamp stamp;
  std::int64_t recorded_at = 0;  // seconds since the epoch
  /// SHA-256 of the file's bytes (32 bytes) as zelnor wrote them; empty for
  /// a row from before content hashes (or adopted), until it is first checked.
  std::string sha256;
};

/// A recorded file on its way to a new path below the download folder: the
/// row's key, where the file was (with the stamp it had there) and where it goes.
struct RecordedMove {
  std::string zone;
  std::string asset;
  std::string version;
  std::string source;  // relative to the download directory
  FileStamp stamp;     // of the file at `source` when the move began
  std::string target;  // relative to the download directory
};

/// What the record holds of one library.
struct HeldFiles {
  std::string zone;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

/// Where a reading of every row has got to (DownloadRecord::next_files).
struct FileCursor {
  std::int64_t zone = -1;
  std::string asset;
  std::int64_t version = -1;
  bool done = false;
};

/// `text` when it is a plain relative path that stays below the folder it is
/// joined to (no leading "/", no "." or ".." part, no empty part, no NUL);
/// nothing otherwise. Every path read back from the record passes here first.
[[nodiscard]] std::optional<std::string> safe_relative_path(std::string_view text);

/// The path of `file` relative to the folder `root`, when `file` lies below
/// it (both normalised); nothing otherwise.
[[nodiscard]] std::optional<std::string> path_below(std::string_view root, std::string_view file);

/// path_below() as a view into `file`, for the common case of two paths that
/// are normalised already; nothing when either is not, or `file` is not below.
[[nodiscard]] std::optional<std::string_view> view_below(std::string_view root, std::string_view file);

/// The record cannot be opened or used.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The disk under the record is full (or the quota is used up): nothing more
/// can be written until there is room.
class RecordFull : public RecordError {
 public:
  using RecordError::RecordError;
};

/// Another process holds the record (a second run on the same account).
class RecordLocked : public RecordError {
 public:
  using RecordError::RecordError;
};

/// A statement prepared once and used many times. Steps throw RecordError.
class RecordStatement {
 public:
  RecordStatement(sqlite3* database, std::string_view sql);
  ~RecordStatement();
  RecordStatement(const RecordStatement&) = delete;
  RecordStatement& operator=(const RecordStatement&) = delete;

  /// Clears the bindings and the previous run; then bind from 1.
  RecordStatement& reset();
  RecordStatement& bind(int index, std::string_view text);
  RecordStatement& bind(int index, std::int64_t value);
  /// Binds the bytes as a BLOB, or NULL when they are empty.
  RecordStatement& bind_blob(int index, std::string_view bytes);
  /// True while a row is there to read.
  bool step();
  [[nodiscard]] std::string text(int column) const;
  /// The column's text, valid until the next step or reset.
  [[nodiscard]] std::string_view view(int column) const;
  [[nodiscard]] std::int64_t integer(int column) const;
  /// The column's bytes (a BLOB's, or a text's); empty for NULL.
  [[nodiscard]] std::string blob(int column) const;

 private:
  sqlite3* database_;
  sqlite3_stmt* statement_ = nullptr;
};

/// One step of the schema: the SQL that takes the record from the version
/// before it to the next one. Steps are applied in order, each in its own
/// transaction with the version it reaches; a new table is one new step.
struct SchemaStep {
  const char* sql;
};

/// The record's schema, oldest step first. The schema version of a record
/// is the number of steps applied to it.
[[nodiscard]] std::span<const SchemaStep> schema_steps();

/// One account's record: a SQLite database in WAL mode, held exclusively by
/// this process while open. Used by the run thread, except put_pending(),
/// which transfers call from their own threads (each call takes the record's
/// lock); other modules of the run share the open database through
/// database() while no transfer is in flight.
class DownloadRecord {
 public:
  /// "<name>.downloads.db" beside the account's session file "<name>.session".
  static std::filesystem::path beside_session(const std::filesystem::path& session_path);

  /// Opens the record at `path`, creating it when missing and bringing its
  /// schema up to date. A damaged file is moved aside (one WARNING line) and
  /// a new record started. Throws RecordLocked when another process holds it
  /// (after a short wait, never for ever), RecordError when it cannot be used
  /// (a record of a newer schema, a folder that cannot be written).
  DownloadRecord(Logger& logger, std::filesystem::path path);
  ~DownloadRecord();
  DownloadRecord(const DownloadRecord&) = delete;
  DownloadRecord& operator=(const DownloadRecord&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int schema_version() const;
  /// The open database, for modules that keep tables of their own in it.
  [[nodiscard]] sqlite3* database() const { return database_; }
  /// The disk under the record filled up in this pass: its one line is
  /// logged, nothing more is written, and the pass should end (status 3);
  /// the next pass with room goes on where this one stopped.
  [[nodiscard]] bool full() const { return full_; }
  /// The one line of a full record, logged once, for a RecordFull that a
  /// module using database() met (the album manifest).
  void report_full(const RecordFull& full);
  // One transaction flushed to disk before it returns (synchronous=FULL for
  // it alone); a full disk is reported. REQUIRES: mutex_ held.
  void durably(const std::function<void()>& body);
  // Runs `body` between BEGIN IMMEDIATE and COMMIT; a RecordError rolls it
  // back and propagates. REQUIRES: mutex_ held.
  void in_transaction(const std::function<void()>& body);
  void write_pending(std::span<const RecordedFile> files);

  // A record that fails in the middle of a pass costs proof, never the pass:
  // the first failure is logged at error level, and from then on nothing is
  // written and lookups find nothing.

  /// Runs `body` on the database in one transaction under the record's
  /// lock, for a module's own table that is used while transfers write
  /// (the keep window's rows). A RecordError thrown by `body` rolls it back
  /// and fails the record as put() does. False when the record failed.
  bool transact(const std::function<void(sqlite3*)>& body);
  /// Writes the rows in one transaction; a row replaces the one of the same
  /// zone, asset and version. False when they could not be written.
  bool put(std::span<const RecordedFile> files);
  /// Makes room at once for about `rows` more rows in the path filter,
  /// before they are put in many batches: grown batch by batch, it would be
  /// read again from every row, many times over.
  void expect_rows(std::size_t rows);
  /// Removes the rows of that zone, asset and version. False on failure.
  bool forget(std::span<const RecordedFile> files);
  /// Gives the row of that zone, asset and version its content hash (the
  /// row's path and stamp must still be `file`'s): for rows from before
  /// content hashes, hashed when first needed. False on failure.
  bool set_content_hash(const RecordedFile& file, std::string_view sha256);
  /// Adds asset record names to the ledger of cloud deletions in one
  /// transaction flushed in full (synchronous=FULL) before it returns: each
  /// is an intent to delete, which must be on disk before the service hears
  /// of it. Throws RecordError (RecordFull for a full disk).
  void note_deletions(const std::vector<std::string>& assets);
  /// Every name of the ledger. Throws RecordError.
  [[nodiscard]] std::set<std::string> deletions();
  /// A file about to be renamed into place: its row (path, length and
  /// sha256 as written; the rest of the stamp unknown) is made durable first
  /// (flushed in full), so that a crash after the rename costs no proof. The
  /// row's own put() replaces it; several forms of one version (as
  /// downloaded, as stamped with an EXIF date) may wait at once. Any thread.
  /// Throws RecordError (RecordFull for a full disk).
  void put_pending(const RecordedFile& file);
  /// A move about to be made: the moved file's rows at their new path (each
  /// with the file's length and sha256) wait as put_pending() makes them
  /// wait, and the move itself is noted in the journal of moves, all in one
  /// transaction flushed in full before the file is renamed. The journal
  /// keeps it until end_moves(), so that what follows the rename is finished
  /// by the next pass when a crash cuts it short. Run thread only. Throws
  /// RecordError (RecordFull for a full disk).
  void begin_move(const RecordedMove& move, std::span<const RecordedFile> pending);
  /// The moves of the journal, begun by this pass or an interrupted one.
  [[nodiscard]] std::vector<RecordedMove> moves_begun();
  /// Takes these moves out of the journal. False on failure.
  bool end_moves(std::span<const RecordedMove> moves);
  /// What an interrupted pass left: each pending version whose file is at its
  /// path with one of its lengths and hashes becomes a row (with the file's
  /// stamp now); the others are forgotten. Answers how many became rows.
  std::size_t settle_pending(const std::string& directory);
  /// Packs the record's pages anew (VACUUM): worth it after one write of
  /// many rows, whose pages SQLite leaves about half full. A failure leaves
  /// the record as it was, with one WARNING line; false then.
  bool compact();
  /// Up to `count` rows after the cursor, in the order of their key, for
  /// work over every row that writes between batches; the cursor moves on.
  /// A row whose path is not safe is skipped.
  [[nodiscard]] std::vector<RecordedFile> next_files(FileCursor& cursor, std::size_t count);
  /// Rows whose file is at the relative path; a row whose path is not safe
  /// is never returned.
  [[nodiscard]] std::vector<RecordedFile> files_at(std::string_view relative_path);
  /// Rows of one asset of one library.
  [[nodiscard]] std::vector<RecordedFile> files_of(std::string_view zone, std::string_view asset);
  /// The relative paths of up to `count` rows chosen at random (only safe paths).
  [[nodiscard]] std::vector<std::string> sample_paths(std::size_t count);
  /// Files and bytes held, library by library.
  [[nodiscard]] std::vector<HeldFiles> held();
  /// True when a row of this asset of this library records the file at the
  /// relative path with this stamp: what a pass asks of nearly every file it
  /// finds present. One query for all the versions of an asset, none for a
  /// path no row names; the first call of an open record reads every path
  /// once for the path filter.
  [[nodiscard]] bool holds(std::string_view zone, std::string_view asset, std::string_view relative_path,
                           const FileStamp& stamp);
  /// stamp_file(path) through a FolderStamper kept as long as the record.
  [[nodiscard]] std::optional<FileStamp> stamp(const std::string& path) {
    return stamper_.stamp(path);
  }

 private:
  void open_or_replace();
  void open_database();
  void close_database();
  void prepare();
  std::vector<RecordedFile> read_rows(RecordStatement& statement);
  void failed(const RecordError& error);
  bool write_rows(std::span<const RecordedFile> files, RecordStatement& statement, bool insert);
  void load_path_filter();
  void size_path_filter(std::size_t rows);
  void add_path(std::string_view relative_path);
  [[nodiscard]] bool may_have_path(std::string_view relative_path) const;
  void reload_path_filter(std::size_t more_rows = 0);

  Logger& logger_;
  std::filesystem::path path_;
  sqlite3* database_ = nullptr;
  std::unique_ptr<RecordStatement> add_zone_;
  std::unique_ptr<RecordStatement> add_version_;
  std::unique_ptr<RecordStatement> insert_;
  std::unique_ptr<RecordStatement> set_hash_;
  std::unique_ptr<RecordStatement> remove_;
  std::unique_ptr<RecordStatement> by_path_;
  std::unique_ptr<RecordStatement> by_asset_;
  std::unique_ptr<RecordStatement> held_of_asset_;
  std::unique_ptr<RecordStatement> zone_code_;
  std::unique_ptr<RecordStatement> drop_pending_;
  std::atomic<bool> broken_ = false;
  std::atomic<bool> full_ = false;
  // Held around every use of the connection: transfers write pending rows
  // from their own threads.
  mutable std::mutex mutex_;
  // The rows of the asset holds() last asked about (path and stamp of each):
  // a photo and its live video are asked for one after the other. Dropped
  // at every write. Exact, and a few dozen bytes, where a hash of every row
  // in memory would cost 8 bytes a file and vouch by chance once in 2^64/n.
  struct HeldAsset {
    std::string zone;
    std::string asset;
    std::vector<std::pair<std::string, FileStamp>> files;
  };
  std::optional<HeldAsset> last_asset_;
  std::optional<std::pair<std::string, std::optional<std::int64_t>>> last_zone_;  // name, code when known
  // Which paths may have a row (a Bloom filter of every row's path key,
  // about 2 bytes a file): a file no row names, as in a library from before
  // the record, costs no query. It may say yes wrongly, never no; loaded at
  // the first holds(), and sized again from the rows once they outgrow it.
  bool path_filter_loaded_ = false;
  std::vector<std::uint64_t> path_bits_;
  std::size_t path_filter_room_ = 0;
  std::size_t path_filter_count_ = 0;
  FolderStamper stamper_;
};

}  // namespace zelnor
