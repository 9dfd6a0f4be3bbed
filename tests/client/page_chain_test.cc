// Which records of each page continue a walk whose pages are asked for ahead,
// over listings that grow, shrink and answer from before a change.

#include "client/page_chain.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelnor {
namespace {

using Listing = std::vector<std::string>;

// Names whose order is the listing's order.
std::string name(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "n%05d", index);
  return text;
}

Listing listing_of(int count) {
  Listing listing;
  for (int i = 0; i < count; ++i) listing.push_back(name(i));
  return listing;
}

std::vector<std::string_view> page_of(const Listing& listing, std::int64_t rank, std::int64_t size) {
  std::vector<std::string_view> names;
  for (std::int64_t i = rank; i < rank + size && i < static_cast<std::int64_t>(listing.size()); ++i) {
    names.emplace_back(listing[static_cast<std::size_t>(i)]);
  }
  return names;
}

struct Walked {
  Listing taken;
  std::vector<std::int64_t> ranks;  // every page asked for, in order
  bool moved = false;
  bool lost = false;
};

// `serve(k, fresh)` is the listing that answers the k-th page asked for;
// `fresh` when it is asked again, which the walk does only after the page
// before has come, so no earlier listing can answer it.
using Serve = std::function<const Listing&(int, bool)>;

// Walks to the end.
Walked walk(std::int64_t page_size, const Serve& serve) {
  PageChain chain(page_size);
  Walked walked;
  bool fresh = false;
  for (int k = 0; !chain.ended() && k < 10000; ++k) {
    const std::int64_t rank = chain.next_rank();
    walked.ranks.push_back(rank);
    const auto names = page_of(serve(k, fresh), rank, page_size);
    const PageChain::Decision decision = chain.add(names);
    for (std::size_t index : decision.take) walked.taken.emplace_back(names[index]);
    fresh = decision.step == PageChain::Step::ASK_AGAIN;
  }
  walked.moved = chain.moved();
  walked.lost = chain.lost();
  return walked;
}

// `before` serves the pages asked for before the k-th, `after` the others.
Serve changes_at(int k, const Listing& before, const Listing& after) {
  return [k, &before, &after](int asked, bool) -> const Listing& { return asked < k ? before : after; };
}

Listing without(Listing listing, const std::set<int>& gone) {
  std::erase_if(listing, [&](const std::string& entry) {
    return std::any_of(gone.begin(), gone.end(), [&](int index) { return entry == name(index); });
  });
  return listing;
}

Listing with_top(Listing listing, int added) {
  for (int i = 0; i < added; ++i) listing.insert(listing.begin(), "a" + std::to_string(i));
  return listing;
}

TEST(PageChainTest, AnUnchangedListingIsWalkedOnceWithOneRecordOfOverlap) {
  static const struct {
    int count;
    std::vector<std::int64_t> ranks;
  } cases[] = {
      {0, {0}},
      {1, {0, 0}},
      {99, {0, 98}},
      {100, {0, 99}},
      {200, {0, 99, 198, 199}},
      {250, {0, 99, 198, 249}},
  };
  for (const auto& [count, ranks] : cases) {
    const Listing listing = listing_of(count);
    const Walked walked = walk(100, [&](int, bool) -> const Listing& { return listing; });
    EXPECT_EQ(walked.taken, listing) << count;
    EXPECT_EQ(walked.ranks, ranks) << count;
    EXPECT_FALSE(walked.moved) << count;
    EXPECT_FALSE(walked.lost) << count;
  }
}

TEST(PageChainTest, AListingThatMovesUnderTheWalkStillGivesEveryRecordOnce) {
  const Listing original = listing_of(450);
  const Listing grown = with_top(original, 3);
  const Listing shrunk = without(original, {0, 1});
  const Listing anchor_gone = without(original, {99});
  const Listing much_shrunk = without(original, [] {
    std::set<int> gone;
    for (int i = 0; i < 150; ++i) gone.insert(i);
    return gone;
  }());
  const Listing empty;
  const struct {
    const char* what;
    Serve serve;
  } cases[] = {
      {"grows by 3 at the top before the third page", changes_at(2, original, grown)},
      {"shrinks by 2 at the top before the third page", changes_at(2, original, shrunk)},
      {"loses the record the next page starts from", changes_at(1, original, anchor_gone)},
      {"loses more than a page above the walk", changes_at(3, original, much_shrunk)},
      // Pages asked for together are answered in any order: the third from
      // before a change that the second already shows.
      {"answers a page from before a change the page before it saw",
       [&](int k, bool) -> const Listing& { return k == 0 || k == 2 ? original : grown; }},
      {"answers one page with no records", [&](int k, bool) -> const Listing& { return k == 2 ? empty : original; }},
  };
  for (const auto& [what, serve] : cases) {
    const Walked walked = walk(100, serve);
    EXPECT_EQ(walked.taken, original) << what;
    EXPECT_TRUE(walked.moved) << what;
    EXPECT_FALSE(walked.lost) << what;
  }
}

TEST(PageChainTest, PagesThatNeverShowTheWalksPlaceEndItLost) {
  const Listing original = listing_of(300);
  const Listing empty;
  const struct {
    const char* what;
    Serve serve;
  } cases[] = {
      {"every later page empty", [&](int k, bool) -> const Listing& { return k == 0 ? original : empty; }},
      // The second page is always answered empty: the walk goes back and
      // forth and must not go on for ever.
      {"one rank always empty", [&](int k, bool) -> const Listing& { return k == 0 || k % 3 == 0 ? original : empty; }},
  };
  for (const auto& [what, serve] : cases) {
    const Walked walked = walk(100, serve);
    EXPECT_TRUE(walked.lost) << what;
    EXPECT_LT(walked.taken.size(), original.size()) << what;
    EXPECT_LT(walked.ranks.size(), 40u) << what;
  }
}

TEST(PageChainTest, RanksAheadStopAtTheExpectedEndAndTheLimit) {
  static const struct {
    std::size_t n;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> limit;
    std::vector<std::int64_t> ranks;
  } cases[] = {
      {4, std::nullopt, std::nullopt, {0, 99, 198, 297}},
      {8, 250, std::nullopt, {0, 99, 198, 249}},
      {8, 198, std::nullopt, {0, 99, 197}},
      {8, 0, std::nullopt, {0}},
      {8, 1, std::nullopt, {0}},
      {8, std::nullopt, 150, {0, 99}},
      {8, std::nullopt, 100, {0}},
      {1, 250, std::nullopt, {0}},
  };
  for (const auto& [n, count, limit, ranks] : cases) {
    PageChain chain(100);
    EXPECT_EQ(chain.ranks_ahead(n, count, limit), ranks) << n << " " << count.value_or(-1) << " " << limit.value_or(-1);
  }
  PageChain chain(100);
  const Listing listing = listing_of(120);
  (void)chain.add(page_of(listing, 0, 100));
  EXPECT_EQ(chain.ranks_ahead(4, 120, std::nullopt), (std::vector<std::int64_t>{99, 119}));
}

// Random changes (records added and removed anywhere) while pages are
// answered from any of the last few states of the listing, as pages in
// flight together are: every record that stayed throughout comes once, in
// order, and nothing comes twice.
TEST(PageChainTest, RandomChangesNeverCostARecordThatStayed) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    const std::int64_t page_size = 5 + static_cast<std::int64_t>(random() % 20);
    std::vector<Listing> states{listing_of(20 + static_cast<int>(random() % 400))};
    int added = 0;
    std::set<std::string> ever;
    for (const auto& entry : states.back()) ever.insert(entry);
    std::size_t oldest = 0;  // no page asked again is answered from before this state
    const auto serve = [&](int, bool asked_again) -> const Listing& {
      if (random() % 3 == 0) {
        Listing next = states.back();
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < changes; ++c) {
          if (!next.empty() && random() % 2 == 0) {
            next.erase(next.begin() + static_cast<std::ptrdiff_t>(random() % next.size()));
          } else {
            // A new name sorts just after an existing one (or first).
            const std::string at = next.empty() || random() % 4 == 0 ? std::string("a") : next[random() % next.size()];
            const std::string made = at + "+" + std::to_string(added++);
            next.insert(std::upper_bound(next.begin(), next.end(), made), made);
            ever.insert(made);
          }
        }
        states.push_back(std::move(next));
      }
      if (asked_again) oldest = states.size() - 1;
      const std::size_t newest = states.size() - 1;
      return states[std::max(oldest, newest - std::min<std::size_t>(newest, random() % 3))];
    };
    const Walked walked = walk(page_size, serve);
    if (walked.lost) {
      ADD_FAILURE() << seed << ": lost its place, page size " << page_size;
      continue;
    }
    std::set<std::string> stayed(states.front().begin(), states.front().end());
    for (const Listing& state : states) {
      std::set<std::string> kept;
      for (const auto& entry : state) {
        if (stayed.contains(entry)) kept.insert(entry);
      }
      stayed = std::move(kept);
    }
    std::set<std::string> taken;
    Listing stayed_in_walk_order;
    for (const auto& entry : walked.taken) {
      EXPECT_TRUE(taken.insert(entry).second) << seed << ": " << entry << " twice";
      EXPECT_TRUE(ever.contains(entry)) << seed << ": " << entry;
      if (stayed.contains(entry)) stayed_in_walk_order.push_back(entry);
    }
    for (const auto& entry : stayed) EXPECT_TRUE(taken.contains(entry)) << seed << ": " << entry << " missed";
    EXPECT_TRUE(std::is_sorted(stayed_in_walk_order.begin(), stayed_in_walk_order.end())) << seed;
  }
}

}  // namespace
}  // namespace zelnor
