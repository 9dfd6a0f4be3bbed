#include "client/page_chain.h"

#include <algorithm>

namespace zelnor {

PageChain::PageChain(std::int64_t page_size) : page_size_(std::max<std::int64_t>(2, page_size)) {}

std::vector<std::int64_t> PageChain::ranks_ahead(std::size_t n, std::optional<std::int64_t> count,
                                                 std::optional<std::int64_t> limit) const {
  std::vector<std::int64_t> ranks;
  if (ended_ || n == 0) return ranks;
  ranks.push_back(next_rank_);
  // A full page at r ends at r + page_size - 1, where the page after it starts.
  const std::int64_t step = page_size_ - 1;
  for (std::int64_t rank = next_rank_; ranks.size() < n;) {
    std::int64_t next = rank + step;
    if (count) {
      const std::int64_t last = *count - 1;
      if (rank >= last) break;
      next = std::min(next, last);
    }
    if (limit && next + 1 >= *limit) break;
    ranks.push_back(next);
    rank = next;
  }
  return ranks;
}

PageChain::Decision PageChain::add(const std::vector<std::string_view>& names) {
  if (!started_) {
    started_ = true;
    return finish(names, -1);
  }
  std::ptrdiff_t hit = -1;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(names.size()) - 1; i >= 0; --i) {
    if (taken(names[static_cast<std::size_t>(i)])) {
      hit = i;
      break;
    }
  }
  if (hit < 0) {
    moved_ = true;
    if (++fruitless_ > MAX_FRUITLESS_PAGES) return lose();
    if (!asked_again_) {
      asked_again_ = true;
      return {Step::ASK_AGAIN, {}};
    }
    if (next_rank_ == 0) return lose();
    // Records left the listing before the walk's place: look further up.
    next_rank_ = std::max<std::int64_t>(0, next_rank_ - (page_size_ - 1));
    return {Step::ASK_AGAIN, {}};
  }
  asked_again_ = false;
  if (hit != 0 || names.front() != anchor_) moved_ = true;
  Decision decision = finish(names, hit);
  if (!decision.take.empty() || ended_) {
    fruitless_ = 0;
  } else if (++fruitless_ > MAX_FRUITLESS_PAGES) {
    return lose();
  }
  return decision;
}

PageChain::Decision PageChain::lose() {
  lost_ = true;
  ended_ = true;
  return {Step::LOST, {}};
}

PageChain::Decision PageChain::finish(const std::vector<std::string_view>& names, std::ptrdiff_t after) {
  Decision decision;
  for (std::size_t i = static_cast<std::size_t>(after + 1); i < names.size(); ++i) {
    // Taken already: a record the listing moved down past the walk's place.
    if (taken(names[i])) continue;
    decision.take.push_back(i);
    remember(names[i]);
  }
  std::ptrdiff_t last = static_cast<std::ptrdiff_t>(names.size()) - 1;
  while (last >= 0 && names[static_cast<std::size_t>(last)].empty()) --last;
  if (last < 0) {
    // Nothing to start the next page from: an empty listing, or one whose
    // records have no names, which no later page could be checked against.
    ended_ = true;
    lost_ = static_cast<std::int64_t>(names.size()) >= page_size_;
    return decision;
  }
  anchor_ = std::string(names[static_cast<std::size_t>(last)]);
  // A short page that brings nothing new shows the listing's end; one that
  // brings something is followed by one more, which shows it, or more.
  if (static_cast<std::int64_t>(names.size()) < page_size_ && decision.take.empty()) {
    ended_ = true;
    return decision;
  }
  next_rank_ += last;
  return decision;
}

void PageChain::remember(std::string_view name) {
  if (name.empty()) return;
  recent_.emplace_back(name);
  recent_set_.insert(recent_.back());
  if (static_cast<std::int64_t>(recent_.size()) > 2 * page_size_) {
    recent_set_.erase(recent_.front());
    recent_.pop_front();
  }
}

}  // namespace zelnor
