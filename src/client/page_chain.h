#pragma once

// Which records of each listing page continue a walk whose pages are asked
// for ahead, so that pages answered in any order, on a listing that may grow
// or shrink meanwhile, still give every asset in listing order, once.
//
// Every page after the first starts at the rank of the last record taken:
// the one record of overlap proves that the page follows on from what was
// taken. A page that does not show a record already taken where it should
// cannot prove it; it is asked again, at the same rank (it may have been
// answered before a change that the page before it saw), then a page
// further back, until it shows one.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zelnor {

/// Decides, page by page in listing order; pure and used by one thread.
class PageChain {
 public:
  enum class Step {
    TAKE,       // `take` continues the walk (possibly nothing)
    ASK_AGAIN,  // the page proves nothing: ask for next_rank() again
    LOST,       // no page back to rank 0 shows a taken record, or pages kept
                // bringing nothing: the walk ends short
  };
  struct Decision {
    Step step = Step::TAKE;
    /// Indexes of the page's masters that continue the walk, in page order.
    std::vector<std::size_t> take;
  };

  /// Pages in a row that bring nothing new and do not end the walk, after
  /// which it is lost: a listing that keeps moving faster than the walk
  /// would keep it going for ever.
  static constexpr int MAX_FRUITLESS_PAGES = 8;

  /// REQUIRES: page_size >= 2 (a page of one would hold only the overlap).
  explicit PageChain(std::int64_t page_size);

  /// Where the next page must start. Meaningless once ended().
  [[nodiscard]] std::int64_t next_rank() const { return next_rank_; }
  /// Up to `n` start ranks to ask for ahead, next_rank() first, were each
  /// page full and the listing unchanged: with the album's `count` known,
  /// none past the page that shows its end; with `limit`, none whose records
  /// all lie past the first `limit` assets. Empty once ended().
  [[nodiscard]] std::vector<std::int64_t> ranks_ahead(std::size_t n, std::optional<std::int64_t> count,
                                                     std::optional<std::int64_t> limit) const;

  /// The page asked for at next_rank(), by its masters' record names in
  /// page order ("" for a master without one).
  Decision add(const std::vector<std::string_view>& names);

  /// The listing's end has been seen (or the walk is lost).
  [[nodiscard]] bool ended() const { return ended_; }
  /// Some page did not start where the walk expected: the listing changed.
  [[nodiscard]] bool moved() const { return moved_; }
  /// The walk lost its place: assets may be missing from it.
  [[nodiscard]] bool lost() const { return lost_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  [[nodiscard]] bool taken(std::string_view name) const { return !name.empty() && recent_set_.contains(name); }
  void remember(std::string_view name);
  Decision finish(const std::vector<std::string_view>& names, std::ptrdiff_t after);
  Decision lose();

  std::int64_t page_size_;
  std::int64_t next_rank_ = 0;
  bool started_ = false;
  bool asked_again_ = false;  // the page at next_rank_ has been asked for twice
  int fruitless_ = 0;         // pages in a row that took nothing
  bool ended_ = false;
  bool moved_ = false;
  bool lost_ = false;
  std::string anchor_;  // the name the page at next_rank_ should start with
  // The records taken last, oldest first: enough to find the place again
  // after a page's worth of change.
  std::deque<std::string> recent_;
  std::unordered_set<std::string, NameHash, std::equal_to<>> recent_set_;
};

}  // namespace zelnor
