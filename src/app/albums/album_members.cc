#include "app/albums/album_members.h"

#include <sqlite3.h>

#include <thread>
#include <unordered_map>
#include <utility>

#include "app/record/download_record.h"
#include "app/status/progress.h"
#include "app/status/transfers.h"
#include "client/asset.h"
#include "client/listing_pool.h"
#include "client/listing_walk.h"
#include "client/log.h"
#include "client/photos.h"

namespace zelnor {
namespace {

using Clock = std::chrono::steady_clock;

// Members written in one transaction of the temporary database.
constexpr long long MEMBERS_PER_COMMIT = 2000;
// Pages of one album asked for ahead: the albums share the pool's N with
// the walk and with each other, and every page that waits holds its assets.
constexpr std::size_t ALBUM_PAGES_AHEAD = 2;
// How long finish() sleeps when no listing had anything to take.
constexpr auto IDLE_PAUSE = std::chrono::milliseconds(5);
// Queries of album listings go after the walk's (priority 0).
constexpr int ALBUM_PRIORITY = 1;

}  // namespace

AlbumMemberStore::AlbumMemberStore() = default;

AlbumMemberStore::~AlbumMemberStore() {
  insert_.reset();
  select_.reset();
  forget_.reset();
  if (database_ != nullptr) sqlite3_close_v2(database_);
}

bool AlbumMemberStore::open() const {
  if (database_ != nullptr) return !unusable_;
  if (unusable_) return false;
  // An empty name: a private database in a temporary file, gone when closed.
  if (sqlite3_open_v2("", &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_exec(database_,
                   "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -1024;"
                   "CREATE TABLE members (album INTEGER NOT NULL, rank INTEGER NOT NULL, master TEXT NOT NULL,"
                   " asset TEXT NOT NULL, PRIMARY KEY (album, rank)) WITHOUT ROWID;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    unusable_ = true;
    return false;
  }
  try {
    insert_ = std::make_unique<RecordStatement>(database_, "INSERT INTO members VALUES (?1, ?2, ?3, ?4)");
    select_ = std::make_unique<RecordStatement>(
        database_, "SELECT master, asset FROM members WHERE album = ?1 AND rank > ?2 ORDER BY rank LIMIT 100");
    forget_ = std::make_unique<RecordStatement>(database_, "DELETE FROM members WHERE album = ?1");
  } catch (const RecordError&) {
    unusable_ = true;
  }
  return !unusable_;
}

void AlbumMemberStore::commit() const {
  if (uncommitted_ == 0) return;
  uncommitted_ = 0;
  sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
}

bool AlbumMemberStore::add(std::size_t album, const PhotoAsset& photo) {
  if (!open()) return false;
  // The records as listed: the album pass decides from them as it would
  // from the listing itself.
  const std::string master = photo.master_record().dump();
  const std::string asset = photo.asset_record().dump();
  if (next_rank_.size() <= album) next_rank_.resize(album + 1, 0);
  try {
    if (uncommitted_ == 0) sqlite3_exec(database_, "BEGIN", nullptr, nullptr, nullptr);
    ++uncommitted_;
    insert_->reset()
        .bind(1, static_cast<std::int64_t>(album))
        .bind(2, next_rank_[album]++)
        .bind(3, master)
        .bind(4, asset)
        .step();
    if (uncommitted_ >= MEMBERS_PER_COMMIT) commit();
  } catch (const RecordError&) {
    unusable_ = true;
    return false;
  }
  return true;
}

void AlbumMemberStore::forget(std::size_t album) {
  if (next_rank_.size() > album) next_rank_[album] = 0;
  if (database_ == nullptr || unusable_) return;
  try {
    forget_->reset().bind(1, static_cast<std::int64_t>(album)).step();
  } catch (const RecordError&) {
    unusable_ = true;
  }
}

bool AlbumMemberStore::each(std::size_t album, const std::function<bool(const PhotoAsset&)>& each) const {
  if (database_ == nullptr) return !unusable_;  // nothing stored: an empty album
  if (unusable_) return false;
  commit();
  // A hundred at a time, so that no statement stays open while `each` runs.
  std::int64_t after = -1;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> batch;
    std::int64_t last = after;
    try {
      select_->reset().bind(1, static_cast<std::int64_t>(album)).bind(2, after);
      while (select_->step()) batch.emplace_back(select_->text(0), select_->text(1));
      select_->reset();
    } catch (const RecordError&) {
      return false;
    }
    if (batch.empty()) return true;
    for (auto& [master, asset] : batch) {
      ++last;
      const PhotoAsset photo(nlohmann::ordered_json::parse(master), nlohmann::ordered_json::parse(asset));
      if (!each(photo)) return true;
    }
    after = last;
  }
}

struct AlbumListings::Running {
  std::size_t place;
  PhotoAlbum album;
  std::unique_ptr<ListingWalk> walk;
};

AlbumListings::AlbumListings(Logger& logger, PhotoLibrary& library, const std::vector<std::string>& smart_albums,
                             const FilenameCleaner& cleaner, bool unsure, Progress& progress)
    : logger_(logger), library_(library), progress_(progress), unsure_(unsure) {
  try {
    records_ = library.album_records();
  } catch (...) {
    // The album pass fails with it at its turn, after the walk, as it would have asked then.
    records_failure_ = std::current_exception();
    return;
  }
  places_ = album_layout(records_, smart_albums, cleaner);
  albums_.resize(places_.size());
}

AlbumListings::AlbumListings(Logger& logger, PhotoLibrary& library, std::vector<AlbumRecord> records,
                             std::vector<AlbumPlace> places, Progress& progress)
    : logger_(logger),
      library_(library),
      progress_(progress),
      records_(std::move(records)),
      places_(std::move(places)),
      albums_(places_.size()) {}

AlbumListings::~AlbumListings() = default;

void AlbumListings::only(const std::map<std::string, std::string>& ids) {
  for (std::size_t place = 0; place < places_.size(); ++place) {
    if (!ids.contains(places_[place].id)) albums_[place].state = AlbumListingState::SKIPPED;
  }
}

bool AlbumListings::list_unsure_now(const std::function<void(const PhotoAsset&)>& found) {
  std::vector<PhotoAlbum> views{library_.recently_deleted()};
  for (const AlbumKind& kind : PhotoLibrary::SMART_FOLDERS) {
    if (kind.name == "Hidden") views.push_back(library_.smart_album(kind));
  }
  for (PhotoAlbum& view : views) {
    functional::Seq<PhotoAsset> walk = view.photos();
    while (true) {
      if (progress_.cancel()) return false;
      std::optional<PhotoAsset> next = walk.next();
      if (!next) break;
      found(*next);
    }
  }
  return true;
}

void AlbumListings::list_unsure_first() {
  if (!unsure_ || unsure_state_ != AlbumListingState::WAITING) return;
  // Before any album, so that a photo hidden or shown again while the albums
  // are listed is in this listing or in the one after them. Kept beside the
  // members: the run thread writes them on at the album pass.
  const std::size_t at = places_.size();
  unsure_state_ = AlbumListingState::LISTED;
  try {
    const bool whole = list_unsure_now([&](const PhotoAsset& photo) {
      if (unsure_state_ == AlbumListingState::LISTED && !store_.add(at, photo)) {
        unsure_state_ = AlbumListingState::UNSTORED;
      }
    });
    if (!whole) unsure_state_ = AlbumListingState::INCOMPLETE;
  } catch (...) {
    unsure_state_ = AlbumListingState::FAILED;
    unsure_failure_ = std::current_exception();
  }
}

bool AlbumListings::each_unsure(const std::function<void(const PhotoAsset&)>& found) {
  list_unsure_first();
  if (unsure_failure_) std::rethrow_exception(unsure_failure_);
  if (unsure_state_ != AlbumListingState::LISTED) return false;
  return store_.each(places_.size(), [&](const PhotoAsset& photo) {
    found(photo);
    return true;
  });
}

const std::vector<AlbumRecord>& AlbumListings::records() const {
  if (records_failure_) std::rethrow_exception(records_failure_);
  return records_;
}

void AlbumListings::rethrow(std::size_t place) const {
  if (albums_[place].failure) std::rethrow_exception(albums_[place].failure);
}

std::optional<PhotoAlbum> AlbumListings::album_at(std::size_t place) const {
  const AlbumPlace& at = places_[place];
  for (const AlbumRecord& record : records_) {
    if (record.record_name == at.id) return library_.album_of_record(record);
  }
  for (const AlbumKind& kind : PhotoLibrary::SMART_FOLDERS) {
    if (kind.name == at.name) return library_.smart_album(kind);
  }
  return std::nullopt;
}

void AlbumListings::begin(ListingPool& pool) {
  if (records_failure_) return;
  list_unsure_first();
  pool_ = &pool;
  start_more();
}

void AlbumListings::start_more() {
  if (pool_ == nullptr) return;
  // As many albums at once as queries may be in flight: small albums take
  // one page each, large ones keep a couple ahead.
  while (running_.size() < pool_->in_flight() && next_ < places_.size() && !progress_.cancel()) {
    const std::size_t place = next_++;
    if (albums_[place].state != AlbumListingState::WAITING) continue;
    std::unique_ptr<Running> running;
    // Whatever fails here is the album's, at its turn: never the walk's, which may be calling.
    try {
      std::optional<PhotoAlbum> album = album_at(place);
      if (!album) {
        albums_[place].state = AlbumListingState::NO_ALBUM;
        continue;
      }
      running = std::make_unique<Running>(Running{place, std::move(*album), nullptr});
      WalkOptions options;
      options.priority = ALBUM_PRIORITY;
      options.pages_ahead = ALBUM_PAGES_AHEAD;
      running->walk = std::make_unique<ListingWalk>(running->album, *pool_, options);
    } catch (...) {
      albums_[place].state = AlbumListingState::FAILED;
      albums_[place].failure = std::current_exception();
      continue;
    }
    // Never waits long: the run thread has the walk to go on with. A wait
    // for a page asked again ends after one look, and is taken up later.
    running->walk->set_cancel_check([] { return true; });
    running_.push_back(std::move(running));
  }
}

bool AlbumListings::take(Running& running) {
  ListingWalk& walk = *running.walk;
  Album& album = albums_[running.place];
  try {
    while (walk.ready()) {
      std::optional<PhotoAsset> photo = walk.next();
      if (!photo) {
        if (!walk.ended()) break;
        // The verdict waits for the album's count, never the run thread.
        walk.poll();
        if (!walk.count_at_start()) return false;
        end(running);
        return true;
      }
      ++members_;
      if (!store_.add(running.place, *photo)) {
        logger_.error("Album folders: could not keep the members of album {}; its entries stay as they are",
                      places_[running.place].path);
        album.state = AlbumListingState::UNSTORED;
        return true;
      }
    }
    walk.poll();
  } catch (...) {
    album.state = AlbumListingState::FAILED;
    album.failure = std::current_exception();
    return true;
  }
  return false;
}

void AlbumListings::end(Running& running) {
  Album& album = albums_[running.place];
  const ListingCheck check = running.walk->check();
  if (check.verdict == ListingVerdict::INCOMPLETE) {
    // Members missing from the listing would be taken for members gone.
    logger_.error("Album folders: album {}: {}; its entries stay as they are", places_[running.place].path,
                  listing_incomplete_message(check.seen, check.count_at_start.value_or(check.seen)));
    album.state = AlbumListingState::INCOMPLETE;
    store_.forget(running.place);
    return;
  }
  album.state = AlbumListingState::LISTED;
}

void AlbumListings::step() {
  if (pool_ == nullptr || stepping_ || progress_.cancel()) return;
  stepping_ = true;
  for (auto it = running_.begin(); it != running_.end();) {
    if (take(**it)) {
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  start_more();
  stepping_ = false;
}

void AlbumListings::list_until(std::size_t place, std::size_t in_flight) {
  if (records_failure_ || place >= albums_.size()) return;
  const auto started = Clock::now();
  list_unsure_first();
  if (pool_ == nullptr) {
    own_pool_ = std::make_unique<ListingPool>(library_.session(), in_flight);
    pool_ = own_pool_.get();
  }
  start_more();
  while (albums_[place].state == AlbumListingState::WAITING && !running_.empty() && !progress_.cancel()) {
    const long long before = members_;
    const std::size_t listing = running_.size();
    step();
    if (members_ == before && running_.size() == listing) {
      report_transfer_wait();  // a wait for pages keeps the watchdog fed
      std::this_thread::sleep_for(IDLE_PAUSE);
    }
  }
  waited_ += Clock::now() - started;
}

void AlbumListings::stop() { running_.clear(); }

}  // namespace zelnor
