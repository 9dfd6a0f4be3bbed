#include "client/listing_walk.h"

#include <algorithm>
#include <unordered_map>
#include <functional>
#include <utility>

#include "client/log.h"

namespace zelnor {
namespace {

// What tells two listed assets apart: the asset record's name. Two assets
// can share one master (a photo imported twice), so the master's would
// count them once and judge a complete walk incomplete.
std::string distinct_key(const PhotoAsset& asset) {
  std::string name = asset.asset_name();
  return name.empty() ? asset.id() : name;
}

Logger& photos_logger() { return Logger::get(PHOTOS_LOGGER); }

std::string grouped(std::int64_t number) {
  const std::string digits = std::to_string(number < 0 ? -number : number);
  std::string text = number < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace

std::string listing_incomplete_message(std::int64_t seen, std::int64_t count) {
  return "Listing incomplete: " + grouped(seen) + " of " + grouped(count) + " assets seen";
}

void DistinctIds::add(std::string_view id) { hashes_.push_back(std::hash<std::string_view>{}(id)); }

void DistinctIds::settle() const {
  if (sorted_ == hashes_.size()) return;
  const auto middle = hashes_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  std::sort(middle, hashes_.end());
  std::inplace_merge(hashes_.begin(), middle, hashes_.end());
  hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
  sorted_ = hashes_.size();
}

std::int64_t DistinctIds::count() const {
  settle();
  return static_cast<std::int64_t>(hashes_.size());
}

bool DistinctIds::contains(std::string_view id) const {
  settle();
  return std::binary_search(hashes_.begin(), hashes_.end(), std::hash<std::string_view>{}(id));
}

ListingWalk::ListingWalk(PhotoAlbum& album, ListingPool& pool, WalkOptions options)
    : album_(album), pool_(pool), options_(std::move(options)), chain_(album.page_size()), count_(options_.count) {
  // A page of one asset would hold nothing but its overlap with the page before.
  if (album.page_size() < 2) options_.order = PageOrder::IN_STEP;
  if (options_.order == PageOrder::IN_STEP) return;
  if (!count_) count_ticket_ = pool_.submit_count(album_.count_query(), options_.priority);
  fill(pages_ahead());
}

ListingWalk::~ListingWalk() {
  for (const Pending& pending : pending_) pool_.cancel(*pending.ticket);
  if (count_ticket_) pool_.cancel(*count_ticket_);
}

std::size_t ListingWalk::pages_ahead() const {
  const std::size_t ahead = options_.pages_ahead == 0 ? pool_.in_flight() : options_.pages_ahead;
  // Until the count is known only the first page is sure to be needed.
  return count_ ? ahead : 1;
}

std::optional<PhotoAsset> ListingWalk::next() {
  return options_.order == PageOrder::IN_STEP ? next_in_step() : next_ahead();
}

functional::Seq<PhotoAsset> ListingWalk::photos() {
  return functional::Seq<PhotoAsset>([this] { return next(); });
}

void ListingWalk::poll() {
  if (options_.order == PageOrder::IN_STEP) return;
  take_count_if_ended();
  if (!ended_) fill(pages_ahead());
}

bool ListingWalk::ready() const {
  if (options_.order == PageOrder::IN_STEP || ended_ || position_ < take_.size() || chain_.ended()) return true;
  return !pending_.empty() && pool_.ended(*pending_.front().ticket);
}

std::optional<PhotoAsset> ListingWalk::next_in_step() {
  if (ended_) return std::nullopt;
  if (!in_step_) {
    if (!count_) count_ = album_.length();
    in_step_ = album_.photos();
  }
  std::optional<PhotoAsset> asset = in_step_->next();
  if (first_page_) {
    sync_token_ = album_.walk_sync_token();
    first_page_ = false;
  }
  if (!asset) {
    ended_ = true;
    return std::nullopt;
  }
  seen_.add(distinct_key(*asset));
  ++handed_out_;
  return asset;
}

std::optional<PhotoAsset> ListingWalk::next_ahead() {
  if (count_ticket_) {
    take_count_if_ended();
    if (!count_ticket_) fill(pages_ahead());
  }
  for (;;) {
    while (position_ < take_.size()) {
      // A master without its asset record costs that asset only (logged).
      std::optional<PhotoAsset> asset = page_.take_asset(take_[position_++]);
      if (!asset) continue;
      seen_.add(distinct_key(*asset));
      ++handed_out_;
      return asset;
    }
    if (chain_.ended()) {
      ended_ = true;
      return std::nullopt;
    }
    if (!next_page()) return std::nullopt;
  }
}

bool ListingWalk::next_page() {
  page_ = AlbumPage{};  // the old page goes before the next one is taken
  take_.clear();
  position_ = 0;
  fill(pages_ahead());
  Pending pending = pending_.front();
  if (!pool_.wait(*pending.ticket, cancelled_)) return false;
  pending_.pop_front();
  AlbumPage page = pool_.take_page(*pending.ticket);
  if (first_page_) {
    sync_token_ = page.sync_token();
    first_page_ = false;
  }
  // Two assets can share one master (a photo imported twice): a master's
  // later entries in a page are told apart by their place among its entries,
  // or the chain would take the second for the overlap with the first.
  std::vector<std::string> keys;
  keys.reserve(page.size());
  std::unordered_map<std::string_view, int> entries_of;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const std::string_view name = page.master_name(i);
    const int entry = name.empty() ? 0 : entries_of[name]++;
    keys.push_back(entry == 0 ? std::string(name) : std::string(name) + '\x1f' + std::to_string(entry));
  }
  const std::vector<std::string_view> names(keys.begin(), keys.end());
  PageChain::Decision decision = chain_.add(names);
  if (decision.step == PageChain::Step::LOST) {
    photos_logger().error("The listing of {} changed under the walk and its place in it was lost; assets may be "
                          "missing from this pass",
                          album_.title().empty() ? std::string("the library") : album_.title());
  }
  if (decision.step != PageChain::Step::TAKE) return true;
  page_ = std::move(page);
  take_ = std::move(decision.take);
  // The next pages are asked for now, while this one is being taken, unless
  // the caller will stop within it.
  if (!options_.limit || handed_out_ + static_cast<std::int64_t>(take_.size()) < *options_.limit) {
    fill(pages_ahead());
  }
  return true;
}

// Keeps the queries in flight that are still the pages wanted, in order;
// the others are dropped and the wanted ones asked for.
void ListingWalk::fill(std::size_t wanted) {
  if (chain_.ended()) return;
  take_count_if_ended();
  const std::vector<std::int64_t> ranks = chain_.ranks_ahead(std::max<std::size_t>(wanted, 1), count_, options_.limit);
  std::size_t kept = 0;
  while (kept < pending_.size() && kept < ranks.size() && pending_[kept].rank == ranks[kept]) ++kept;
  for (std::size_t i = kept; i < pending_.size(); ++i) pool_.cancel(*pending_[i].ticket);
  pending_.resize(kept);
  for (std::size_t i = kept; i < ranks.size(); ++i) {
    pending_.push_back({ranks[i], pool_.submit_page(album_.page_query(ranks[i]), options_.priority)});
  }
}

void ListingWalk::take_count_if_ended() {
  if (!count_ticket_ || !pool_.ended(*count_ticket_)) return;
  const ListingPool::TicketPtr ticket = std::move(count_ticket_);
  count_ticket_.reset();
  count_ = pool_.take_count(*ticket);
}

ListingCheck ListingWalk::check() {
  ListingCheck check;
  check.seen = seen_.count();
  if (count_ticket_) {
    pool_.wait(*count_ticket_, {});
    take_count_if_ended();
  }
  check.count_at_start = count_;
  if (!ended_) return check;
  if (chain_.lost()) {
    check.verdict = ListingVerdict::INCOMPLETE;
    return check;
  }
  if (!count_ || check.seen >= *count_) {
    check.verdict = count_ ? ListingVerdict::COMPLETE : ListingVerdict::INCOMPLETE;
    return check;
  }
  if (!count_at_end_) count_at_end_ = album_.length();
  check.count_at_end = count_at_end_;
  check.verdict = *count_at_end_ != *count_ || chain_.moved() ? ListingVerdict::CHANGED : ListingVerdict::INCOMPLETE;
  return check;
}

}  // namespace zelnor
