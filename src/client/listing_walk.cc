#include "client/listing_walk.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <functional>
#include <utility>

#include "client/log.h"

#include <fcntl.h>
#include <unistd.h>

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

// A sorted run of distinct ids in a temporary file of its own, which has no
// name: it goes when it is closed, also when the process dies.
struct DistinctIds::Run {
  std::FILE* file = nullptr;
  std::int64_t ids = 0;

  ~Run() {
    if (file != nullptr) std::fclose(file);
  }

  // Nothing when no temporary file can be made.
  static std::unique_ptr<Run> make() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return nullptr;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string name = (folder / "zelnor-ids-XXXXXX").string();
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return nullptr;
      ::unlink(name.c_str());
    }
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
      ::close(fd);
      return nullptr;
    }
    auto run = std::make_unique<Run>();
    run->file = file;
    return run;
  }

  bool write(std::string_view id) {
    const auto size = static_cast<std::uint32_t>(id.size());
    ++ids;
    return std::fwrite(&size, sizeof size, 1, file) == 1 && std::fwrite(id.data(), 1, id.size(), file) == id.size();
  }

  // Ready for read(), from the start; false when the writes did not all reach the file.
  bool finish() { return std::fflush(file) == 0 && std::ferror(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0; }

  bool read(std::string& id) {
    std::uint32_t size = 0;
    if (std::fread(&size, sizeof size, 1, file) != 1) return false;
    id.resize(size);
    return std::fread(id.data(), 1, size, file) == size;
  }
};

DistinctIds::DistinctIds(std::size_t buffered, std::size_t fan_in)
    : buffered_(std::max<std::size_t>(buffered, 1)), fan_in_(std::max<std::size_t>(fan_in, 2)) {}

DistinctIds::~DistinctIds() = default;

void DistinctIds::add(std::string_view id) {
  buffer_.emplace_back(id);
  if (buffer_.size() >= buffered_) spill();
}

void DistinctIds::settle_buffer() const {
  std::sort(buffer_.begin(), buffer_.end());
  buffer_.erase(std::unique(buffer_.begin(), buffer_.end()), buffer_.end());
}

// Sorted and distinct, the buffer goes to disk as a run of the first level.
void DistinctIds::spill() const {
  settle_buffer();
  if (!on_disk_) {
    buffered_ = std::max(buffered_, buffer_.size() * 2);
    return;
  }
  if (buffer_.empty()) return;
  std::unique_ptr<Run> run = Run::make();
  bool written = run != nullptr;
  for (std::size_t i = 0; written && i < buffer_.size(); ++i) written = run->write(buffer_[i]);
  if (!written || !run->finish()) {
    to_memory();
    return;
  }
  buffer_.clear();
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(std::move(run));
  for (std::size_t level = 0; level < levels_.size() && levels_[level].size() >= fan_in_; ++level) {
    std::unique_ptr<Run> merged_run = merged(levels_[level], nullptr);
    if (!merged_run) {
      to_memory();
      return;
    }
    levels_[level].clear();
    if (level + 1 == levels_.size()) levels_.emplace_back();
    levels_[level + 1].push_back(std::move(merged_run));
  }
}

// Without a temporary file that works, every id comes back into memory:
// exact still, at 8 bytes and the id's own a piece. An id lost by a failed
// read can only make the count low, and a walk be judged incomplete.
void DistinctIds::to_memory() const {
  on_disk_ = false;
  std::string id;
  for (auto& level : levels_) {
    for (auto& run : level) {
      if (!run->finish()) continue;
      while (run->read(id)) buffer_.push_back(id);
    }
  }
  levels_.clear();
  settle_buffer();
  buffered_ = std::max(buffered_, buffer_.size() * 2);
}

// The union of `runs` as one run, counted into `distinct` when asked;
// nothing when it could not be written, and then `runs` are left as they
// were, each ready to be read from its start.
std::unique_ptr<DistinctIds::Run> DistinctIds::merged(std::vector<std::unique_ptr<Run>>& runs,
                                                      std::int64_t* distinct) const {
  struct Head {
    std::string id;
    std::size_t run;
  };
  const auto later = [](const Head& a, const Head& b) { return a.id > b.id; };
  std::vector<Head> heads;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Head head{{}, i};
    if (runs[i]->read(head.id)) heads.push_back(std::move(head));
  }
  std::make_heap(heads.begin(), heads.end(), later);
  std::unique_ptr<Run> out = Run::make();
  bool written = out != nullptr;
  std::string last;
  std::int64_t count = 0;
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    Head& head = heads.back();
    if (count == 0 || head.id != last) {
      ++count;
      last = head.id;
      if (written) written = out->write(last);
    }
    if (runs[head.run]->read(head.id)) {
      std::push_heap(heads.begin(), heads.end(), later);
    } else {
      heads.pop_back();
    }
  }
  if (distinct != nullptr) *distinct = count;
  if (written && out->finish()) return out;
  for (auto& run : runs) run->finish();
  return nullptr;
}

std::int64_t DistinctIds::count() const {
  if (!on_disk_ || levels_.empty()) {
    settle_buffer();
    return static_cast<std::int64_t>(buffer_.size());
  }
  spill();
  if (!on_disk_) return static_cast<std::int64_t>(buffer_.size());
  std::vector<std::unique_ptr<Run>> runs;
  for (auto& level : levels_) {
    for (auto& run : level) runs.push_back(std::move(run));
  }
  levels_.clear();
  levels_.emplace_back();
  std::int64_t distinct = 0;
  std::unique_ptr<Run> all = merged(runs, &distinct);
  if (!all) {
    levels_[0] = std::move(runs);
    to_memory();
    return static_cast<std::int64_t>(buffer_.size());
  }
  // One run from now on: a later count reads it again, it is not merged twice.
  levels_.resize(2);
  levels_[1].push_back(std::move(all));
  return distinct;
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
