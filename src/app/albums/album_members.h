#pragma once

// The members of the albums to mirror, listed beside the main walk: several
// albums at once within the walk's listing pages in flight (the walk's pages
// first), each album's members kept in listing order in a private temporary
// database, so that the album pass after the walk reads them one at a time
// and nothing of a whole album waits in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/albums/album_tree.h"
#include "client/album.h"
#include "client/callbacks.h"

struct sqlite3;

namespace zelnor {

class ListingPool;
class ListingWalk;
class Logger;
class PhotoAsset;
class PhotoLibrary;
class Progress;
class RecordStatement;

/// Members by album (an index into the albums listed) and rank, with the
/// asset's records as listed. Spills to disk through SQLite whatever the
/// albums' size. A store that cannot be written keeps nothing and says so.
class AlbumMemberStore {
 public:
  AlbumMemberStore();
  ~AlbumMemberStore();
  AlbumMemberStore(const AlbumMemberStore&) = delete;
  AlbumMemberStore& operator=(const AlbumMemberStore&) = delete;

  /// False when the store could not take it (then the album must count as
  /// not listed). Throws the asset's record errors.
  bool add(std::size_t album, const PhotoAsset& photo);
  /// Drops an album's members (a listing that is begun again).
  void forget(std::size_t album);
  /// Calls `each` with the album's members in listing order until it
  /// answers false. False when the store could not be read.
  bool each(std::size_t album, const std::function<bool(const PhotoAsset&)>& each) const;

 private:
  bool open() const;
  void commit() const;

  mutable sqlite3* database_ = nullptr;
  mutable std::unique_ptr<RecordStatement> insert_;
  mutable std::unique_ptr<RecordStatement> select_;
  mutable std::unique_ptr<RecordStatement> forget_;
  mutable long long uncommitted_ = 0;
  mutable bool unusable_ = false;
  std::vector<std::int64_t> next_rank_;
};

/// What came of one album's listing.
enum class AlbumListingState {
  WAITING,     // not listed (yet): a cancel, or the pass ended first
  LISTED,      // every member is in the store
  NO_ALBUM,    // the record gives no album to list (an unknown smart album)
  FAILED,      // the listing threw: rethrown when the album's turn comes
  INCOMPLETE,  // fewer members seen than the album held, with no change during the listing
  UNSTORED,    // the store could not take its members
  SKIPPED,     // not among the albums chosen: left as it is
};

/// The albums to mirror and their member listings. Used by the run thread
/// only; the queries run on the pool's workers.
class AlbumListings {
 public:
  /// The albums to mirror: the user's album records (asked now, one album
  /// query) laid out, then the named smart albums. An error of that query
  /// is kept and rethrown by records(); nothing is listed then.
  /// With `unsure`, the photos no album listing can show (hidden, or in
  /// Recently Deleted) are listed too, before any album.
  AlbumListings(Logger& logger, PhotoLibrary& library, const std::vector<std::string>& smart_albums,
                const FilenameCleaner& cleaner, bool unsure, Progress& progress);
  /// The albums of `places`, from `records` as given (no album query).
  AlbumListings(Logger& logger, PhotoLibrary& library, std::vector<AlbumRecord> records,
                std::vector<AlbumPlace> places, Progress& progress);
  ~AlbumListings();
  AlbumListings(const AlbumListings&) = delete;
  AlbumListings& operator=(const AlbumListings&) = delete;

  /// Listings begin on `pool` beside a walk. REQUIRES: `pool` outlives the
  /// listings begun on it, or stop() is called while it lives.
  void begin(ListingPool& pool);
  /// Takes what has come without waiting and begins more listings: called
  /// between the walk's assets and while it waits for a page.
  void step();
  /// Lists until the album at `place` is listed (or a cancel), on the pool
  /// given to begin() or on one of its own with `in_flight` queries; the
  /// albums after it go on listing meanwhile, in order.
  void list_until(std::size_t place, std::size_t in_flight);
  /// Cancels the listings in flight: their albums stay as they are.
  void stop();
  /// Only the albums of these ids are listed; the others are SKIPPED.
  /// REQUIRES: called before begin() and list_until().
  void only(const std::map<std::string, std::string>& ids);

  /// Whether the unsure photos were asked for.
  [[nodiscard]] bool lists_unsure() const { return unsure_; }
  /// Calls `found` with each photo hidden or in Recently Deleted before the
  /// albums were listed (listed now, when no album listing has begun);
  /// false when they were not all listed (a cancel, a store that failed).
  /// Rethrows what listing them failed with.
  bool each_unsure(const std::function<void(const PhotoAsset&)>& found);
  /// Lists the photos hidden or in Recently Deleted now; false when cut
  /// short by a cancel. Service errors propagate.
  bool list_unsure_now(const std::function<void(const PhotoAsset&)>& found);

  /// The album records as asked; rethrows the error of that query.
  [[nodiscard]] const std::vector<AlbumRecord>& records() const;
  [[nodiscard]] const std::vector<AlbumPlace>& places() const { return places_; }
  [[nodiscard]] AlbumListingState state(std::size_t place) const { return albums_[place].state; }
  /// Rethrows what the album's listing failed with.
  void rethrow(std::size_t place) const;
  /// REQUIRES: state(place) is LISTED.
  bool each_member(std::size_t place, const std::function<bool(const PhotoAsset&)>& each) const {
    return store_.each(place, each);
  }
  /// Members taken from listings, and the time list_until() waited for them.
  [[nodiscard]] long long members() const { return members_; }
  [[nodiscard]] std::chrono::steady_clock::duration waited() const { return waited_; }

 private:
  struct Album {
    AlbumListingState state = AlbumListingState::WAITING;
    std::exception_ptr failure;
  };
  struct Running;

  std::optional<PhotoAlbum> album_at(std::size_t place) const;
  // The unsure photos, once, before the first album listing.
  void list_unsure_first();
  void start_more();
  // Takes what the listing has without waiting; true once it has ended.
  bool take(Running& running);
  void end(Running& running);

  Logger& logger_;
  PhotoLibrary& library_;
  Progress& progress_;
  std::vector<AlbumRecord> records_;
  std::exception_ptr records_failure_;
  std::vector<AlbumPlace> places_;
  std::vector<Album> albums_;
  AlbumMemberStore store_;
  ListingPool* pool_ = nullptr;
  std::unique_ptr<ListingPool> own_pool_;
  std::deque<std::unique_ptr<Running>> running_;
  std::size_t next_ = 0;  // the next place to begin listing
  bool stepping_ = false;
  bool unsure_ = false;
  AlbumListingState unsure_state_ = AlbumListingState::WAITING;
  std::exception_ptr unsure_failure_;
  long long members_ = 0;
  std::chrono::steady_clock::duration waited_{};
};

}  // namespace zelnor
