#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/asset.h"
#include "functional/seq.h"

namespace zelnor {

class TrelvaneSession;
class Response;

/// Query parameters of the photos service, in order, as sent in every record
/// query (the session's QueryParams). One list is shared by the service and all
/// its libraries and albums.
using PhotoParams = std::vector<std::pair<std::string, std::string>>;

/// The albumType of a record that holds other albums rather than photos.
inline constexpr int64_t FOLDER_ALBUM_TYPE = 3;

/// One record of a library's album list: an album, or a folder of albums.
struct AlbumRecord {
  std::string record_name;
  std::string name;        // decoded albumNameEnc
  int64_t album_type = 0;  // albumType; FOLDER_ALBUM_TYPE for a folder
  std::string parent_id;   // parentId: the folder holding it, "" when none is named

  [[nodiscard]] bool is_folder() const { return album_type == FOLDER_ALBUM_TYPE; }
};

/// A query of the photos database ready to send: its URL and body text.
struct PageQuery {
  std::string url;
  std::string body;
};

/// The zone `zone_id`, or the primary zone when it is null or empty.
nlohmann::ordered_json zone_or_primary(const nlohmann::ordered_json& zone_id);

/// One album of one library: a listing index, the index whose size is counted,
/// extra filters, and a paging offset. Copies are independent (each has its own
/// offset); a walk keeps its own handle on the album's state, so it stays valid
/// when the album object goes away. Used from one thread.
class PhotoAlbum {
 public:
  /// REQUIRES: `session` outlives the album and its walks.
  PhotoAlbum(std::shared_ptr<const PhotoParams> params, TrelvaneSession& session,
             std::string service_endpoint, std::string name, std::string list_type,
             std::string obj_type, nlohmann::ordered_json query_filter = nullptr,
             int64_t page_size = 100, const nlohmann::ordered_json& zone_id = nullptr);
  PhotoAlbum(const PhotoAlbum& other);
  PhotoAlbum& operator=(const PhotoAlbum& other);
  PhotoAlbum(PhotoAlbum&&) noexcept = default;
  PhotoAlbum& operator=(PhotoAlbum&&) noexcept = default;
  ~PhotoAlbum();

  [[nodiscard]] const std::string& title() const;
  [[nodiscard]] const std::string& name() const { return title(); }
  /// The album's text form, its title.
  [[nodiscard]] const std::string& to_string() const { return title(); }
  [[nodiscard]] const std::string& list_type() const;
  [[nodiscard]] const std::string& obj_type() const;
  /// List of filter maps, or null.
  [[nodiscard]] const nlohmann::ordered_json& query_filter() const;
  [[nodiscard]] int64_t page_size() const;
  [[nodiscard]] const nlohmann::ordered_json& zone_id() const;
  [[nodiscard]] const std::string& service_endpoint() const;
  [[nodiscard]] const PhotoParams& params() const;
  [[nodiscard]] TrelvaneSession& session() const;

  /// Rank at which the next page starts.
  [[nodiscard]] int64_t offset() const;
  /// Adds `value` (possibly negative) to the offset; a running walk sees it.
  void increment_offset(int64_t value);
  /// Called by a running walk just before it asks for each page, so that a
  /// consumer whose deletions settle behind the walk can move the offset
  /// first. An empty function removes it.
  void set_before_page(std::function<void()> hook);

  /// The assets from the current offset on, fetched page by page only as the
  /// consumer advances. The offset grows by one for every asset after the first.
  /// Session errors, MissingKeyError (a master without its asset record) and the
  /// asset's own errors reach the consumer.
  [[nodiscard]] functional::Seq<PhotoAsset> photos();

  /// Number of assets in the album, from one count query.
  [[nodiscard]] int64_t length();

  /// One page query at the current offset; the raw response.
  [[nodiscard]] Response photos_request();

  /// The page query for the page that starts at `rank`, as photos() sends it.
  [[nodiscard]] PageQuery page_query(int64_t rank) const;
  /// The count query that length() sends.
  [[nodiscard]] PageQuery count_query() const;
  /// The syncToken of the first page of the last walk by photos(), if it had one.
  [[nodiscard]] const std::optional<std::string>& walk_sync_token() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The count in a reply to a count query. Throws MissingKeyError for a reply
/// without one, InvalidValueError or std::invalid_argument for one that is no number.
int64_t album_count(const nlohmann::ordered_json& reply);

/// The fixed list of fields that a page query asks for.
const nlohmann::ordered_json& desired_keys();

}  // namespace zelnor
