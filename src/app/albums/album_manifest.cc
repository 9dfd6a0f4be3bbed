/*
 * Keeps the rows that say which album entries and folders were made here, either in tables of an
 * open SQLite database or in two in-memory maps. Opening first moves the rows of an older separate
 * file into the database, then adds columns its table lacks, and only then prepares the
 * statements, since their text names those columns. Reads turn a row into a struct by column
 * position, and writes bind the same positions. Callers group changes between begin and commit;
 * rollback clears up after a failure and also restores the sync setting that a durable begin
 * changed.
 */
#include "app/albums/album_manifest.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "app/record/download_record.h"
#include "client/log.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// The columns of the first manifest, which an earlier version's own file holds too.
constexpr const char* OLD_ENTRY_COLUMNS = "path, album, asset, library, wanted, kind, device, inode, target";
// The order here is a contract: entry_of reads these columns by position and put_entry binds its
// values in the same order. A new column belongs at the end, with both of them extended to match.
constexpr const char* ENTRY_COLUMNS =
    "path, album, asset, library, wanted, kind, device, inode, target, planned, temporary, sha256, born";

// Columns the album pass added to its table after the first manifest, with
// what rows of before them hold. Added here, where they are used, in one
// transaction; a row without them is proven as before or not at all.
constexpr std::array<std::pair<const char*, const char*>, 4> ADDED_COLUMNS{{
    {"planned", "INTEGER NOT NULL DEFAULT 0"},
    {"temporary", "TEXT NOT NULL DEFAULT ''"},
    {"sha256", "TEXT NOT NULL DEFAULT ''"},
    {"born", "INTEGER NOT NULL DEFAULT 0"},
}};

// Positions count from 0 here but from 1 in put_entry's bindings, so born is column 12 here and
// ?13 there.
ManifestEntry entry_of(const RecordStatement& row) {
  ManifestEntry entry;
  entry.path = row.text(0);
  entry.album = row.text(1);
  entry.asset = row.text(2);
  entry.library = row.text(3);
  entry.wanted = static_cast<AlbumLinkKind>(row.integer(4));
  entry.identity.kind = static_cast<AlbumLinkKind>(row.integer(5));
  // SQLite integers are signed 64-bit, so device and inode are stored cast to signed and cast back
  // here. An inode of 2^63 is held as a negative number and comes back unchanged.
  entry.identity.device = static_cast<std::uint64_t>(row.integer(6));
  entry.identity.inode = static_cast<std::uint64_t>(row.integer(7));
  entry.identity.target = row.text(8);
  entry.planned = row.integer(9) != 0;
  entry.temporary = row.text(10);
  entry.identity.sha256 = row.text(11);
  entry.identity.born = row.integer(12);
  return entry;
}

// The test for '/' stops a sibling with a longer name from matching: for root "/a/b", "/a/b/c" is
// within and "/a/bc" is not. The root must have no trailing slash, or the character looked at
// would lie one past the separator.
bool within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Runs several statements from one string and stops at the first that fails. A batch that opens
// its own transaction may therefore leave it open on a throw, and the caller has to roll it back.
void execute(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied before the next line frees SQLite's buffer.
    const std::string message = std::string("album manifest: ") + (error != nullptr ? error : "unknown error");
    sqlite3_free(error);
    throw RecordError(message);
  }
}

// Builds one batch from whatever is absent, so it can run at every opening. A table that already
// has planned and temporary gets only sha256 and born.
void add_columns(sqlite3* db) {
  std::set<std::string> present;
  {
    // Column 1 of table_info is the column's name. The block ends this reading statement before
    // the table is altered.
    RecordStatement columns(db, "PRAGMA table_info(album_entries)");
    while (columns.step()) present.insert(columns.text(1));
  }
  std::string sql;
  for (const auto& [name, type] : ADDED_COLUMNS) {
    // SQLite refuses to add a NOT NULL column without a non-null default, so every type in the
    // list carries one; existing rows then read as that default.
    if (!present.contains(name)) sql += std::string(" ALTER TABLE album_entries ADD COLUMN ") + name + " " + type + ";";
  }
  {
    // Planned rows are few and looked for on every pass.
    RecordStatement index(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'album_entries_planned'");
    // Comes after the added columns in the batch because the index's condition names planned,
    // which may have been created just before it.
    if (!index.step()) sql += " CREATE INDEX album_entries_planned ON album_entries (path) WHERE planned != 0;";
  }
  // With nothing to add, no write lock is taken.
  if (sql.empty()) return;
  try {
    // Schema changes are transactional in SQLite: if a later column fails, the earlier ones are
    // undone too, and the next opening starts from the same table.
    execute(db, "BEGIN IMMEDIATE;" + sql + " COMMIT;");
  } catch (const RecordError&) {
    // The result is ignored because BEGIN itself may have failed, leaving nothing to roll back;
    // the caller should see the first error.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// SQLite names its log and shared-memory files by appending to the full file name, so "x.sqlite"
// has "x.sqlite-wal" and "x.sqlite-shm". Either may be absent, which is no error here.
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
  // The suffix is appended to the whole session path: "/s/me" gives "/s/me.albums.sqlite".
  const fs::path old = session_path.string() + ".albums.sqlite";
  std::error_code error;
  // A failed check also answers false, so the old file is then left in place for a later opening.
  if (!fs::exists(old, error)) return;
  {
    // The path is bound as a value, so quotes in it need no escaping.
    RecordStatement attach(db, "ATTACH DATABASE ?1 AS old_manifest");
    attach.reset().bind(1, old.string()).step();
  }
  bool moved = false;
  try {
    // Rows already in the record win over old ones with the same path, so repeating the move after
    // a crash between COMMIT and the file's removal adds no duplicates. Only the first nine
    // columns are named, which lets this run before the later ones are added; where those exist,
    // they take their defaults.
    execute(db,
            std::string("BEGIN IMMEDIATE;"
                        " INSERT OR IGNORE INTO main.album_entries (") +
                OLD_ENTRY_COLUMNS + ") SELECT " + OLD_ENTRY_COLUMNS +
                " FROM old_manifest.album_entries;"
                " INSERT OR IGNORE INTO main.album_folders (path, device, inode)"
                " SELECT path, device, inode FROM old_manifest.album_folders;"
                " COMMIT;");
    // Reached only once COMMIT has succeeded, so the old file is deleted only when its rows are in
    // the record.
    moved = true;
  } catch (const RecordError& failure) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    logger.warning("The old record of album entries {} cannot be read ({}); moved it aside, its entries are left "
                   "alone",
                   old.string(), failure.what());
  }
  // SQLite cannot detach inside a transaction, hence the rollback above on failure. Detaching also
  // releases the file before it is removed. If this throws, the file stays where it is.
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

// Looks through the entries of every album, since the map is keyed by path alone, and hands back
// copies that later changes do not touch.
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

// Gives each id once, in the order of its first path: paths a, b, c of albums X, Y, X give X, Y.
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

std::vector<ManifestEntry> MemoryAlbumManifest::planned_entries() {
  std::vector<ManifestEntry> found;
  for (const auto& [path, entry] : entries_) {
    if (entry.planned) found.push_back(entry);
  }
  return found;
}

std::vector<ManifestFolder> MemoryAlbumManifest::folders() {
  std::vector<ManifestFolder> found;
  for (const auto& [path, folder] : folders_) found.push_back(folder);
  return found;
}

// The answer adds up both maps: three entries and one folder outside the root give 4.
long long MemoryAlbumManifest::forget_outside(const std::string& root) {
  long long forgotten = 0;
  forgotten += static_cast<long long>(std::erase_if(entries_, [&](const auto& row) { return !within(row.first, root); }));
  forgotten += static_cast<long long>(std::erase_if(folders_, [&](const auto& row) { return !within(row.first, root); }));
  return forgotten;
}

// The in-memory fallback starts empty, so it knows no entry of an earlier pass.
std::unique_ptr<AlbumManifest> open_album_manifest(Logger& logger, DownloadRecord* record,
                                                   const fs::path& session_path) {
  if (record == nullptr) {
    logger.warning("Album entries are not recorded in this pass: the download record is not open");
    return std::make_unique<MemoryAlbumManifest>();
  }
  try {
    // This and the constructor below share the try block, because altering the table and preparing
    // statements can throw as well.
    take_over_old_manifest(logger, record->database(), session_path);
    return std::make_unique<SqliteAlbumManifest>(record->database());
  } catch (const RecordError& error) {
    // Entries made now would be known to no later pass, and the disk would refuse them too.
    if (SqliteAlbumManifest::disk_full(record->database())) throw;
    logger.warning("Album entries are not recorded in this pass: {}", error.what());
  }
  return std::make_unique<MemoryAlbumManifest>();
}

// The prepared statements are shared by the methods, so each method resets one before binding.
// Starting a statement again while it is still being stepped would lose the place of the first
// reader.
struct SqliteAlbumManifest::Statements {
  explicit Statements(sqlite3* db)
      : by_album(db, std::string("SELECT ") + ENTRY_COLUMNS + " FROM album_entries WHERE album = ?1"),
        by_path(db, std::string("SELECT ") + ENTRY_COLUMNS + " FROM album_entries WHERE path = ?1"),
        albums(db, "SELECT DISTINCT album FROM album_entries"),
        planned(db, std::string("SELECT ") + ENTRY_COLUMNS + " FROM album_entries WHERE planned != 0"),
        put_entry(db, std::string("INSERT OR REPLACE INTO album_entries (") + ENTRY_COLUMNS +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"),
        remove_entry(db, "DELETE FROM album_entries WHERE path = ?1"),
        folder(db, "SELECT path, device, inode FROM album_folders WHERE path = ?1"),
        folders(db, "SELECT path, device, inode FROM album_folders"),
        put_folder(db, "INSERT OR REPLACE INTO album_folders (path, device, inode) VALUES (?1, ?2, ?3)"),
        remove_folder(db, "DELETE FROM album_folders WHERE path = ?1"),
        // Below "/a/b" lie the paths from "/a/b/" up to "/a/b0" ('0' follows '/'),
        // in the byte order of the key: ranges of it, not a scan, find the rest.
        forget_entries(db, "DELETE FROM album_entries WHERE path < ?1 OR (path > ?1 AND path < ?2) OR path >= ?3"),
        forget_folders(db, "DELETE FROM album_folders WHERE path < ?1 OR (path > ?1 AND path < ?2) OR path >= ?3"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT") {}

  // Runs a statement that answers no rows, leaving it ready for the next use.
  static void run(RecordStatement& statement) {
    // The step does the whole work of a statement without rows. If it throws, the reset below is
    // skipped, which the next user makes good by resetting first.
    statement.step();
    statement.reset();
  }

  RecordStatement by_album, by_path, albums, planned, put_entry, remove_entry, folder, folders, put_folder,
      remove_folder, forget_entries, forget_folders, begin, commit;
};

// The columns must exist before the statements are prepared: SQLite checks names while preparing,
// so a SELECT naming planned would fail on an older table.
SqliteAlbumManifest::SqliteAlbumManifest(sqlite3* db) : db_(db) {
  add_columns(db);
  statements_ = std::make_unique<Statements>(db);
}

// The low byte of an extended code is its primary code, so the mask makes any variant comparable:
// 266, a read error, becomes 10, which is not SQLITE_FULL.
bool SqliteAlbumManifest::disk_full(sqlite3* db) { return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL; }

// Defined here because the unique_ptr can destroy Statements only where that type is complete.
SqliteAlbumManifest::~SqliteAlbumManifest() = default;

std::map<std::string, ManifestEntry> SqliteAlbumManifest::album_entries(const std::string& album) {
  std::map<std::string, ManifestEntry> found;
  RecordStatement& query = statements_->by_album.reset().bind(1, album);
  while (query.step()) {
    ManifestEntry entry = entry_of(query);
    // The key is copied before the entry is moved from: std::move only casts, and a pair builds
    // its first member before its second.
    found.emplace(entry.path, std::move(entry));
  }
  // Ends the read, so that the idle statement does not hold a read transaction open.
  query.reset();
  return found;
}

// Uses the same statement as album_entries, so `each` must not call either of the two on this
// manifest: that would rebind the query this loop is stepping.
void SqliteAlbumManifest::each_album_entry(const std::string& album,
                                           const std::function<void(const ManifestEntry&)>& each) {
  RecordStatement& query = statements_->by_album.reset().bind(1, album);
  try {
    while (query.step()) each(entry_of(query));
  } catch (...) {
    // An exception from `each` would otherwise leave the query open until its next use.
    query.reset();
    throw;
  }
  query.reset();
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

// The statement's condition, planned != 0, is the same as that of the partial index. SQLite uses
// such an index only when the query implies its condition, so the two must change together.
std::vector<ManifestEntry> SqliteAlbumManifest::planned_entries() {
  std::vector<ManifestEntry> found;
  RecordStatement& query = statements_->planned.reset();
  while (query.step()) found.push_back(entry_of(query));
  query.reset();
  return found;
}

// Replaces the whole row rather than merging into it. To mark a planned entry as made, pass the
// complete entry with planned false; a field left empty overwrites what was stored.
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
                      .bind(9, entry.identity.target)
                      .bind(10, static_cast<std::int64_t>(entry.planned ? 1 : 0))
                      .bind(11, entry.temporary)
                      .bind(12, entry.identity.sha256)
                      .bind(13, entry.identity.born));
}

// A path without a row deletes nothing and is no error.
void SqliteAlbumManifest::remove_entry(const std::string& path) {
  Statements::run(statements_->remove_entry.reset().bind(1, path));
}

std::optional<ManifestFolder> SqliteAlbumManifest::folder_at(const std::string& path) {
  RecordStatement& query = statements_->folder.reset().bind(1, path);
  std::optional<ManifestFolder> found;
  if (query.step()) {
    // The values are read out before the reset below, which ends the row.
    found = ManifestFolder{query.text(0), static_cast<std::uint64_t>(query.integer(1)),
                           static_cast<std::uint64_t>(query.integer(2))};
  }
  query.reset();
  return found;
}

std::vector<ManifestFolder> SqliteAlbumManifest::folders() {
  std::vector<ManifestFolder> found;
  RecordStatement& query = statements_->folders.reset();
  while (query.step()) {
    found.push_back({query.text(0), static_cast<std::uint64_t>(query.integer(1)),
                     static_cast<std::uint64_t>(query.integer(2))});
  }
  query.reset();
  return found;
}

// Traced for root "/d/al", the bounds are "/d/al/" and "/d/al0". "/c" sorts before the root and
// goes; "/d/al-old" lies between root and first bound, as '-' precedes '/', and goes; "/d/al/x"
// lies between the bounds and stays; "/d/alb" is past the second and goes. The result matches
// within().
long long SqliteAlbumManifest::forget_outside(const std::string& root) {
  const std::string below = root + "/";
  const std::string beyond = root + "0";
  Statements::run(statements_->forget_entries.reset().bind(1, root).bind(2, below).bind(3, beyond));
  // Must be read before the folders are deleted, since sqlite3_changes counts only the latest
  // completed change.
  long long forgotten = sqlite3_changes(db_);
  Statements::run(statements_->forget_folders.reset().bind(1, root).bind(2, below).bind(3, beyond));
  forgotten += sqlite3_changes(db_);
  return forgotten;
}

// A folder not made yet is stored with device and inode 0, which is what ManifestFolder::planned()
// tests on reading.
void SqliteAlbumManifest::put_folder(const ManifestFolder& folder) {
  Statements::run(statements_->put_folder.reset()
                      .bind(1, folder.path)
                      .bind(2, static_cast<std::int64_t>(folder.device))
                      .bind(3, static_cast<std::int64_t>(folder.inode)));
}

void SqliteAlbumManifest::remove_folder(const std::string& path) {
  Statements::run(statements_->remove_folder.reset().bind(1, path));
}

// The sync setting is changed before BEGIN because SQLite does not allow changing it inside a
// transaction. If BEGIN then throws, the old value stays saved and rollback() restores it.
void SqliteAlbumManifest::begin(bool durable) {
  if (durable) {
    // A full sync of the log for this one commit; the record's own setting after it.
    {
      RecordStatement current(db_, "PRAGMA synchronous");
      // With a current value of 1, 1 is saved and put back after the commit. -1 means there is
      // nothing to restore.
      restore_synchronous_ = current.step() ? static_cast<int>(current.integer(0)) : -1;
    }
    execute(db_, "PRAGMA synchronous=FULL");
  }
  Statements::run(statements_->begin.reset());
}

// The setting goes back only after COMMIT, so the commit itself runs with the full sync. If COMMIT
// throws, the saved value is kept for rollback().
void SqliteAlbumManifest::commit() {
  Statements::run(statements_->commit.reset());
  if (restore_synchronous_ >= 0) {
    execute(db_, "PRAGMA synchronous=" + std::to_string(restore_synchronous_));
    restore_synchronous_ = -1;
  }
}

void SqliteAlbumManifest::rollback() {
  // Autocommit is 0 only while a transaction is open. SQLite ends one by itself on some errors,
  // and then there is nothing left to drop.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (restore_synchronous_ >= 0) {
    // Called directly rather than through execute(), so a failure here does not throw over the
    // error being handled.
    sqlite3_exec(db_, ("PRAGMA synchronous=" + std::to_string(restore_synchronous_)).c_str(), nullptr, nullptr,
                 nullptr);
    restore_synchronous_ = -1;
  }
}

}  // namespace zelnor
