/*
 * Remembers which library files each settled asset has, in a temporary SQLite database created at
 * the first note. Notes are gathered into shared transactions, and a lookup commits the open one
 * before it reads. A failed open or write marks the store unusable for good, after which lookups
 * answer as if no asset had been settled.
 */
#include "app/albums/library_files.h"

#include <sqlite3.h>

#include "app/record/download_record.h"
#include "client/paths.h"

namespace zelnor {
namespace {

// Notes written in one transaction of the temporary database.
constexpr long long NOTES_PER_COMMIT = 2000;

}  // namespace

std::vector<LibraryFile> files_on_disk(const AssetPlan& plan, bool dry_run) {
  std::vector<LibraryFile> files;
  if (plan.record_error) return files;
  for (const PlannedVersion& file : plan.versions) {
    const bool fetched = file.state == VersionState::TO_DOWNLOAD && file.result == VersionResult::DOWNLOADED;
    if (file.state == VersionState::PRESENT || (fetched && !dry_run)) {
      files.push_back({normalise_path(file.path), !file.live_photo});
    }
  }
  return files;
}

LibraryFiles::LibraryFiles() = default;

LibraryFiles::~LibraryFiles() {
  // The prepared statements go before the connection they belong to.
  forget_.reset();
  insert_.reset();
  select_.reset();
  if (database_ != nullptr) sqlite3_close_v2(database_);
}

bool LibraryFiles::open() const {
  // SQLite usually hands back a handle even when opening fails, so a handle alone does not mean
  // success. The second test covers a failure that left none, and neither case is tried again.
  if (database_ != nullptr) return !unusable_;
  if (unusable_) return false;
  // An empty name: a private database in a temporary file, gone when closed.
  if (sqlite3_open_v2("", &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_exec(database_,
                   "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -2048;"
                   "CREATE TABLE files (asset TEXT NOT NULL, seq INTEGER NOT NULL, path TEXT NOT NULL,"
                   " sidecar INTEGER NOT NULL, PRIMARY KEY (asset, seq)) WITHOUT ROWID;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    unusable_ = true;
    return false;
  }
  try {
    forget_ = std::make_unique<RecordStatement>(database_, "DELETE FROM files WHERE asset = ?1");
    insert_ = std::make_unique<RecordStatement>(database_, "INSERT INTO files VALUES (?1, ?2, ?3, ?4)");
    select_ = std::make_unique<RecordStatement>(database_,
                                                "SELECT path, sidecar FROM files WHERE asset = ?1 ORDER BY seq");
  } catch (const RecordError&) {
    unusable_ = true;
  }
  return !unusable_;
}

void LibraryFiles::commit() const {
  // A count of zero means no transaction is open. Resetting it makes the next note() begin a new
  // one.
  if (uncommitted_ == 0) return;
  uncommitted_ = 0;
  sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
}

void LibraryFiles::note(const std::string& asset, const std::vector<LibraryFile>& files) {
  if (!open()) return;
  try {
    if (uncommitted_ == 0) sqlite3_exec(database_, "BEGIN", nullptr, nullptr, nullptr);
    ++uncommitted_;
    // A note replaces the asset's earlier one, as a later settle knows better.
    forget_->reset().bind(1, asset).step();
    std::int64_t seq = 0;
    // An asset with no file on disk is still one the walk settled. ("" and
    // not an empty view: SQLite binds a view without data as NULL.)
    insert_->reset().bind(1, asset).bind(2, seq++).bind(3, std::string_view("")).bind(4, std::int64_t{-1}).step();
    // The marker row holds seq 0 and sidecar -1, and the files follow from seq 1 with sidecar 0 or
    // 1. An asset with two files therefore takes three rows.
    for (const LibraryFile& file : files) {
      insert_->reset().bind(1, asset).bind(2, seq++).bind(3, file.path).bind(4, std::int64_t{file.sidecar}).step();
    }
    if (uncommitted_ >= NOTES_PER_COMMIT) commit();
  } catch (const RecordError&) {
    // From here find() answers null for every asset, so a note that was only partly written is
    // never taken for a complete one.
    unusable_ = true;
  }
}

const std::vector<LibraryFile>* LibraryFiles::find(const std::string& asset) const {
  // A lookup does not create the database: without one, nothing has been noted.
  if (database_ == nullptr || unusable_) return nullptr;
  commit();
  found_.clear();
  bool settled = false;
  try {
    select_->reset().bind(1, asset);
    while (select_->step()) {
      const std::int64_t sidecar = select_->integer(1);
      if (sidecar < 0) {
        settled = true;
        continue;
      }
      found_.push_back({select_->text(0), sidecar != 0});
    }
    select_->reset();
  } catch (const RecordError&) {
    return nullptr;
  }
  // With no rows the answer is null; with the marker alone it is an empty list. The caller can
  // thus tell an unsettled asset from one without files. The list is a member that the next lookup
  // clears.
  return settled ? &found_ : nullptr;
}

}  // namespace zelnor
