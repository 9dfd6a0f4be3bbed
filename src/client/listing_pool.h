#pragma once

// Listing queries of one account in flight beside the run thread, on
// connections of their own: a few worker threads, each with its own HTTP
// session that sends what the account's session would send (its headers and
// cookies) and writes nothing to the account's files. What a reply tells the
// session (cookies, session headers) is handed to the account's session on
// the run thread, which alone stores the session files.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/album.h"
#include "client/album_page.h"
#include "client/http_message.h"
#include "client/listing_page.h"
#include "client/refusal_gate.h"

namespace zelnor {

class TrelvaneSession;

/// `--parallel-listing`: listing queries in flight at most, and its bounds.
inline constexpr std::size_t DEFAULT_PARALLEL_LISTING = 4;
inline constexpr std::size_t MAX_PARALLEL_LISTING = 16;

/// Up to N queries in flight for every walk that shares the pool, fewer while
/// the service refuses (429 or 503: the limit halves, as for downloads, and
/// the refused query waits its Retry-After or a back-off, at most
/// MAX_REFUSALS times). A reply whose body broke off is asked again up to
/// three times after a pause. The run thread submits, waits and takes; only
/// the exchanges run on the workers.
class ListingPool {
 public:
  struct Ticket;
  using TicketPtr = std::shared_ptr<Ticket>;

  /// Refusals of one query after which it fails with
  /// TrelvaneServiceUnavailableException.
  static constexpr int MAX_REFUSALS = 5;

  /// REQUIRES: `session` (the account's) outlives the pool, and its owner's
  /// allows_plain_http() may be called from any thread. `in_flight` is
  /// taken within 1..MAX_PARALLEL_LISTING.
  ListingPool(TrelvaneSession& session, std::size_t in_flight);
  /// Waits for the exchanges in flight. REQUIRES: no walk uses the pool any more.
  ~ListingPool();
  ListingPool(const ListingPool&) = delete;
  ListingPool& operator=(const ListingPool&) = delete;

  /// N, as configured.
  [[nodiscard]] std::size_t in_flight() const { return in_flight_; }
  /// How many may be in flight now (N, or fewer after refusals).
  [[nodiscard]] std::size_t limit() const;

  /// Queues a page query or a count query. Lower `priority` goes first;
  /// equal ones in the order submitted.
  TicketPtr submit_page(PageQuery query, int priority);
  TicketPtr submit_count(PageQuery query, int priority);
  /// Waits until the query has ended, asking `cancelled` (when set) ten
  /// times a second; false when it said so first.
  bool wait(const Ticket& ticket, const std::function<bool()>& cancelled);
  [[nodiscard]] bool ended(const Ticket& ticket) const;
  /// The page or the count of an ended query; rethrows what it failed with.
  AlbumPage take_page(Ticket& ticket);
  std::int64_t take_count(Ticket& ticket);
  /// A query not started yet never starts; one in flight ends and is dropped.
  void cancel(Ticket& ticket);

 private:
  struct Worker;
  struct SessionCopy;

  TicketPtr submit(PageQuery query, bool count, int priority);
  void worker_loop(std::size_t index);
  // REQUIRES: mutex_ held.
  TicketPtr ready_ticket(RefusalGate::Clock::time_point now);
  [[nodiscard]] std::optional<RefusalGate::Clock::time_point> next_wakeup() const;
  void run(Worker& worker, const TicketPtr& ticket, std::uint64_t round);
  // Run thread: what the workers' replies told the session.
  void hand_over_replies();

  TrelvaneSession& session_;
  const std::size_t in_flight_;
  std::shared_ptr<const SessionCopy> copy_;  // run thread only

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable ended_ready_;
  RefusalGate gate_;
  std::vector<TicketPtr> queue_;
  std::size_t running_ = 0;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  struct Reply {
    std::string url;
    Headers headers;
  };
  std::vector<Reply> replies_;  // for the run thread to hand over
  // One parser for all the workers: reading a page takes a fraction of the
  // time its exchange takes.
  listing::PageReader reader_;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace zelnor
