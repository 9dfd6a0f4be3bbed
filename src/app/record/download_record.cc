#include "app/record/download_record.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <variant>

#include <sqlite3.h>

#include "client/log.h"
#include "client/paths.h"
#include "client/sha256.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// The schema, oldest step first. Never edit a step that has shipped: add one.
constexpr std::array<SchemaStep, 12> SCHEMA_STEPS{{
    {"CREATE TABLE files ("
     " zone TEXT NOT NULL, asset TEXT NOT NULL, version TEXT NOT NULL,"
     " master TEXT NOT NULL, checksum TEXT NOT NULL, path TEXT NOT NULL,"
     " length INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL,"
     " device INTEGER NOT NULL, recorded INTEGER NOT NULL,"
     " PRIMARY KEY (zone, asset, version)) WITHOUT ROWID;"
     "CREATE INDEX files_by_path ON files (path);"},
    // The album pass's manifest: every entry and folder it made, and what
    // identifies each as its own.
    {"CREATE TABLE album_entries ("
     " path TEXT PRIMARY KEY, album TEXT NOT NULL, asset TEXT NOT NULL, library TEXT NOT NULL,"
     " wanted INTEGER NOT NULL, kind INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
     " target TEXT NOT NULL) WITHOUT ROWID;"
     "CREATE INDEX album_entries_by_album ON album_entries (album);"
     "CREATE TABLE album_folders ("
     " path TEXT PRIMARY KEY, device INTEGER NOT NULL, inode INTEGER NOT NULL) WITHOUT ROWID;"},
    // Smaller rows: the library and the version are small integers naming a
    // row of their own tables, and paths are found through a 64-bit key of
    // the path (path_key(), registered on every connection) instead of a
    // second copy of the path and the asset's name in the index.
    {"CREATE TABLE zones (code INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
     "CREATE TABLE versions (code INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
     "INSERT INTO zones (name) SELECT DISTINCT zone FROM files;"
     "INSERT INTO versions (name) SELECT DISTINCT version FROM files;"
     "CREATE TABLE coded_files ("
     " zone INTEGER NOT NULL, asset TEXT NOT NULL, version INTEGER NOT NULL,"
     " master TEXT NOT NULL, checksum TEXT NOT NULL, path TEXT NOT NULL, path_key INTEGER NOT NULL,"
     " length INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL,"
     " device INTEGER NOT NULL, recorded INTEGER NOT NULL,"
     " PRIMARY KEY (zone, asset, version)) WITHOUT ROWID;"
     "INSERT INTO coded_files SELECT"
     " (SELECT code FROM zones WHERE name = f.zone), f.asset, (SELECT code FROM versions WHERE name = f.version),"
     " f.master, f.checksum, f.path, path_key(f.path), f.length, f.mtime_ns, f.inode, f.device, f.recorded"
     " FROM files f;"
     "DROP TABLE files;"
     "ALTER TABLE coded_files RENAME TO files;"
     "CREATE INDEX files_by_path ON files (path_key);"},
    // The archive as a whole: the download folders the rows were written in
    // (to tell an unmounted share from a library), and the last pass of each
    // library (for the status report).
    {"CREATE TABLE download_folders ("
     " root TEXT PRIMARY KEY, device INTEGER NOT NULL, seen INTEGER NOT NULL) WITHOUT ROWID;"
     "CREATE TABLE last_passes ("
     " zone TEXT PRIMARY KEY, started INTEGER NOT NULL, ended INTEGER NOT NULL, kind TEXT NOT NULL,"
     " status INTEGER NOT NULL, failed INTEGER NOT NULL, kept_unproven INTEGER NOT NULL,"
     " summary TEXT NOT NULL) WITHOUT ROWID;"},
    // The SHA-256 of each file's bytes as written; NULL for rows from before,
    // which are hashed when first needed for a deletion.
    {"ALTER TABLE files ADD COLUMN sha256 BLOB;"},
    // The ledger of cloud deletions: asset record names this program asked
    // the service to delete, which auto-delete never takes local copies of.
    {"CREATE TABLE deletions (asset TEXT PRIMARY KEY, recorded INTEGER NOT NULL) WITHOUT ROWID;"},
    // Files about to be renamed into place, each with the length and hash it
    // was written with; the next pass proves what an interrupted one left.
    {"CREATE TABLE pending_files ("
     " zone TEXT NOT NULL, asset TEXT NOT NULL, version TEXT NOT NULL, master TEXT NOT NULL,"
     " checksum TEXT NOT NULL, path TEXT NOT NULL, length INTEGER NOT NULL, sha256 BLOB NOT NULL);"
     // A rowid table: SQLite's quick_check misreads a WITHOUT ROWID table keyed on a BLOB.
     "CREATE UNIQUE INDEX pending_files_by_version ON pending_files (zone, asset, version, sha256);"},
    // The last --verify, for the status report.
    {"CREATE TABLE last_verify (id INTEGER PRIMARY KEY CHECK (id = 1), ended INTEGER NOT NULL,"
     " files INTEGER NOT NULL, bytes INTEGER NOT NULL, changed INTEGER NOT NULL, missing INTEGER NOT NULL,"
     " unreadable INTEGER NOT NULL);"},
    // Where each library's changes were last read up to (change_tokens.h).
    {"CREATE TABLE change_tokens ("
     " zone TEXT PRIMARY KEY, zone_token TEXT NOT NULL, database_token TEXT NOT NULL,"
     " taken INTEGER NOT NULL, walked INTEGER NOT NULL, settings TEXT NOT NULL) WITHOUT ROWID;"},
    // Moves of recorded files to a new layout, from the moment before the
    // rename until what follows it (the old copy, sidecar, folders and album
    // entries) is done: the next pass finishes what a crash cut short.
    {"CREATE TABLE moves ("
     " zone TEXT NOT NULL, asset TEXT NOT NULL, version TEXT NOT NULL, source TEXT NOT NULL,"
     " length INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, device INTEGER NOT NULL,"
     " target TEXT NOT NULL, PRIMARY KEY (zone, asset, version)) WITHOUT ROWID;"},
    // Photos a keep window still holds in iCloud, with their creation time
    // (keep_window.h): a delta pass finds those aged out since.
    {"CREATE TABLE kept_for_age ("
     " zone TEXT NOT NULL, asset TEXT NOT NULL, created INTEGER NOT NULL,"
     " PRIMARY KEY (zone, asset)) WITHOUT ROWID;"
     "CREATE INDEX kept_for_age_by_created ON kept_for_age (zone, created);"},
    // What the album pass learnt of each library's albums, for passes that
    // read changes (album_store.h); the manifest's entries found by asset.
    {"CREATE TABLE album_store_state (zone TEXT PRIMARY KEY, complete INTEGER NOT NULL) WITHOUT ROWID;"
     "CREATE TABLE album_store_records ("
     " zone TEXT NOT NULL, ordinal INTEGER NOT NULL, record_name TEXT NOT NULL, name TEXT NOT NULL,"
     " album_type INTEGER NOT NULL, parent_id TEXT NOT NULL, PRIMARY KEY (zone, ordinal)) WITHOUT ROWID;"
     "CREATE TABLE album_store_members ("
     " zone TEXT NOT NULL, album TEXT NOT NULL, asset TEXT NOT NULL, master TEXT NOT NULL,"
     " PRIMARY KEY (zone, album, asset)) WITHOUT ROWID;"
     "CREATE INDEX album_store_members_by_asset ON album_store_members (zone, asset);"
     "CREATE INDEX album_store_members_by_master ON album_store_members (zone, master);"
     "CREATE TABLE album_store_assets ("
     " zone TEXT NOT NULL, asset TEXT NOT NULL, master TEXT NOT NULL, unsure INTEGER NOT NULL,"
     " PRIMARY KEY (zone, asset)) WITHOUT ROWID;"
     "CREATE INDEX album_store_assets_by_master ON album_store_assets (zone, master);"
     "CREATE TABLE album_store_relations ("
     " zone TEXT NOT NULL, record_name TEXT NOT NULL, album TEXT NOT NULL, asset TEXT NOT NULL,"
     " PRIMARY KEY (zone, record_name)) WITHOUT ROWID;"
     "CREATE TABLE album_store_partial (zone TEXT NOT NULL, album TEXT NOT NULL, PRIMARY KEY (zone, album))"
     " WITHOUT ROWID;"
     "CREATE INDEX album_entries_by_asset ON album_entries (asset);"},
}};

// Long enough for a run that is just closing its record, short enough that a
// second run on the account says so at once instead of hanging.
constexpr int LOCK_WAIT_MS = 2000;

// The file is not a database, or a damaged one.
class Damaged : public RecordError {
 public:
  using RecordError::RecordError;
};

bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool is_lock(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_full(sqlite3* database, int code) {
  const int primary = code & 0xff;
  if (primary == SQLITE_FULL) return true;
  const int error = database != nullptr ? sqlite3_system_errno(database) : 0;
  return primary == SQLITE_IOERR && (error == ENOSPC || error == EDQUOT);
}

[[noreturn]] void fail(sqlite3* database, int code, std::string_view what) {
  const std::string message = std::string(what) + ": " + (database ? sqlite3_errmsg(database) : sqlite3_errstr(code));
  if (is_damage(code)) throw Damaged(message);
  if (is_lock(code)) throw RecordLocked(message);
  if (is_full(database, code)) throw RecordFull(message);
  throw RecordError(message);
}

void execute(sqlite3* database, const char* sql) {
  const int code = sqlite3_exec(database, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) fail(database, code, sql);
}

// FNV-1a of the path's bytes: stable across builds and machines, because
// the record keeps it on disk.
std::int64_t path_key(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::int64_t>(hash);
}

void path_key_function(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* text = sqlite3_value_text(values[0]);
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
  sqlite3_result_int64(context,
                       path_key(text == nullptr ? std::string_view() : std::string_view(
                                                                            reinterpret_cast<const char*>(text), size)));
}

// splitmix64's finaliser: each input bit flips about half of the output bits.
std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ULL;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

// A 64-bit hash of a path for the path filter. Kept in memory only, so it
// need not be stable across builds.
class Fingerprint {
 public:
  Fingerprint& add(std::uint64_t word) {
    hash_ = mix(hash_ ^ word);
    return *this;
  }
  Fingerprint& add(std::string_view text) {
    add(static_cast<std::uint64_t>(text.size()));
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + at, 8);
      add(word);
    }
    if (at < text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + at, text.size() - at);
      add(word);
    }
    return *this;
  }
  [[nodiscard]] std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0x9e3779b97f4a7c15ULL;
};

// Bits of the path filter per row it is sized for, and bits set per path:
// about one wrong "maybe" in a hundred.
constexpr std::size_t PATH_FILTER_BITS_PER_ROW = 10;
constexpr int PATH_FILTER_PROBES = 3;

__extension__ using Wide = unsigned __int128;

// The filter's bit positions of one path: double hashing of a word-wise hash
// of it (the filter lives in memory only, so any hash will do), each position
// taken into range by a multiply instead of a division.
template <typename Visit>
void path_filter_bits(std::string_view relative_path, std::size_t bit_count, Visit visit) {
  const std::uint64_t key = Fingerprint().add(relative_path).value();
  const std::uint64_t first = mix(key);
  const std::uint64_t step = mix(key ^ 0x9e3779b97f4a7c15ULL) | 1;
  for (int probe = 0; probe < PATH_FILTER_PROBES; ++probe) {
    const std::uint64_t hash = first + static_cast<std::uint64_t>(probe) * step;
    visit(static_cast<std::uint64_t>((static_cast<Wide>(hash) * bit_count) >> 64));
  }
}

bool is_safe_relative(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

RecordedFile row_of(const RecordStatement& statement) {
  RecordedFile file;
  file.zone = statement.text(0);
  file.asset = statement.text(1);
  file.version = statement.text(2);
  file.master = statement.text(3);
  file.checksum = statement.text(4);
  file.path = statement.text(5);
  file.stamp.length = statement.integer(6);
  file.stamp.mtime_ns = statement.integer(7);
  file.stamp.inode = static_cast<std::uint64_t>(statement.integer(8));
  file.stamp.device = static_cast<std::uint64_t>(statement.integer(9));
  file.recorded_at = statement.integer(10);
  file.sha256 = statement.blob(11);
  return file;
}

// Rows read back with the names of their library and version.
constexpr const char* SELECT_ROWS =
    "SELECT z.name, f.asset, v.name, f.master, f.checksum, f.path, f.length, f.mtime_ns, f.inode, f.device,"
    " f.recorded, f.sha256 FROM files f JOIN zones z ON z.code = f.zone JOIN versions v ON v.code = f.version";

}  // namespace

namespace {

std::optional<FileStamp> regular_file(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_dev)};
}

}  // namespace

std::optional<FileStamp> stamp_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return regular_file(info);
}

std::optional<FileStamp> FolderStamper::stamp(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return stamp_file(path);
  const std::string_view name = std::string_view(path).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return stamp_file(path);
  const std::string_view folder = std::string_view(path).substr(0, slash);
  if (folder != folder_) {
    // A folder's first file is looked at by its path: holding the folder
    // pays off only from its second file on.
    drop();
    folder_ = folder;
    return stamp_file(path);
  }
  if (unopenable_) return stamp_file(path);
  const auto now = std::chrono::steady_clock::now();
  if (descriptor_ < 0) {
    descriptor_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Missing (yet), or not a folder: the plain stat says what is there, now
    // and after a download makes the folder.
    if (descriptor_ < 0) {
      unopenable_ = true;
      return stamp_file(path);
    }
    checked_ = now;
  } else if (now - checked_ >= trust_) {
    if (!still_there()) {
      drop();
      folder_ = folder;
      return stamp_file(path);
    }
    checked_ = now;
  }
  struct stat info {};
  // The name is the path's own tail, ended by its NUL.
  if (::fstatat(descriptor_, path.c_str() + slash + 1, &info, 0) != 0) return std::nullopt;
  return regular_file(info);
}

bool FolderStamper::still_there() {
  struct stat held {};
  struct stat named {};
  return ::fstat(descriptor_, &held) == 0 && ::stat(folder_.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void FolderStamper::drop() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  unopenable_ = false;
  folder_.clear();
}

std::string version_key(const VersionSize& size) {
  const std::string value(version_size_value(size));
  return std::holds_alternative<LivePhotoVersionSize>(size) ? "live_" + value : value;
}

std::optional<std::string> safe_relative_path(std::string_view text) {
  if (!is_safe_relative(text)) return std::nullopt;
  return std::string(text);
}

namespace {

// The part of `file` below `folder`, both normalised; unchecked for safety.
std::optional<std::string_view> tail_below(std::string_view folder, std::string_view file) {
  std::size_t prefix = 0;
  if (folder == "/") {
    if (!file.starts_with('/')) return std::nullopt;
    prefix = 1;
  } else if (folder != ".") {
    if (file.size() <= folder.size() || !file.starts_with(folder) || file[folder.size()] != '/') return std::nullopt;
    prefix = folder.size() + 1;
  }
  if (file.size() <= prefix) return std::nullopt;
  return file.substr(prefix);
}

}  // namespace

std::optional<std::string_view> view_below(std::string_view root, std::string_view file) {
  // Below a folded root, a safe tail also makes the whole file path folded:
  // the file's own check would only scan it once more.
  if (!is_normal_path(root)) return std::nullopt;
  const auto tail = tail_below(root, file);
  if (!tail || !is_safe_relative(*tail)) return std::nullopt;
  return tail;
}

std::optional<std::string> path_below(std::string_view root, std::string_view file) {
  if (const auto view = view_below(root, file)) return std::string(*view);
  const std::string folder = normalise_path(root);
  const std::string normalised = normalise_path(file);
  const auto tail = tail_below(folder, normalised);
  return tail ? safe_relative_path(*tail) : std::nullopt;
}


RecordStatement::RecordStatement(sqlite3* database, std::string_view sql) : database_(database) {
  const int code =
      sqlite3_prepare_v3(database, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement_,
                         nullptr);
  if (code != SQLITE_OK) fail(database, code, "Cannot prepare a statement of the download record");
}

RecordStatement::~RecordStatement() { sqlite3_finalize(statement_); }

RecordStatement& RecordStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  return *this;
}

RecordStatement& RecordStatement::bind(int index, std::string_view text) {
  const int code = sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (code != SQLITE_OK) fail(database_, code, "Cannot bind a value");
  return *this;
}

RecordStatement& RecordStatement::bind_blob(int index, std::string_view bytes) {
  const int code = bytes.empty() ? sqlite3_bind_null(statement_, index)
                                 : sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                                                     SQLITE_TRANSIENT);
  if (code != SQLITE_OK) fail(database_, code, "Cannot bind a value");
  return *this;
}

RecordStatement& RecordStatement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement_, index, value);
  if (code != SQLITE_OK) fail(database_, code, "Cannot bind a value");
  return *this;
}

bool RecordStatement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(database_, code, "Download record");
}

std::string RecordStatement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string_view RecordStatement::view(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::int64_t RecordStatement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string RecordStatement::blob(int column) const {
  const void* bytes = sqlite3_column_blob(statement_, column);
  if (bytes == nullptr) return {};
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::span<const SchemaStep> schema_steps() { return SCHEMA_STEPS; }

fs::path DownloadRecord::beside_session(const fs::path& session_path) {
  fs::path path = session_path;
  path.replace_extension(".downloads.db");
  return path;
}

DownloadRecord::DownloadRecord(Logger& logger, fs::path path) : logger_(logger), path_(std::move(path)) {
  try {
    open_or_replace();
  } catch (...) {
    close_database();
    throw;
  }
}

void DownloadRecord::open_or_replace() {
  try {
    open_database();
    return;
  } catch (const Damaged& damaged) {
    close_database();
    // A cache of facts: a new, empty record only costs proof, which
    // downloads and --record-existing give back.
    fs::path aside = path_;
    aside += ".corrupt";
    std::error_code ignored;
    fs::rename(path_, aside, ignored);
    fs::path wal = path_;
    wal += "-wal";
    fs::path wal_aside = aside;
    wal_aside += "-wal";
    fs::rename(wal, wal_aside, ignored);
    fs::path shm = path_;
    shm += "-shm";
    fs::remove(shm, ignored);
    logger_.warning("The download record {} was damaged ({}); moved it to {} and started a new one", path_.string(),
                    damaged.what(), aside.string());
  }
  open_database();
}

DownloadRecord::~DownloadRecord() { close_database(); }

void DownloadRecord::close_database() {
  add_zone_.reset();
  add_version_.reset();
  insert_.reset();
  set_hash_.reset();
  remove_.reset();
  by_path_.reset();
  by_asset_.reset();
  held_of_asset_.reset();
  zone_code_.reset();
  drop_pending_.reset();
  if (database_ != nullptr) sqlite3_close_v2(database_);
  database_ = nullptr;
}

void DownloadRecord::open_database() {
  // Readable by the account's owner only, like the session files beside it:
  // it names every photo file. SQLite gives its own side files the same mode.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // SQLite would name a refusal "disk I/O error" at its first write: the
  // cause (no permission, a read-only mount) is said here, once. Its side
  // files need the folder to be writable too.
  const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  if (fd < 0 || ::access(folder.c_str(), W_OK) != 0) {
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT) throw RecordFull("cannot create it: " + std::generic_category().message(error));
    throw RecordError("it cannot be written (" + std::generic_category().message(error) + ")");
  }
  const int code = sqlite3_open_v2(path_.c_str(), &database_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) fail(database_, code, "Cannot open the download record " + path_.string());
  sqlite3_extended_result_codes(database_, 1);
  if (const int made = sqlite3_create_function_v2(database_, "path_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                                  nullptr, path_key_function, nullptr, nullptr, nullptr);
      made != SQLITE_OK) {
    fail(database_, made, "Cannot prepare the download record " + path_.string());
  }
  sqlite3_busy_timeout(database_, LOCK_WAIT_MS);
  // Held for as long as the record is open: a second process on the same
  // account is refused instead of interleaving its rows with ours.
  execute(database_, "PRAGMA locking_mode=EXCLUSIVE");
  execute(database_, "PRAGMA journal_mode=WAL");
  // Rows follow durable files; a commit lost to a power cut costs proof only.
  execute(database_, "PRAGMA synchronous=NORMAL");
  // A pass's questions (one per asset in holds()) and its writes touch a few
  // pages each; the rows themselves stay on disk, not in the pass's memory.
  execute(database_, "PRAGMA cache_size = -512");
  execute(database_, "BEGIN EXCLUSIVE");
  {
    RecordStatement check(database_, "PRAGMA quick_check");
    if (check.step() && check.text(0) != "ok") throw Damaged(check.text(0));
  }
  execute(database_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  int version = 0;
  {
    RecordStatement read(database_, "SELECT version FROM schema_version");
    if (read.step()) version = static_cast<int>(read.integer(0));
  }
  const auto steps = schema_steps();
  if (version > static_cast<int>(steps.size())) {
    execute(database_, "ROLLBACK");
    throw RecordError("the download record " + path_.string() + " was written by a newer zelnor (schema " +
                      std::to_string(version) + ")");
  }
  for (std::size_t step = static_cast<std::size_t>(version); step < steps.size(); ++step) {
    execute(database_, steps[step].sql);
  }
  if (version < static_cast<int>(steps.size())) {
    execute(database_, "DELETE FROM schema_version");
    RecordStatement write(database_, "INSERT INTO schema_version (version) VALUES (?)");
    write.bind(1, static_cast<std::int64_t>(steps.size())).step();
  }
  execute(database_, "COMMIT");
  prepare();
}

void DownloadRecord::prepare() {
  add_zone_ = std::make_unique<RecordStatement>(database_, "INSERT OR IGNORE INTO zones (name) VALUES (?1)");
  add_version_ = std::make_unique<RecordStatement>(database_, "INSERT OR IGNORE INTO versions (name) VALUES (?1)");
  insert_ = std::make_unique<RecordStatement>(
      database_,
      "INSERT OR REPLACE INTO files"
      " (zone, asset, version, master, checksum, path, length, mtime_ns, inode, device, recorded, path_key, sha256)"
      " VALUES ((SELECT code FROM zones WHERE name = ?1), ?2, (SELECT code FROM versions WHERE name = ?3),"
      " ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  set_hash_ = std::make_unique<RecordStatement>(
      database_,
      "UPDATE files SET sha256 = ?4 WHERE zone = (SELECT code FROM zones WHERE name = ?1) AND asset = ?2"
      " AND version = (SELECT code FROM versions WHERE name = ?3) AND path = ?5 AND length = ?6 AND mtime_ns = ?7"
      " AND inode = ?8 AND device = ?9");
  remove_ = std::make_unique<RecordStatement>(
      database_,
      "DELETE FROM files WHERE zone = (SELECT code FROM zones WHERE name = ?1) AND asset = ?2"
      " AND version = (SELECT code FROM versions WHERE name = ?3)");
  by_path_ = std::make_unique<RecordStatement>(database_,
                                               std::string(SELECT_ROWS) + " WHERE f.path_key = ?1 AND f.path = ?2");
  by_asset_ = std::make_unique<RecordStatement>(
      database_, std::string(SELECT_ROWS) + " WHERE f.zone = (SELECT code FROM zones WHERE name = ?1) AND f.asset = ?2");
  drop_pending_ = std::make_unique<RecordStatement>(
      database_, "DELETE FROM pending_files WHERE zone = ?1 AND asset = ?2 AND version = ?3");
  held_of_asset_ = std::make_unique<RecordStatement>(
      database_,
      "SELECT path, length, mtime_ns, inode, device FROM files WHERE zone = ?1 AND asset = ?2");
  zone_code_ = std::make_unique<RecordStatement>(database_, "SELECT code FROM zones WHERE name = ?1");
}

int DownloadRecord::schema_version() const {
  const std::lock_guard lock(mutex_);
  RecordStatement read(database_, "SELECT version FROM schema_version");
  return read.step() ? static_cast<int>(read.integer(0)) : 0;
}

void DownloadRecord::report_full(const RecordFull& full) {
  broken_ = true;
  if (!full_.exchange(true)) {
    logger_.error("The download record {} cannot be written: {}; the pass ends here, and the next one with room "
                  "goes on",
                  path_.string(), full.what());
  }
}

void DownloadRecord::failed(const RecordError& error) {
  if (const auto* full = dynamic_cast<const RecordFull*>(&error)) {
    report_full(*full);
    return;
  }
  if (!broken_.exchange(true)) {
    logger_.error("The download record {} failed: {}; until the next pass files are known by name and size only",
                  path_.string(), error.what());
  }
}

bool DownloadRecord::write_rows(std::span<const RecordedFile> files, RecordStatement& statement, bool insert) {
  if (files.empty()) return true;
  if (broken_) return false;
  const std::lock_guard lock(mutex_);
  // The asset last asked about may be among the rows written, and its library new.
  last_asset_.reset();
  last_zone_.reset();
  try {
    in_transaction([&] {
      for (const RecordedFile& file : files) {
        if (insert) {
          add_zone_->reset().bind(1, file.zone).step();
          add_version_->reset().bind(1, file.version).step();
          // Before the row is there: the filter may name a path too many, never one too few.
          if (path_filter_loaded_) add_path(file.path);
        }
        statement.reset().bind(1, file.zone).bind(2, file.asset).bind(3, file.version);
        if (insert) {
          statement.bind(12, path_key(file.path))
              .bind(4, file.master)
              .bind(5, file.checksum)
              .bind(6, file.path)
              .bind(7, file.stamp.length)
              .bind(8, file.stamp.mtime_ns)
              .bind(9, static_cast<std::int64_t>(file.stamp.inode))
              .bind(10, static_cast<std::int64_t>(file.stamp.device))
              .bind(11, file.recorded_at)
              .bind_blob(13, file.sha256);
        }
        statement.step();
        // The row (or its end) settles whatever was pending for the version.
        drop_pending_->reset().bind(1, file.zone).bind(2, file.asset).bind(3, file.version).step();
      }
    });
  } catch (const RecordError& error) {
    failed(error);
    return false;
  }
  if (path_filter_loaded_ && path_filter_count_ > path_filter_room_) reload_path_filter();
  return true;
}

bool DownloadRecord::transact(const std::function<void(sqlite3*)>& body) {
  if (broken_) return false;
  const std::lock_guard lock(mutex_);
  last_asset_.reset();  // the body may touch any table
  last_zone_.reset();
  try {
    in_transaction([&] { body(database_); });
  } catch (const RecordError& error) {
    failed(error);
    return false;
  }
  return true;
}

bool DownloadRecord::put(std::span<const RecordedFile> files) { return write_rows(files, *insert_, true); }

bool DownloadRecord::forget(std::span<const RecordedFile> files) { return write_rows(files, *remove_, false); }

bool DownloadRecord::set_content_hash(const RecordedFile& file, std::string_view sha256) {
  if (broken_) return false;
  const std::lock_guard lock(mutex_);
  try {
    set_hash_->reset()
        .bind(1, file.zone)
        .bind(2, file.asset)
        .bind(3, file.version)
        .bind_blob(4, sha256)
        .bind(5, file.path)
        .bind(6, file.stamp.length)
        .bind(7, file.stamp.mtime_ns)
        .bind(8, static_cast<std::int64_t>(file.stamp.inode))
        .bind(9, static_cast<std::int64_t>(file.stamp.device))
        .step();
    set_hash_->reset();
  } catch (const RecordError& error) {
    set_hash_->reset();
    failed(error);
    return false;
  }
  return true;
}

void DownloadRecord::in_transaction(const std::function<void()>& body) {
  execute(database_, "BEGIN IMMEDIATE");
  try {
    body();
    execute(database_, "COMMIT");
  } catch (const RecordError&) {
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void DownloadRecord::durably(const std::function<void()>& body) {
  // Rows follow files and may be lost to a power cut; what is written here
  // may not: this one transaction waits for the disk.
  execute(database_, "PRAGMA synchronous=FULL");
  try {
    in_transaction(body);
  } catch (const RecordFull& full) {
    sqlite3_exec(database_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    report_full(full);
    throw;
  } catch (const RecordError&) {
    sqlite3_exec(database_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    throw;
  }
  execute(database_, "PRAGMA synchronous=NORMAL");
}

void DownloadRecord::write_pending(std::span<const RecordedFile> files) {
  RecordStatement add(database_,
                      "INSERT OR REPLACE INTO pending_files"
                      " (zone, asset, version, master, checksum, path, length, sha256)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (const RecordedFile& file : files) {
    add.reset()
        .bind(1, file.zone)
        .bind(2, file.asset)
        .bind(3, file.version)
        .bind(4, file.master)
        .bind(5, file.checksum)
        .bind(6, file.path)
        .bind(7, file.stamp.length)
        .bind_blob(8, file.sha256)
        .step();
  }
}

void DownloadRecord::note_deletions(const std::vector<std::string>& assets) {
  if (assets.empty()) return;
  const std::lock_guard lock(mutex_);
  if (full_) throw RecordFull("database or disk is full");
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An intent to delete must outlive a power cut.
  durably([&] {
    RecordStatement add(database_, "INSERT OR IGNORE INTO deletions (asset, recorded) VALUES (?1, ?2)");
    for (const std::string& asset : assets) add.reset().bind(1, asset).bind(2, now).step();
  });
}

std::set<std::string> DownloadRecord::deletions() {
  const std::lock_guard lock(mutex_);
  std::set<std::string> names;
  RecordStatement read(database_, "SELECT asset FROM deletions");
  while (read.step()) names.insert(read.text(0));
  return names;
}

void DownloadRecord::put_pending(const RecordedFile& file) {
  const std::lock_guard lock(mutex_);
  if (full_) throw RecordFull("database or disk is full");
  if (broken_) throw RecordError("the download record failed earlier in this pass");
  durably([&] { write_pending(std::span(&file, 1)); });
}

void DownloadRecord::begin_move(const RecordedMove& move, std::span<const RecordedFile> pending) {
  const std::lock_guard lock(mutex_);
  if (full_) throw RecordFull("database or disk is full");
  if (broken_) throw RecordError("the download record failed earlier in this pass");
  // The one flush of the move: the journal and the pending rows together.
  durably([&] {
    RecordStatement note(database_,
                         "INSERT OR REPLACE INTO moves"
                         " (zone, asset, version, source, length, mtime_ns, inode, device, target)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    note.bind(1, move.zone)
        .bind(2, move.asset)
        .bind(3, move.version)
        .bind(4, move.source)
        .bind(5, move.stamp.length)
        .bind(6, move.stamp.mtime_ns)
        .bind(7, static_cast<std::int64_t>(move.stamp.inode))
        .bind(8, static_cast<std::int64_t>(move.stamp.device))
        .bind(9, move.target)
        .step();
    write_pending(pending);
  });
}

std::vector<RecordedMove> DownloadRecord::moves_begun() {
  std::vector<RecordedMove> moves;
  if (broken_) return moves;
  const std::lock_guard lock(mutex_);
  try {
    RecordStatement read(database_,
                         "SELECT zone, asset, version, source, length, mtime_ns, inode, device, target FROM moves"
                         " ORDER BY zone, asset, version");
    while (read.step()) {
      RecordedMove move{read.text(0), read.text(1), read.text(2), read.text(3),
                        FileStamp{read.integer(4), read.integer(5), static_cast<std::uint64_t>(read.integer(6)),
                                  static_cast<std::uint64_t>(read.integer(7))},
                        read.text(8)};
      // The record never decides what is touched outside the download folder.
      if (!is_safe_relative(move.source) || !is_safe_relative(move.target)) continue;
      moves.push_back(std::move(move));
    }
  } catch (const RecordError& error) {
    failed(error);
    moves.clear();
  }
  return moves;
}

bool DownloadRecord::end_moves(std::span<const RecordedMove> moves) {
  if (moves.empty()) return true;
  if (broken_) return false;
  const std::lock_guard lock(mutex_);
  try {
    in_transaction([&] {
      RecordStatement end(database_, "DELETE FROM moves WHERE zone = ?1 AND asset = ?2 AND version = ?3");
      for (const RecordedMove& move : moves) end.reset().bind(1, move.zone).bind(2, move.asset).bind(3, move.version).step();
    });
  } catch (const RecordError& error) {
    failed(error);
    return false;
  }
  return true;
}

std::size_t DownloadRecord::settle_pending(const std::string& directory) {
  if (broken_) return 0;
  std::vector<RecordedFile> waiting;
  {
    const std::lock_guard lock(mutex_);
    try {
      RecordStatement read(database_,
                           "SELECT zone, asset, version, master, checksum, path, length, sha256 FROM pending_files"
                           " ORDER BY zone, asset, version");
      while (read.step()) {
        RecordedFile file;
        file.zone = read.text(0);
        file.asset = read.text(1);
        file.version = read.text(2);
        file.master = read.text(3);
        file.checksum = read.text(4);
        file.path = read.text(5);
        file.stamp.length = read.integer(6);
        file.sha256 = read.blob(7);
        waiting.push_back(std::move(file));
      }
    } catch (const RecordError& error) {
      failed(error);
      return 0;
    }
  }
  if (waiting.empty()) return 0;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<RecordedFile> proven;
  std::vector<RecordedFile> gone;
  for (std::size_t first = 0; first < waiting.size();) {
    std::size_t end = first;
    while (end < waiting.size() && waiting[end].zone == waiting[first].zone &&
           waiting[end].asset == waiting[first].asset && waiting[end].version == waiting[first].version) {
      ++end;
    }
    std::optional<RecordedFile> found;
    std::optional<std::string> hash;  // of the file at the path, read at most once per path
    std::string hashed_path;
    for (std::size_t at = first; at < end && !found; ++at) {
      const RecordedFile& form = waiting[at];
      const auto relative = safe_relative_path(form.path);
      if (!relative) continue;
      const std::string path =
          directory.empty() ? *relative : directory + (directory.back() == '/' ? "" : "/") + *relative;
      const auto stamp = stamp_file(path);
      if (!stamp || stamp->length != form.stamp.length) continue;
      if (hashed_path != path) {
        hashed_path = path;
        try {
          hash = sha256_of_file(path);
        } catch (const fs::filesystem_error&) {
          hash.reset();
        }
      }
      // The stamp is taken again after the read: the row describes the file as it was hashed.
      const auto after = stamp_file(path);
      if (hash && *hash == form.sha256 && after && *after == *stamp) {
        found = form;
        found->stamp = *after;
        found->recorded_at = now;
      }
    }
    if (found) {
      proven.push_back(std::move(*found));
    } else {
      gone.push_back(waiting[first]);
    }
    first = end;
  }
  // put() settles the pending rows of each version it writes.
  if (!put(proven)) return 0;
  const std::lock_guard lock(mutex_);
  try {
    execute(database_, "BEGIN IMMEDIATE");
    for (const RecordedFile& file : gone) {
      drop_pending_->reset().bind(1, file.zone).bind(2, file.asset).bind(3, file.version).step();
    }
    drop_pending_->reset();
    execute(database_, "COMMIT");
  } catch (const RecordError& error) {
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    failed(error);
  }
  return proven.size();
}

bool DownloadRecord::compact() {
  if (broken_) return false;
  const std::lock_guard lock(mutex_);
  const int code = sqlite3_exec(database_, "VACUUM", nullptr, nullptr, nullptr);
  if (code == SQLITE_OK) return true;
  logger_.warning("Could not pack the download record {}: {}", path_.string(), sqlite3_errmsg(database_));
  return false;
}

std::vector<RecordedFile> DownloadRecord::read_rows(RecordStatement& statement) {
  std::vector<RecordedFile> rows;
  try {
    while (statement.step()) {
      RecordedFile file = row_of(statement);
      // The record never decides what is touched outside the download folder.
      if (!safe_relative_path(file.path)) continue;
      rows.push_back(std::move(file));
    }
  } catch (const RecordError& error) {
    failed(error);
    rows.clear();
  }
  statement.reset();
  return rows;
}

std::vector<RecordedFile> DownloadRecord::next_files(FileCursor& cursor, std::size_t count) {
  if (broken_ || cursor.done) return {};
  std::vector<RecordedFile> rows;
  try {
    // In the key's order, from just after the last row handed out: each
    // batch is a descent of the key's B-tree, however large the record.
    std::string sql = SELECT_ROWS;
    sql.replace(sql.find(" FROM files f"), 0, ", f.zone, f.version");
    sql += " WHERE (f.zone, f.asset, f.version) > (?1, ?2, ?3) ORDER BY f.zone, f.asset, f.version LIMIT ?4";
    RecordStatement next(database_, sql);
    next.bind(1, cursor.zone).bind(2, cursor.asset).bind(3, cursor.version)
        .bind(4, static_cast<std::int64_t>(count));
    std::size_t seen = 0;
    while (next.step()) {
      ++seen;
      cursor.zone = next.integer(12);
      cursor.asset = next.text(1);
      cursor.version = next.integer(13);
      RecordedFile file = row_of(next);
      if (safe_relative_path(file.path)) rows.push_back(std::move(file));
    }
    if (seen < count) cursor.done = true;
  } catch (const RecordError& error) {
    failed(error);
    rows.clear();
    cursor.done = true;
  }
  return rows;
}

std::vector<RecordedFile> DownloadRecord::files_at(std::string_view relative_path) {
  if (broken_) return {};
  const std::lock_guard lock(mutex_);
  if (path_filter_loaded_ && !may_have_path(relative_path)) return {};
  by_path_->reset().bind(1, path_key(relative_path)).bind(2, relative_path);
  return read_rows(*by_path_);
}

std::vector<RecordedFile> DownloadRecord::files_of(std::string_view zone, std::string_view asset) {
  if (broken_) return {};
  const std::lock_guard lock(mutex_);
  by_asset_->reset().bind(1, zone).bind(2, asset);
  return read_rows(*by_asset_);
}

std::vector<std::string> DownloadRecord::sample_paths(std::size_t count) {
  std::vector<std::string> paths;
  if (broken_) return paths;
  try {
    RecordStatement sample(database_, "SELECT path FROM files ORDER BY random() LIMIT ?1");
    sample.bind(1, static_cast<std::int64_t>(count));
    while (sample.step()) {
      if (auto safe = safe_relative_path(sample.view(0))) paths.push_back(std::move(*safe));
    }
  } catch (const RecordError& error) {
    failed(error);
    paths.clear();
  }
  return paths;
}

std::vector<HeldFiles> DownloadRecord::held() {
  std::vector<HeldFiles> libraries;
  if (broken_) return libraries;
  try {
    RecordStatement totals(database_,
                           "SELECT z.name, count(*), coalesce(sum(f.length), 0) FROM files f JOIN zones z ON z.code = f.zone"
                           " GROUP BY z.name ORDER BY z.name");
    while (totals.step()) {
      libraries.push_back({totals.text(0), totals.integer(1), totals.integer(2)});
    }
  } catch (const RecordError& error) {
    failed(error);
    libraries.clear();
  }
  return libraries;
}

bool DownloadRecord::holds(std::string_view zone, std::string_view asset, std::string_view relative_path,
                           const FileStamp& stamp) {
  if (broken_) return false;
  // A row with an unsafe path is never handed out, so it vouches for nothing.
  if (!is_safe_relative(relative_path)) return false;
  const std::lock_guard lock(mutex_);
  if (!path_filter_loaded_) load_path_filter();
  // No row names the path (as in a library from before the record): no query.
  if (broken_ || !may_have_path(relative_path)) return false;
  // The versions of one asset come one after another: one query for them all.
  if (!last_asset_ || last_asset_->zone != zone || last_asset_->asset != asset) {
    HeldAsset held{std::string(zone), std::string(asset), {}};
    try {
      // The library's code, asked once per library and write: a subquery
      // in the lookup would search for it again on every asset.
      if (!last_zone_ || last_zone_->first != zone) {
        zone_code_->reset().bind(1, zone);
        last_zone_.emplace(std::string(zone), zone_code_->step() ? std::optional(zone_code_->integer(0)) : std::nullopt);
        zone_code_->reset();
      }
      if (!last_zone_->second) {
        last_asset_ = std::move(held);
        return false;
      }
      held_of_asset_->reset().bind(1, *last_zone_->second).bind(2, asset);
      while (held_of_asset_->step()) {
        held.files.emplace_back(held_of_asset_->text(0),
                                FileStamp{held_of_asset_->integer(1), held_of_asset_->integer(2),
                                          static_cast<std::uint64_t>(held_of_asset_->integer(3)),
                                          static_cast<std::uint64_t>(held_of_asset_->integer(4))});
      }
      held_of_asset_->reset();
    } catch (const RecordError& error) {
      failed(error);
      return false;
    }
    last_asset_ = std::move(held);
  }
  return std::any_of(last_asset_->files.begin(), last_asset_->files.end(), [&](const auto& file) {
    return file.first == relative_path && file.second == stamp;
  });
}

void DownloadRecord::load_path_filter() {
  path_filter_loaded_ = true;
  // Every path is read once here: a small page cache is enough, and keeps
  // the pages out of the pass's memory.
  std::int64_t cache_size = 0;
  try {
    RecordStatement cache(database_, "PRAGMA cache_size");
    if (cache.step()) cache_size = cache.integer(0);
    execute(database_, "PRAGMA cache_size = -128");
  } catch (const RecordError& error) {
    failed(error);
    return;
  }
  reload_path_filter();
  sqlite3_exec(database_, ("PRAGMA cache_size = " + std::to_string(cache_size)).c_str(), nullptr, nullptr, nullptr);
}

void DownloadRecord::size_path_filter(std::size_t rows) {
  // Room for half as many rows again, so a pass that downloads a few does
  // not size it again.
  path_filter_room_ = rows + rows / 2 + 1024;
  path_bits_.assign((path_filter_room_ * PATH_FILTER_BITS_PER_ROW + 63) / 64, 0);
  path_filter_count_ = 0;
}

void DownloadRecord::add_path(std::string_view relative_path) {
  if (path_bits_.empty()) return;  // no filter: every path is asked of the rows
  ++path_filter_count_;
  path_filter_bits(relative_path, path_bits_.size() * 64,
                   [&](std::uint64_t bit) { path_bits_[bit / 64] |= std::uint64_t{1} << (bit % 64); });
}

bool DownloadRecord::may_have_path(std::string_view relative_path) const {
  if (path_bits_.empty()) return true;
  bool all = true;
  path_filter_bits(relative_path, path_bits_.size() * 64, [&](std::uint64_t bit) {
    all = all && (path_bits_[bit / 64] & (std::uint64_t{1} << (bit % 64))) != 0;
  });
  return all;
}

void DownloadRecord::expect_rows(std::size_t rows) {
  if (broken_ || rows == 0) return;
  const std::lock_guard lock(mutex_);
  if (!path_filter_loaded_) load_path_filter();
  if (broken_) return;
  if (!path_bits_.empty() && path_filter_count_ + rows > path_filter_room_) reload_path_filter(rows);
}

void DownloadRecord::reload_path_filter(std::size_t more_rows) {
  try {
    RecordStatement count(database_, "SELECT count(*) FROM files");
    size_path_filter((count.step() ? static_cast<std::size_t>(count.integer(0)) : 0) + more_rows);
    RecordStatement paths(database_, "SELECT path FROM files");
    while (paths.step()) add_path(paths.view(0));
  } catch (const RecordError& error) {
    // Without a filter every path is asked of the rows, as before there was one.
    path_bits_.clear();
    failed(error);
  }
}

}  // namespace zelnor
