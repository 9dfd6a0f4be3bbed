#include "app/albums/album_manifest.h"

#include <algorithm>
#include <system_error>

#include <sqlite3.h>

#include "app/record/download_record.h"
#include "client/log.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

constexpr const char* ENTRY_COLUMNS = "path, album, asset, library, wanted, kind, device, inode, target";

ManifestEntry entry_of(const RecordStatement& row) {
  ManifestEntry entry;
  entry.path = row.text(0);
  entry.album = row.text(1);
  entry.asset = row.text(2);
  entry.library = row.text(3);
  entry.wanted = static_cast<AlbumLinkKind>(row.integer(4));
  entry.identity.kind = static_cast<AlbumLinkKind>(row.integer(5));
  entry.identity.device = static_cast<std::uint64_t>(row.integer(6));
  entry.identity.inode = static_cast<std::uint64_t>(row.integer(7));
  entry.identity.target = row.text(8);
  return entry;
}

void execute(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = std::string("album manifest: ") + (error != nullptr ? error : "unknown error");
    sqlite3_free(error);
    throw RecordError(message);
  }
}

void remove_database_file(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  fs::remove(file.string() + "-wal", ignored);
  fs::remove(file.string() + "-shm", ignored);
}

// Yesterday's manifest lived in a file of its own. Its rows are the only
// proof of which entries are this program's: without them those entries
// would never be removed, so they move into the record before anything else.
void take_over_old_manifest(Logger& logger, sqlite3* db, const fs::path& session_path) {
  const fs::path old = session_path.string() + ".albums.sqlite";
  std::error_code error;
  if (!fs::exists(old, error)) return;
  {
    RecordStatement attach(db, "ATTACH DATABASE ?1 AS old_manifest");
    attach.reset().bind(1, old.string()).step();
  }
  bool moved = false;
  try {
    execute(db,
            std::string("BEGIN IMMEDIATE;"
                        " INSERT OR IGNORE INTO main.album_entries (") +
                ENTRY_COLUMNS + ") SELECT " + ENTRY_COLUMNS +
                " FROM old_manifest.album_entries;"
                " INSERT OR IGNORE INTO main.album_folders (path, device, inode)"
                " SELECT path, device, inode FROM old_manifest.album_folders;"
                " COMMIT;");
    moved = true;
  } catch (const RecordError& failure) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    logger.warning("The old record of album entries {} cannot be read ({}); moved it aside, its entries are left "
                   "alone",
                   old.string(), failure.what());
  }
  execute(db, "DETACH DATABASE old_manifest");
  if (moved) {
    remove_database_file(old);
    logger.info("Moved the record of album entries {} into the download record", old.string());
  } else {
    fs::rename(old, old.string() + ".broken", error);
    remove_database_file(old);
  }
}

}  // namespace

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

std::unique_ptr<AlbumManifest> open_album_manifest(Logger& logger, DownloadRecord* record,
                                                   const fs::path& session_path) {
  if (record == nullptr) {
    logger.warning("Album entries are not recorded in this pass: the download record is not open");
    return std::make_unique<MemoryAlbumManifest>();
  }
  try {
    take_over_old_manifest(logger, record->database(), session_path);
    return std::make_unique<SqliteAlbumManifest>(record->database());
  } catch (const RecordError& error) {
    logger.warning("Album entries are not recorded in this pass: {}", error.what());
  }
  return std::make_unique<MemoryAlbumManifest>();
}

struct SqliteAlbumManifest::Statements {
  explicit Statements(sqlite3* db)
      : by_album(db, std::string("SELECT ") + ENTRY_COLUMNS + " FROM album_entries WHERE album = ?1"),
        by_path(db, std::string("SELECT ") + ENTRY_COLUMNS + " FROM album_entries WHERE path = ?1"),
        albums(db, "SELECT DISTINCT album FROM album_entries"),
        put_entry(db, std::string("INSERT OR REPLACE INTO album_entries (") + ENTRY_COLUMNS +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
        remove_entry(db, "DELETE FROM album_entries WHERE path = ?1"),
        folder(db, "SELECT path, device, inode FROM album_folders WHERE path = ?1"),
        put_folder(db, "INSERT OR REPLACE INTO album_folders (path, device, inode) VALUES (?1, ?2, ?3)"),
        remove_folder(db, "DELETE FROM album_folders WHERE path = ?1"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT") {}

  // Runs a statement that answers no rows, leaving it ready for the next use.
  static void run(RecordStatement& statement) {
    statement.step();
    statement.reset();
  }

  RecordStatement by_album, by_path, albums, put_entry, remove_entry, folder, put_folder, remove_folder, begin,
      commit;
};

SqliteAlbumManifest::SqliteAlbumManifest(sqlite3* db) : statements_(std::make_unique<Statements>(db)) {}

SqliteAlbumManifest::~SqliteAlbumManifest() = default;

std::map<std::string, ManifestEntry> SqliteAlbumManifest::album_entries(const std::string& album) {
  std::map<std::string, ManifestEntry> found;
  RecordStatement& query = statements_->by_album.reset().bind(1, album);
  while (query.step()) {
    ManifestEntry entry = entry_of(query);
    found.emplace(entry.path, std::move(entry));
  }
  query.reset();
  return found;
}

std::optional<ManifestEntry> SqliteAlbumManifest::entry_at(const std::string& path) {
  RecordStatement& query = statements_->by_path.reset().bind(1, path);
  std::optional<ManifestEntry> found;
  if (query.step()) found = entry_of(query);
  query.reset();
  return found;
}

std::vector<std::string> SqliteAlbumManifest::albums() {
  std::vector<std::string> ids;
  RecordStatement& query = statements_->albums.reset();
  while (query.step()) ids.push_back(query.text(0));
  query.reset();
  return ids;
}

void SqliteAlbumManifest::put_entry(const ManifestEntry& entry) {
  Statements::run(statements_->put_entry.reset()
                      .bind(1, entry.path)
                      .bind(2, entry.album)
                      .bind(3, entry.asset)
                      .bind(4, entry.library)
                      .bind(5, static_cast<std::int64_t>(entry.wanted))
                      .bind(6, static_cast<std::int64_t>(entry.identity.kind))
                      .bind(7, static_cast<std::int64_t>(entry.identity.device))
                      .bind(8, static_cast<std::int64_t>(entry.identity.inode))
                      .bind(9, entry.identity.target));
}

void SqliteAlbumManifest::remove_entry(const std::string& path) {
  Statements::run(statements_->remove_entry.reset().bind(1, path));
}

std::optional<ManifestFolder> SqliteAlbumManifest::folder_at(const std::string& path) {
  RecordStatement& query = statements_->folder.reset().bind(1, path);
  std::optional<ManifestFolder> found;
  if (query.step()) {
    found = ManifestFolder{query.text(0), static_cast<std::uint64_t>(query.integer(1)),
                           static_cast<std::uint64_t>(query.integer(2))};
  }
  query.reset();
  return found;
}

void SqliteAlbumManifest::put_folder(const ManifestFolder& folder) {
  Statements::run(statements_->put_folder.reset()
                      .bind(1, folder.path)
                      .bind(2, static_cast<std::int64_t>(folder.device))
                      .bind(3, static_cast<std::int64_t>(folder.inode)));
}

void SqliteAlbumManifest::remove_folder(const std::string& path) {
  Statements::run(statements_->remove_folder.reset().bind(1, path));
}

void SqliteAlbumManifest::begin() { Statements::run(statements_->begin.reset()); }

void SqliteAlbumManifest::commit() { Statements::run(statements_->commit.reset()); }

}  // namespace zelnor
