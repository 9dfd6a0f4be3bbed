#pragma once

// One page of an album listing as the walks read it: its master records in
// listing order, each paired with its asset record by masterRef, and the
// reply's sync token. Shared by the album's own walk and the walks that keep
// pages in flight.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/album.h"
#include "client/asset.h"
#include "client/http_message.h"
#include "client/listing_page.h"

namespace zelnor {

class TrelvaneSession;
struct RequestOptions;

/// Read from one reply; moved between threads as a whole, then used by one.
class AlbumPage {
 public:
  AlbumPage() = default;
  AlbumPage(AlbumPage&&) = default;
  AlbumPage& operator=(AlbumPage&&) = default;
  // Names are views into the page's own storage.
  AlbumPage(const AlbumPage&) = delete;
  AlbumPage& operator=(const AlbumPage&) = delete;
  /// A page the lean reader read. An asset record that names no master is
  /// logged and left out.
  explicit AlbumPage(std::shared_ptr<const listing::Page> lean);
  /// A reply read as a tree. Throws MissingKeyError("records") when it holds
  /// no list of records.
  explicit AlbumPage(nlohmann::ordered_json reply);

  /// Master records in the page.
  [[nodiscard]] std::size_t size() const { return names_.size(); }
  /// The recordName of master `index`; empty when it has none (or not as text).
  [[nodiscard]] std::string_view master_name(std::size_t index) const { return names_[index]; }
  /// The top-level syncToken of the reply, when it held one as text.
  [[nodiscard]] const std::optional<std::string>& sync_token() const { return sync_token_; }

  /// The asset of master `index`, or nothing (logged at error level) when the
  /// page lacks its asset record. A tree page gives its records away: ask
  /// once per index.
  std::optional<PhotoAsset> take_asset(std::size_t index);

 private:
  std::shared_ptr<const listing::Page> lean_;
  std::vector<const listing::Record*> lean_masters_;
  // By master name, then in page order: the last of a name is the one that counts.
  std::vector<std::pair<std::string_view, const listing::Record*>> lean_assets_;
  std::vector<nlohmann::ordered_json> masters_;
  std::unordered_map<std::string, nlohmann::ordered_json> assets_;
  std::vector<std::string> tree_names_;  // what names_ views for a tree page
  std::vector<std::string_view> names_;
  std::optional<std::string> sync_token_;
};

/// The options of every request of the photos database: a text body as
/// "text/plain", traced on the photos logger.
RequestOptions photos_post_options(std::string body);

/// A reply's final URL and headers.
struct ReplyHead {
  std::string url;
  Headers headers;
};

/// Sends `query` through `session` and reads the reply, by the lean reader
/// when it can vouch for it (`reader`, or the calling thread's own); fills
/// `head` when given. Throws the session's errors and MissingKeyError.
AlbumPage fetch_album_page(TrelvaneSession& session, PageQuery query, ReplyHead* head = nullptr,
                           listing::PageReader* reader = nullptr);

}  // namespace zelnor
