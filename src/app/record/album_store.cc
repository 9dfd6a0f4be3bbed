/*
 * Keeps, for one zone, the albums of a library and the assets in them, as rows in the download
 * record's SQLite database. A full listing runs begin_whole(), then add_members() and add_unsure()
 * as often as needed, then end_whole(); complete() answers false from the first commit to the
 * last. Later changes come in through apply(), and forget() takes the zone back to having no state
 * at all. Writes go through in_transaction(), so none of them may start while a transaction is
 * already open on that connection. Queries go to the tables on every call, and album_entries and
 * files are only read here.
 */
#include "app/record/album_store.h"

#include <utility>

#include "app/record/download_record.h"

namespace zelnor {
namespace {

void run(DownloadRecord& record, std::string_view sql) { RecordStatement(record.database(), sql).step(); }

// One transaction; whatever fails in it leaves the store as it was.
template <typename Body>
void in_transaction(DownloadRecord& record, Body body) {
  // IMMEDIATE takes SQLite's write lock here, not at the first write inside `body`. It stands
  // outside the try because a BEGIN that failed has opened nothing to roll back.
  run(record, "BEGIN IMMEDIATE");
  try {
    body();
    run(record, "COMMIT");
  } catch (const RecordError&) {
    // A ROLLBACK that fails too is swallowed, so the caller gets the error that stopped the work
    // and not the one from cleaning up after it.
    try {
      run(record, "ROLLBACK");
    } catch (const RecordError&) {
    }
    throw;
  }
}

// The zone's rows of every table but the state's.
void clear_zone(DownloadRecord& record, const std::string& zone) {
  // SQL parameters can stand for values but not for table names, so the names are joined into the
  // text from this fixed list. It opens no transaction: the caller's must cover it, or a failure
  // halfway would leave some tables cleared and others not.
  for (const char* table : {"album_store_records", "album_store_members", "album_store_assets",
                            "album_store_relations", "album_store_partial"}) {
    RecordStatement clear(record.database(), std::string("DELETE FROM ") + table + " WHERE zone = ?1");
    clear.bind(1, zone).step();
  }
}

// Replaces the zone's whole album list; an empty vector leaves it with none. The ordinal counts
// from 0 in vector order, which is how records() can give the albums back in the same order. Needs
// the caller's transaction, since the old rows go before the new ones are in.
void write_records(DownloadRecord& record, const std::string& zone, const std::vector<AlbumRecord>& records) {
  RecordStatement(record.database(), "DELETE FROM album_store_records WHERE zone = ?1").bind(1, zone).step();
  RecordStatement add(record.database(),
                      "INSERT INTO album_store_records (zone, ordinal, record_name, name, album_type, parent_id)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  std::int64_t ordinal = 0;
  for (const AlbumRecord& album : records) {
    add.reset()
        .bind(1, zone)
        .bind(2, ordinal++)
        .bind(3, album.record_name)
        .bind(4, album.name)
        .bind(5, album.album_type)
        .bind(6, album.parent_id)
        .step();
  }
}

// Adds assets or merges them into their rows. MAX keeps the flag once set: a stored 1 met by a 0
// from apply() stays 1. An empty master never wipes out a known one.
void put_assets(DownloadRecord& record, const std::string& zone, const std::vector<StoredAsset>& assets,
                bool unsure) {
  // An asset once unsure stays so until a pass lists every album again.
  RecordStatement add(record.database(),
                      "INSERT INTO album_store_assets (zone, asset, master, unsure) VALUES (?1, ?2, ?3, ?4)"
                      " ON CONFLICT (zone, asset) DO UPDATE SET"
                      " master = CASE WHEN excluded.master <> '' THEN excluded.master ELSE master END,"
                      " unsure = MAX(unsure, excluded.unsure)");
  for (const StoredAsset& asset : assets) {
    add.reset().bind(1, zone).bind(2, asset.asset).bind(3, asset.master).bind(4, std::int64_t{unsure ? 1 : 0}).step();
  }
}

}  // namespace

AlbumStore::AlbumStore(DownloadRecord& record, std::string zone) : record_(record), zone_(std::move(zone)) {}

// False both for a zone without a state row (never listed, or forgotten) and for one whose row
// holds 0 because its listing has not reached end_whole().
bool AlbumStore::complete() {
  RecordStatement read(record_.database(), "SELECT complete FROM album_store_state WHERE zone = ?1");
  read.bind(1, zone_);
  return read.step() && read.integer(0) == 1;
}

std::vector<AlbumRecord> AlbumStore::records() {
  RecordStatement read(record_.database(),
                       "SELECT record_name, name, album_type, parent_id FROM album_store_records WHERE zone = ?1"
                       " ORDER BY ordinal");
  read.bind(1, zone_);
  std::vector<AlbumRecord> records;
  while (read.step()) records.push_back({read.text(0), read.text(1), read.integer(2), read.text(3)});
  return records;
}

// UNION and the set both drop duplicates, so an album found by asset and by master comes once. The
// `?3 <> ''` tests keep an empty master from matching rows stored without one; with it empty, only
// the first SELECT can give albums. The album_entries rows are looked up by master and not
// narrowed to the zone.
std::set<std::string> AlbumStore::albums_holding(std::string_view asset, std::string_view master) {
  RecordStatement read(record_.database(),
                       "SELECT album FROM album_store_members WHERE zone = ?1 AND asset = ?2"
                       " UNION SELECT album FROM album_store_members WHERE zone = ?1 AND ?3 <> '' AND master = ?3"
                       // What the album pass made for it, whatever the listings said.
                       " UNION SELECT album FROM album_entries WHERE ?3 <> '' AND asset = ?3");
  read.bind(1, zone_).bind(2, asset).bind(3, master);
  std::set<std::string> albums;
  while (read.step()) albums.insert(read.text(0));
  return albums;
}

bool AlbumStore::unsure(std::string_view asset, std::string_view master) {
  RecordStatement read(record_.database(),
                       "SELECT 1 FROM album_store_assets WHERE zone = ?1 AND unsure = 1 AND"
                       " (asset = ?2 OR (?3 <> '' AND master = ?3)) LIMIT 1");
  read.bind(1, zone_).bind(2, asset).bind(3, master);
  return read.step();
}

// The caller need not say whether `name` is an asset or a master: both columns are tried. Only
// existence counts, hence UNION ALL with LIMIT 1. The files table holds a zone code instead of its
// name; for a zone without a code the subquery is NULL and that part matches nothing.
bool AlbumStore::knows_asset(std::string_view name) {
  RecordStatement read(record_.database(),
                       "SELECT 1 FROM album_store_assets WHERE zone = ?1 AND (asset = ?2 OR master = ?2)"
                       " UNION ALL SELECT 1 FROM album_store_members WHERE zone = ?1 AND (asset = ?2 OR master = ?2)"
                       " UNION ALL SELECT 1 FROM album_entries WHERE asset = ?2"
                       // A photo with files on disk, in no album when the albums were listed.
                       " UNION ALL SELECT 1 FROM files WHERE zone = (SELECT code FROM zones WHERE name = ?1)"
                       " AND (asset = ?2 OR master = ?2)"
                       " LIMIT 1");
  read.bind(1, zone_).bind(2, name);
  return read.step();
}

std::vector<std::string> AlbumStore::partial_albums() {
  RecordStatement read(record_.database(), "SELECT album FROM album_store_partial WHERE zone = ?1");
  read.bind(1, zone_);
  std::vector<std::string> albums;
  while (read.step()) albums.push_back(read.text(0));
  return albums;
}

std::optional<StoredRelation> AlbumStore::relation(std::string_view record_name) {
  RecordStatement read(record_.database(),
                       "SELECT album, asset FROM album_store_relations WHERE zone = ?1 AND record_name = ?2");
  read.bind(1, zone_).bind(2, record_name);
  if (!read.step()) return std::nullopt;
  return StoredRelation{std::string(record_name), read.text(0), read.text(1)};
}

void AlbumStore::begin_whole() {
  // Lowering the flag and clearing the rows commit together, so a listing that breaks off later
  // leaves a zone that complete() reports as unfinished.
  in_transaction(record_, [&] {
    RecordStatement(record_.database(), "INSERT OR REPLACE INTO album_store_state (zone, complete) VALUES (?1, 0)")
        .bind(1, zone_)
        .step();
    clear_zone(record_, zone_);
  });
}

void AlbumStore::add_members(const std::string& album, const std::vector<StoredAsset>& members) {
  in_transaction(record_, [&] {
    // REPLACE overwrites the whole row, so a member listed twice in an album ends with the later
    // master, even an empty one; the join in apply() keeps the known one instead.
    RecordStatement add(record_.database(),
                        "INSERT OR REPLACE INTO album_store_members (zone, album, asset, master) VALUES (?1, ?2, ?3, ?4)");
    for (const StoredAsset& member : members) {
      add.reset().bind(1, zone_).bind(2, album).bind(3, member.asset).bind(4, member.master).step();
    }
  });
}

void AlbumStore::add_unsure(const std::vector<StoredAsset>& assets) {
  in_transaction(record_, [&] { put_assets(record_, zone_, assets, true); });
}

void AlbumStore::end_whole(const std::vector<AlbumRecord>& records) {
  // The album list and the flag commit together: once complete() answers true, records() has the
  // list of that pass.
  in_transaction(record_, [&] {
    write_records(record_, zone_, records);
    RecordStatement(record_.database(), "INSERT OR REPLACE INTO album_store_state (zone, complete) VALUES (?1, 1)")
        .bind(1, zone_)
        .step();
  });
}

void AlbumStore::apply(const AlbumStoreUpdate& update) {
  // The order decides when one update names the same thing twice. Removals run before joins, so an
  // asset that both left and joined an album ends up in it, and a dropped album that is joined
  // again holds only the new members. The complete flag is not touched.
  in_transaction(record_, [&] {
    sqlite3* db = record_.database();
    if (update.replace_records) write_records(record_, zone_, update.records);
    RecordStatement drop_album(db, "DELETE FROM album_store_members WHERE zone = ?1 AND album = ?2");
    for (const std::string& album : update.albums_gone) drop_album.reset().bind(1, zone_).bind(2, album).step();
    RecordStatement leave(db, "DELETE FROM album_store_members WHERE zone = ?1 AND album = ?2 AND asset = ?3");
    for (const auto& [album, asset] : update.left) leave.reset().bind(1, zone_).bind(2, album).bind(3, asset).step();
    RecordStatement join(db,
                         "INSERT INTO album_store_members (zone, album, asset, master) VALUES (?1, ?2, ?3, ?4)"
                         " ON CONFLICT (zone, album, asset) DO UPDATE SET"
                         " master = CASE WHEN excluded.master <> '' THEN excluded.master ELSE master END");
    for (const auto& [album, member] : update.joined) {
      join.reset().bind(1, zone_).bind(2, album).bind(3, member.asset).bind(4, member.master).step();
    }
    RecordStatement relate(db,
                           "INSERT OR REPLACE INTO album_store_relations (zone, record_name, album, asset)"
                           " VALUES (?1, ?2, ?3, ?4)");
    for (const StoredRelation& relation : update.relations) {
      relate.reset().bind(1, zone_).bind(2, relation.record_name).bind(3, relation.album).bind(4, relation.asset).step();
    }
    put_assets(record_, zone_, update.seen, false);
    RecordStatement purge_members(db, "DELETE FROM album_store_members WHERE zone = ?1 AND (asset = ?2 OR master = ?2)");
    RecordStatement purge_assets(db, "DELETE FROM album_store_assets WHERE zone = ?1 AND (asset = ?2 OR master = ?2)");
    RecordStatement purge_relations(db, "DELETE FROM album_store_relations WHERE zone = ?1 AND (record_name = ?2 OR asset = ?2)");
    RecordStatement partial(db, "INSERT OR IGNORE INTO album_store_partial (zone, album) VALUES (?1, ?2)");
    for (const std::string& album : update.partial) partial.reset().bind(1, zone_).bind(2, album).step();
    // Runs after the inserts above, so an album listed both as partial and as gone ends up not
    // partial.
    RecordStatement whole_again(db, "DELETE FROM album_store_partial WHERE zone = ?1 AND album = ?2");
    for (const std::string& album : update.albums_gone) whole_again.reset().bind(1, zone_).bind(2, album).step();
    // Comes last so that a purged name also loses the member, asset and relation rows this same
    // update has just written.
    for (const std::string& name : update.purged) {
      purge_members.reset().bind(1, zone_).bind(2, name).step();
      purge_assets.reset().bind(1, zone_).bind(2, name).step();
      purge_relations.reset().bind(1, zone_).bind(2, name).step();
    }
  });
}

void AlbumStore::forget() {
  // Deletes the state row instead of setting it to 0; complete() answers false either way.
  in_transaction(record_, [&] {
    RecordStatement(record_.database(), "DELETE FROM album_store_state WHERE zone = ?1").bind(1, zone_).step();
    clear_zone(record_, zone_);
  });
}

}  // namespace zelnor
