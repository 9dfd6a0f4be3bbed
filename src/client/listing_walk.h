#pragma once

// A walk of one album that keeps listing pages in flight and still hands out
// its assets strictly in listing order, once each, and that can tell at its
// end whether it saw the whole album.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/album.h"
#include "client/album_page.h"
#include "client/listing_pool.h"
#include "client/page_chain.h"
#include "functional/seq.h"

namespace zelnor {

/// How a walk asks for its pages.
enum class PageOrder {
  /// Up to the pool's N page queries in flight, every page after the first
  /// starting at the rank of the last record taken so that it proves it
  /// follows on; a page that does not is asked again where it belongs.
  AHEAD,
  /// One page at a time through the account's session at the album's
  /// offset, asked only once the last asset of the page before has been
  /// taken, after the album's before-page hook: exactly the requests of
  /// PhotoAlbum::photos(). For walks that delete in the cloud as they go and
  /// move the offset back with PhotoAlbum::increment_offset().
  IN_STEP,
};

struct WalkOptions {
  PageOrder order = PageOrder::AHEAD;
  /// The album's count when the caller has asked it already; otherwise the
  /// walk asks it, beside its first page.
  std::optional<std::int64_t> count{};
  /// The most assets the caller will take (--recent): no page whose assets
  /// all lie beyond is asked for ahead.
  std::optional<std::int64_t> limit{};
  /// Among walks that share a pool, queries of lower priority go first
  /// (the main walk 0, album listings 1).
  int priority = 0;
  /// Page queries in flight or waiting to be taken, at most; 0: the pool's N.
  std::size_t pages_ahead = 0;
};

/// What the end of a walk says about the album.
enum class ListingVerdict {
  COMPLETE,    // at least as many distinct assets seen as the album held
  INCOMPLETE,  // fewer, with no change during the walk: assets are missing
  CHANGED,     // fewer, but the album changed during the walk
  UNFINISHED,  // the walk did not reach the listing's end
};

struct ListingCheck {
  ListingVerdict verdict = ListingVerdict::UNFINISHED;
  std::int64_t seen = 0;
  std::optional<std::int64_t> count_at_start{};
  std::optional<std::int64_t> count_at_end{};  // asked only when seen < count_at_start
};

/// "Listing incomplete: 99,812 of 100,000 assets seen".
std::string listing_incomplete_message(std::int64_t seen, std::int64_t count);

/// Distinct asset ids, counted exactly in bounded memory: the ids are kept
/// in a small buffer, which goes sorted to a private temporary file whenever
/// it fills; runs of such files are merged a few at a time. A million ids
/// cost some 40 MB of temporary disk and a few hundred KiB of memory.
/// When no temporary file can be written the ids stay in memory: still exact.
class DistinctIds {
 public:
  /// `buffered`: ids kept in memory before they go to disk; `fan_in`: runs
  /// merged at once (small values for tests).
  explicit DistinctIds(std::size_t buffered = 4096, std::size_t fan_in = 8);
  ~DistinctIds();
  DistinctIds(const DistinctIds&) = delete;
  DistinctIds& operator=(const DistinctIds&) = delete;

  void add(std::string_view id);
  [[nodiscard]] std::int64_t count() const;

 private:
  struct Run;
  void settle_buffer() const;
  void spill() const;
  void to_memory() const;
  [[nodiscard]] std::unique_ptr<Run> merged(std::vector<std::unique_ptr<Run>>& runs, std::int64_t* distinct) const;

  mutable std::size_t buffered_;
  std::size_t fan_in_;
  mutable std::vector<std::string> buffer_;
  // levels_[i]: runs that each hold about buffered_ * fan_in_^i ids.
  mutable std::vector<std::vector<std::unique_ptr<Run>>> levels_;
  mutable bool on_disk_ = true;  // false once a temporary file failed
};

/// Used by the run thread only, like the album and the assets.
class ListingWalk {
 public:
  /// Submits its first queries at once. REQUIRES: `album` and `pool`
  /// outlive the walk; the pool is made on the album's session.
  ListingWalk(PhotoAlbum& album, ListingPool& pool, WalkOptions options = {});
  /// Cancels the queries it still has in flight.
  ~ListingWalk();
  ListingWalk(const ListingWalk&) = delete;
  ListingWalk& operator=(const ListingWalk&) = delete;

  /// The next asset in listing order; nothing at the listing's end, when the
  /// cancel check said so, or when the walk lost its place (logged). Throws
  /// what the queries threw (the session's errors; HttpTransferError after
  /// three breaks; TrelvaneServiceUnavailableException after
  /// ListingPool::MAX_REFUSALS refusals) when their turn comes.
  std::optional<PhotoAsset> next();
  /// The assets as a sequence. REQUIRES: the walk outlives it.
  functional::Seq<PhotoAsset> photos();
  /// Asks for more pages ahead if there is room: for a walk that is not
  /// being taken from yet (an album listing while the main walk runs).
  /// Takes the album's count once it has come, ended or not (throws what
  /// that query failed with).
  void poll();
  /// next() answers without waiting for a query: an asset is at hand, the
  /// walk has ended, or the next page has come (one that must be asked
  /// again still waits).
  [[nodiscard]] bool ready() const;
  /// Asked ten times a second while next() waits for a page; true ends the walk there.
  void set_cancel_check(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

  /// The listing's end has been reached.
  [[nodiscard]] bool ended() const { return ended_; }
  /// Distinct assets handed out so far.
  [[nodiscard]] std::int64_t seen() const { return seen_.count(); }
  /// The album's count when the walk started; known after the first next().
  [[nodiscard]] std::optional<std::int64_t> count_at_start() const { return count_; }
  /// The first page's syncToken: taken before the walk, so a change made
  /// during it is seen again by the next delta, never missed.
  [[nodiscard]] const std::optional<std::string>& sync_token() const { return sync_token_; }
  /// The verdict on the walk; asks the album's count again when fewer
  /// assets were seen than it held at the start (once). Throws the
  /// session's errors of that query.
  ListingCheck check();

 private:
  struct Pending {
    std::int64_t rank;
    ListingPool::TicketPtr ticket;
  };

  std::optional<PhotoAsset> next_in_step();
  std::optional<PhotoAsset> next_ahead();
  // Takes the next page; false when the cancel check ended the wait.
  bool next_page();
  void fill(std::size_t wanted);
  void take_count_if_ended();
  [[nodiscard]] std::size_t pages_ahead() const;

  PhotoAlbum& album_;
  ListingPool& pool_;
  WalkOptions options_;
  PageChain chain_;
  std::deque<Pending> pending_;
  ListingPool::TicketPtr count_ticket_;
  AlbumPage page_;
  std::vector<std::size_t> take_;
  std::size_t position_ = 0;
  std::int64_t handed_out_ = 0;
  std::optional<functional::Seq<PhotoAsset>> in_step_;
  std::optional<std::int64_t> count_;
  std::optional<std::int64_t> count_at_end_;
  std::optional<std::string> sync_token_;
  bool first_page_ = true;
  bool ended_ = false;
  DistinctIds seen_;
  std::function<bool()> cancelled_;
};

}  // namespace zelnor
