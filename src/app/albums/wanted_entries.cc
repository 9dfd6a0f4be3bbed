/*
 * Keeps one album's entries, names, manifest rows and claims in SQLite tables, so that loops over
 * them hold one batch in memory. next_album() empties those tables, add() fills `wanted` and
 * `names`, and name() then settles the base names that each() reads through a join. Rows and
 * claims come in through add_row() and claim(), and each_unclaimed_row() answers the difference.
 * The prepared statements are shared by the methods, and writes run inside a transaction that
 * wrote() commits and reopens.
 */
#include "app/albums/wanted_entries.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "app/albums/album_tree.h"
#include "app/record/download_record.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// Writes in one transaction of the temporary database.
constexpr long long WRITES_PER_COMMIT = 5000;

// Indexes into statements_ and into the constructor's sql array, which lists its texts in this
// same order: a query added here needs its text at the same place there. QUERIES stays last, as it
// gives the size of both.
enum Query {
  CLEAR,
  ADD_WANTED,
  ADD_NAME,
  NAMES_AFTER,
  USE_NAME,
  SET_BASE,
  WANTED_AFTER,
  UNKEPT_AFTER,
  KEEP,
  ADD_ROW,
  ROW_OF,
  UNCLAIMED_AFTER,
  CLAIM,
  CLAIMED,
  MARK_GONE,
  GONE,
  BEGIN,
  COMMIT,
  QUERIES
};

// each() reads these columns back by number, 0 to 6. The join goes through `main`, so a sidecar
// gets its photo's base; until name() has run, n.base is NULL.
constexpr const char* WANTED_COLUMNS =
    "SELECT w.seq, w.library, w.main, w.suffix, w.asset, n.base, w.kept FROM wanted w LEFT JOIN names n"
    " ON n.main = w.main";

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// The number goes in before the suffix, so a photo and its sidecar asked for the same n get names
// that differ by the suffix alone.
std::string Wanted::name(int n) const { return numbered_name(base, n, true) + suffix; }

WantedEntries::WantedEntries(FilenameCleaner cleaner) : cleaner_(std::move(cleaner)) {
  // An empty name: a private database in a temporary file, gone when closed.
  if (sqlite3_open_v2("", &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_exec(database_,
                   "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -1024;"
                   "CREATE TABLE wanted (seq INTEGER PRIMARY KEY, library TEXT NOT NULL UNIQUE, main TEXT NOT NULL,"
                   " suffix TEXT NOT NULL, asset TEXT NOT NULL, kept INTEGER NOT NULL DEFAULT 0);"
                   "CREATE TABLE names (main TEXT PRIMARY KEY, name TEXT NOT NULL, base TEXT) WITHOUT ROWID;"
                   "CREATE INDEX names_by_name ON names (name, main);"
                   "CREATE TABLE used (chosen TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;"
                   "CREATE TABLE rows (path TEXT PRIMARY KEY, library TEXT NOT NULL) WITHOUT ROWID;"
                   "CREATE INDEX rows_by_library ON rows (library, path);"
                   "CREATE TABLE claimed (path TEXT PRIMARY KEY) WITHOUT ROWID;"
                   "CREATE TABLE gone (path TEXT PRIMARY KEY) WITHOUT ROWID;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. A constructor that
    // throws gets no destructor call, which is why the handle is closed here.
    const std::string message = database_ != nullptr ? sqlite3_errmsg(database_) : "out of memory";
    if (database_ != nullptr) sqlite3_close_v2(database_);
    database_ = nullptr;
    throw RecordError("the album pass's temporary database: " + message);
  }
  const char* sql[QUERIES] = {
      nullptr,  // CLEAR: several statements, run by next_album()
      "INSERT OR IGNORE INTO wanted (seq, library, main, suffix, asset) VALUES (?1, ?2, ?3, ?4, ?5)",
      "INSERT OR IGNORE INTO names (main, name) VALUES (?1, ?2)",
      // Each main with how many mains share its name, in the order of (name, main).
      "SELECT n.name, n.main, (SELECT COUNT(*) FROM names o WHERE o.name = n.name) FROM names n"
      " WHERE (n.name, n.main) > (?1, ?2) ORDER BY n.name, n.main LIMIT 512",
      "INSERT INTO used (chosen, n) VALUES (?1, 1) ON CONFLICT (chosen) DO UPDATE SET n = n + 1 RETURNING n",
      "UPDATE names SET base = ?2 WHERE main = ?1",
      nullptr,  // WANTED_AFTER, below
      nullptr,  // UNKEPT_AFTER, below
      "UPDATE wanted SET kept = 1 WHERE seq = ?1",
      "INSERT OR REPLACE INTO rows (path, library) VALUES (?1, ?2)",
      "SELECT path FROM rows WHERE library = ?1 ORDER BY path LIMIT 1",
      "SELECT r.path FROM rows r WHERE r.path > ?1 AND NOT EXISTS (SELECT 1 FROM claimed c WHERE c.path = r.path)"
      " ORDER BY r.path LIMIT 512",
      "INSERT OR IGNORE INTO claimed (path) VALUES (?1)",
      "SELECT 1 FROM claimed WHERE path = ?1",
      "INSERT OR IGNORE INTO gone (path) VALUES (?1)",
      "SELECT 1 FROM gone WHERE path = ?1",
      "BEGIN",
      "COMMIT",
  };
  const std::string wanted_after = std::string(WANTED_COLUMNS) + " WHERE w.seq > ?1 ORDER BY w.seq LIMIT 512";
  const std::string unkept_after =
      std::string(WANTED_COLUMNS) + " WHERE w.seq > ?1 AND w.kept = 0 ORDER BY w.seq LIMIT 512";
  statements_.resize(QUERIES);
  // The two texts built above are picked before sql[i] is looked at, since a std::string must not
  // be made from their null slots. CLEAR keeps an empty pointer, so statement(CLEAR) must not be
  // called.
  for (int i = 0; i < QUERIES; ++i) {
    if (i == CLEAR) continue;
    const std::string text = i == WANTED_AFTER ? wanted_after : i == UNKEPT_AFTER ? unkept_after : sql[i];
    statements_[i] = std::make_unique<RecordStatement>(database_, text);
  }
  // From here on a transaction is open between calls; wrote() relies on finding one to commit.
  statement(BEGIN).reset().step();
}

WantedEntries::~WantedEntries() {
  statements_.clear();
  if (database_ != nullptr) sqlite3_close_v2(database_);
}

// One object serves all callers of a query, so asking for it again ends a reading still under way.
// The methods therefore copy what they read and reset before a callback runs.
RecordStatement& WantedEntries::statement(int which) { return statements_[which]->reset(); }

// To be called once a write has finished, as COMMIT fails while a writing statement is in
// progress. It counts calls, not changed rows, so an ignored insert counts too; the 5000th call
// commits and opens the next transaction.
void WantedEntries::wrote() {
  if (++uncommitted_ < WRITES_PER_COMMIT) return;
  uncommitted_ = 0;
  statement(COMMIT).step();
  statement(BEGIN).step();
}

void WantedEntries::next_album() {
  if (sqlite3_exec(database_,
                   "DELETE FROM wanted; DELETE FROM names; DELETE FROM used; DELETE FROM rows; DELETE FROM claimed;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw RecordError(std::string("the album pass's temporary database: ") + sqlite3_errmsg(database_));
  }
  next_seq_ = 0;
}

// A first photo with a sidecar takes seq 0 and 1 and leaves next_seq_ at 2. Both rows carry the
// photo as `main`, so they share one row of `names`.
bool WantedEntries::add(const std::string& path, const std::string& asset, bool sidecar) {
  statement(ADD_WANTED).bind(1, next_seq_).bind(2, path).bind(3, path).bind(4, std::string_view("")).bind(5, asset).step();
  wrote();
  // An insert ignored because `library` is there already counts 0 changes. The COMMIT and BEGIN
  // that wrote() may have run leave that count as the insert set it.
  if (sqlite3_changes(database_) == 0) return false;
  ++next_seq_;
  statement(ADD_NAME).bind(1, path).bind(2, safe_entry_name(file_name(path), cleaner_)).step();
  wrote();
  if (sidecar) {
    statement(ADD_WANTED).bind(1, next_seq_).bind(2, path + ".xmp").bind(3, path).bind(4, ".xmp").bind(5, asset).step();
    wrote();
    // A sidecar path already listed uses up no number, and the photo still counts as added.
    if (sqlite3_changes(database_) > 0) ++next_seq_;
  }
  return true;
}

// Must follow the album's last add(), since sharing is counted over the whole `names` table.
// Setting base while paging is harmless: the pages go by (name, main), which stay as they are.
void WantedEntries::name(const std::string& download_root) {
  std::string after_name;
  std::string after_main;
  for (;;) {
    struct Row {
      std::string name;
      std::string main;
      std::int64_t sharing;
    };
    std::vector<Row> batch;
    // From below every (name, main): a safe name is never empty.
    RecordStatement& by_name = statement(NAMES_AFTER).bind(1, after_name).bind(2, after_main);
    while (by_name.step()) batch.push_back({by_name.text(0), by_name.text(1), by_name.integer(2)});
    by_name.reset();
    if (batch.empty()) break;
    for (const Row& row : batch) {
      std::string chosen = row.name;
      if (row.sharing > 1) {
        // With the download root /photos, /photos/2024/05/01/IMG_0001.JPG gives 2024/05/01, then
        // 2024-05-01. This works on the text of the paths alone, so both must be spelled from the
        // same root. A file directly in the root has no folder and keeps its plain name.
        std::string folder = fs::path(row.main).lexically_relative(download_root).parent_path().string();
        std::replace(folder.begin(), folder.end(), '/', '-');
        if (!folder.empty() && folder != ".") chosen = safe_entry_name(folder + " " + row.name, cleaner_);
      }
      RecordStatement& use = statement(USE_NAME).bind(1, chosen);
      // The first main to take a chosen name gets 1, the next one 2. Names that were not shared
      // are counted as well, since a name with a folder in front can equal another file's own.
      const int n = use.step() ? static_cast<int>(use.integer(0)) : 1;
      // The upsert returns a row and so is still in progress here; without the reset, a COMMIT in
      // wrote() would fail.
      use.reset();
      wrote();
      statement(SET_BASE).bind(1, row.main).bind(2, numbered_name(chosen, n, true)).step();
      wrote();
    }
    after_name = batch.back().name;
    after_main = batch.back().main;
  }
}

// The batch is copied out and the query reset before the callback runs, so the callback may call
// keep(). A mark it sets shows in later batches, not in the one in hand. Paging by seq instead of
// an offset skips nothing when entries leave the unkept set.
void WantedEntries::each(bool unkept_only, const std::function<bool(std::vector<Wanted>&)>& each) {
  std::int64_t after = -1;
  for (;;) {
    std::vector<Wanted> batch;
    RecordStatement& query = statement(unkept_only ? UNKEPT_AFTER : WANTED_AFTER).bind(1, after);
    while (query.step()) {
      Wanted w;
      w.seq = query.integer(0);
      w.library = query.text(1);
      w.main = query.text(2);
      w.suffix = query.text(3);
      w.asset = query.text(4);
      w.base = query.text(5);
      w.kept = query.integer(6) != 0;
      batch.push_back(std::move(w));
    }
    query.reset();
    if (batch.empty()) return;
    after = batch.back().seq;
    if (!each(batch)) return;
  }
}

void WantedEntries::keep(std::int64_t seq) {
  statement(KEEP).bind(1, seq).step();
  wrote();
}

// A path added twice keeps the later library.
void WantedEntries::add_row(const std::string& path, const std::string& library) {
  statement(ADD_ROW).bind(1, path).bind(2, library).step();
  wrote();
}

std::optional<std::string> WantedEntries::row_of(const std::string& library) {
  RecordStatement& query = statement(ROW_OF).bind(1, library);
  std::optional<std::string> path;
  if (query.step()) path = query.text(0);
  query.reset();
  return path;
}

// Each batch is a new query, so a claim made in the callback hides rows of later batches but not
// those already handed over. Unlike in each(), the callback cannot stop the walk.
void WantedEntries::each_unclaimed_row(const std::function<void(const std::vector<std::string>&)>& each) {
  std::string after;
  for (;;) {
    std::vector<std::string> batch;
    RecordStatement& query = statement(UNCLAIMED_AFTER).bind(1, after);
    while (query.step()) batch.push_back(query.text(0));
    query.reset();
    if (batch.empty()) return;
    after = batch.back();
    each(batch);
  }
}

// The path needs no row in `rows`, and claiming it twice changes nothing.
void WantedEntries::claim(const std::string& path) {
  statement(CLAIM).bind(1, path).step();
  wrote();
}

bool WantedEntries::claimed(const std::string& path) {
  RecordStatement& query = statement(CLAIMED).bind(1, path);
  const bool found = query.step();
  query.reset();
  return found;
}

void WantedEntries::mark_gone(const std::string& path) {
  statement(MARK_GONE).bind(1, path).step();
  wrote();
}

bool WantedEntries::gone(const std::string& path) {
  RecordStatement& query = statement(GONE).bind(1, path);
  const bool found = query.step();
  query.reset();
  return found;
}

}  // namespace zelnor
