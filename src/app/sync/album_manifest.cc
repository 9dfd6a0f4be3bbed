#include "app/sync/album_manifest.h"

#include <sqlite3.h>

#include "client/log.h"

#include <algorithm>
#include <stdexcept>

namespace zelnor {
namespace {

// One prepared statement, reset after every use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  /// True while a row is there to read.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) fail();
    return false;
  }
  void run() {
    step();
    reset();
  }
  void reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  [[nodiscard]] std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(bytes),
                                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  [[nodiscard]] std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  [[noreturn]] void fail() {
    const std::string message = std::string("album manifest: ") + sqlite3_errmsg(db_);
    if (statement_ != nullptr) sqlite3_reset(statement_);
    throw std::runtime_error(message);
  }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// The order is shared by three places: entry_of reads these columns as 0 to 8, put_entry binds
// them as ?1 to ?9, and the takeover copies them by name. A column added or moved here must change
// in the first two as well; kind, for example, is read as 5 and bound as 6.
constexpr const char* ENTRY_COLUMNS = "path, album, asset, library, wanted, kind, device, inode, target";

ManifestEntry entry_of(const Statement& row) {
  ManifestEntry entry;
  entry.path = row.text(0);
  entry.album = row.text(1);
  entry.asset = row.text(2);
  entry.library = row.text(3);
  entry.wanted = static_cast<AlbumLinkKind>(row.number(4));
  entry.identity.kind = static_cast<AlbumLinkKind>(row.number(5));
  entry.identity.device = static_cast<std::uint64_t>(row.number(6));
  entry.identity.inode = static_cast<std::uint64_t>(row.number(7));
  entry.identity.target = row.text(8);
  return entry;
}

void execute(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = std::string("album manifest: ") + (error != nullptr ? error : "unknown error");
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

}  // namespace

// Scans all entries and copies the matches, so a caller may put or remove entries while walking
// the result.
std::map<std::string, ManifestEntry> MemoryAlbumManifest::album_entries(const std::string& album) {
  std::map<std::string, ManifestEntry> found;
  for (const auto& [path, entry] : entries_) {
    if (entry.album == album) found.emplace(path, entry);
  }
  return found;
}

std::optional<ManifestEntry> MemoryAlbumManifest::entry_at(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryAlbumManifest::albums() {
  std::vector<std::string> ids;
  for (const auto& [path, entry] : entries_) {
    if (std::find(ids.begin(), ids.end(), entry.album) == ids.end()) ids.push_back(entry.album);
  }
  return ids;
}

std::optional<ManifestFolder> MemoryAlbumManifest::folder_at(const std::string& path) {
  auto it = folders_.find(path);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

namespace {

// A manifest with a database of its own, which it closes.
class OwnedSqliteManifest final : public AlbumManifest {
 public:
  OwnedSqliteManifest(sqlite3* db) : db_(db), manifest_(db) {}
  ~OwnedSqliteManifest() override { sqlite3_close_v2(db_); }
  OwnedSqliteManifest(const OwnedSqliteManifest&) = delete;
  OwnedSqliteManifest& operator=(const OwnedSqliteManifest&) = delete;

  std::map<std::string, ManifestEntry> album_entries(const std::string& album) override {
    return manifest_.album_entries(album);
  }
  std::optional<ManifestEntry> entry_at(const std::string& path) override { return manifest_.entry_at(path); }
  std::vector<std::string> albums() override { return manifest_.albums(); }
  void put_entry(const ManifestEntry& entry) override { manifest_.put_entry(entry); }
  void remove_entry(const std::string& path) override { manifest_.remove_entry(path); }
  std::optional<ManifestFolder> folder_at(const std::string& path) override { return manifest_.folder_at(path); }
  void put_folder(const ManifestFolder& folder) override { manifest_.put_folder(folder); }
  void remove_folder(const std::string& path) override { manifest_.remove_folder(path); }
  void begin() override { manifest_.begin(); }
  void commit() override { manifest_.commit(); }

 private:
  sqlite3* db_;
  SqliteAlbumManifest manifest_;
};

std::unique_ptr<AlbumManifest> try_open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    throw std::runtime_error(message);
  }
  try {
    sqlite3_busy_timeout(db, 2000);
    execute(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    create_album_manifest_tables(db);
    execute(db, "SELECT count(*) FROM album_entries; SELECT count(*) FROM album_folders;");
    return std::make_unique<OwnedSqliteManifest>(db);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
}

}  // namespace

std::unique_ptr<AlbumManifest> open_album_manifest(Logger& logger, const std::filesystem::path& session_path) {
  const std::filesystem::path file = session_path.string() + ".albums.sqlite";
  try {
    return try_open(file);
  } catch (const std::exception& error) {
    logger.warning("The record of album entries {} cannot be read ({}); starting a new one", file.string(),
                   error.what());
  }
  std::error_code ignored;
  std::filesystem::rename(file, file.string() + ".broken", ignored);
  std::filesystem::remove(file.string() + "-wal", ignored);
  std::filesystem::remove(file.string() + "-shm", ignored);
  try {
    return try_open(file);
  } catch (const std::exception& error) {
    logger.warning("Album entries are not recorded in this pass: {}", error.what());
  }
  return std::make_unique<MemoryAlbumManifest>();
}

void create_album_manifest_tables(sqlite3* db) {
  execute(db,
          "CREATE TABLE IF NOT EXISTS album_entries ("
          " path TEXT PRIMARY KEY, album TEXT NOT NULL, asset TEXT NOT NULL, library TEXT NOT NULL,"
          " wanted INTEGER NOT NULL, kind INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
          " target TEXT NOT NULL) WITHOUT ROWID;"
          "CREATE INDEX IF NOT EXISTS album_entries_by_album ON album_entries (album);"
          "CREATE TABLE IF NOT EXISTS album_folders ("
          " path TEXT PRIMARY KEY, device INTEGER NOT NULL, inode INTEGER NOT NULL) WITHOUT ROWID;");
}

struct SqliteAlbumManifest::Statements {
  explicit Statements(sqlite3* db)
      : by_album(db, (std::string("SELECT ") + ENTRY_COLUMNS + " FROM album_entries WHERE album = ?1").c_str()),
        by_path(db, (std::string("SELECT ") + ENTRY_COLUMNS + " FROM album_entries WHERE path = ?1").c_str()),
        albums(db, "SELECT DISTINCT album FROM album_entries"),
        put_entry(db, (std::string("INSERT OR REPLACE INTO album_entries (") + ENTRY_COLUMNS +
                       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                          .c_str()),
        remove_entry(db, "DELETE FROM album_entries WHERE path = ?1"),
        folder(db, "SELECT path, device, inode FROM album_folders WHERE path = ?1"),
        put_folder(db, "INSERT OR REPLACE INTO album_folders (path, device, inode) VALUES (?1, ?2, ?3)"),
        remove_folder(db, "DELETE FROM album_folders WHERE path = ?1"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT") {}

  Statement by_album, by_path, albums, put_entry, remove_entry, folder, put_folder, remove_folder, begin, commit;
};

SqliteAlbumManifest::SqliteAlbumManifest(sqlite3* db) : db_(db), statements_(std::make_unique<Statements>(db)) {}

// Defaulted here and not in the header, since unique_ptr needs the complete Statements type to
// delete it.
SqliteAlbumManifest::~SqliteAlbumManifest() = default;

std::map<std::string, ManifestEntry> SqliteAlbumManifest::album_entries(const std::string& album) {
  std::map<std::string, ManifestEntry> found;
  Statement& query = statements_->by_album.bind(1, album);
  while (query.step()) {
    ManifestEntry entry = entry_of(query);
    found.emplace(entry.path, std::move(entry));
  }
  query.reset();
  return found;
}

std::optional<ManifestEntry> SqliteAlbumManifest::entry_at(const std::string& path) {
  Statement& query = statements_->by_path.bind(1, path);
  std::optional<ManifestEntry> found;
  if (query.step()) found = entry_of(query);
  query.reset();
  return found;
}

std::vector<std::string> SqliteAlbumManifest::albums() {
  std::vector<std::string> ids;
  Statement& query = statements_->albums;
  while (query.step()) ids.push_back(query.text(0));
  query.reset();
  return ids;
}

void SqliteAlbumManifest::put_entry(const ManifestEntry& entry) {
  statements_->put_entry.bind(1, entry.path)
      .bind(2, entry.album)
      .bind(3, entry.asset)
      .bind(4, entry.library)
      .bind(5, static_cast<std::int64_t>(entry.wanted))
      .bind(6, static_cast<std::int64_t>(entry.identity.kind))
      .bind(7, static_cast<std::int64_t>(entry.identity.device))
      .bind(8, static_cast<std::int64_t>(entry.identity.inode))
      .bind(9, entry.identity.target)
      .run();
}

void SqliteAlbumManifest::remove_entry(const std::string& path) { statements_->remove_entry.bind(1, path).run(); }

std::optional<ManifestFolder> SqliteAlbumManifest::folder_at(const std::string& path) {
  Statement& query = statements_->folder.bind(1, path);
  std::optional<ManifestFolder> found;
  if (query.step()) {
    found = ManifestFolder{query.text(0), static_cast<std::uint64_t>(query.number(1)),
                           static_cast<std::uint64_t>(query.number(2))};
  }
  query.reset();
  return found;
}

void SqliteAlbumManifest::put_folder(const ManifestFolder& folder) {
  statements_->put_folder.bind(1, folder.path)
      .bind(2, static_cast<std::int64_t>(folder.device))
      .bind(3, static_cast<std::int64_t>(folder.inode))
      .run();
}

void SqliteAlbumManifest::remove_folder(const std::string& path) { statements_->remove_folder.bind(1, path).run(); }

void SqliteAlbumManifest::begin() { statements_->begin.run(); }

void SqliteAlbumManifest::commit() { statements_->commit.run(); }

}  // namespace zelnor
