/*
 * Reads what changed in a photo library since the tokens kept from an earlier pass, so that a pass
 * need not walk the whole listing. The database's changes are drained first, to learn whether this
 * library's zone is among them; only then are the zone's records read page by page, paired into
 * photos and routed to the listed photos, the recently deleted ones and the album changes.
 * Unchanged photos can be looked up by name and merged into the same result afterwards. Whatever
 * makes the changes doubtful is thrown as ChangesUnusable, while throttling and a service not
 * activated pass through as they are.
 */
#include "app/pass/library_changes.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "client/changes.h"
#include "client/exceptions.h"
#include "client/photos.h"
#include "client/record.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

// A flag counts as unset when the record has no "fields", no such field, or a field without a
// "value"; absence is no error here.
bool asset_flag(const PhotoAsset& photo, std::string_view field) {
  const auto* fields = find_key(photo.asset_record(), "fields");
  const auto* entry = fields != nullptr ? find_key(*fields, field) : nullptr;
  const auto* value = entry != nullptr ? find_key(*entry, "value") : nullptr;
  return value != nullptr && is_set(*value);
}

// A missing or non-string zoneName gives an empty name instead of an exception.
std::string zone_name_of(const PhotoLibrary& library) {
  const auto* name = find_key(library.zone_id(), "zoneName");
  return name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
}

// Every page of the zone's changes since the token; the token after them.
std::vector<ChangedRecord> read_zone(const PhotoLibrary& library, const std::string& token, std::size_t max_records,
                                     std::string& token_after) {
  std::vector<ChangedRecord> records;
  // Holds a token throughout the loop, so it can be dereferenced without a check. Only a page that
  // announces more must bring a new token; the last one may repeat it.
  std::optional<std::string> from = token;
  for (bool more = true; more;) {
    ZoneChanges page = changes_zone(library, from);
    // A page that hands out its own token again would be read for ever.
    if (page.more_coming && page.sync_token == *from) throw ChangesUnusable("the changes do not move on");
    std::move(page.records.begin(), page.records.end(), std::back_inserter(records));
    // Checked after each page, so a long backlog stops early. With a limit of 500, 500 records
    // pass and 501 throw. Raw records are counted: a photo whose asset and original both changed
    // counts twice.
    if (records.size() > max_records) {
      throw ChangesUnusable(fmt::format("more than {} changes since the last pass", max_records));
    }
    from = page.sync_token;
    more = page.more_coming;
  }
  token_after = *from;
  return records;
}

// What one changed record tells album folders; photos are added once paired.
void route_for_albums(const ChangedRecord& record, AlbumChanges& albums) {
  switch (record.type) {
    case ChangedRecordType::ALBUM:
      albums.albums.push_back(record.record_name);
      return;
    case ChangedRecordType::ASSET:
    case ChangedRecordType::MASTER:
      // Only purges are noted from the raw record. A live asset or original says too little alone
      // and reaches the albums through pairing, in route().
      if (record.deleted) albums.purged_assets.push_back(record.record_name);
      return;
    case ChangedRecordType::CONTAINER_RELATION: {
      std::optional<Membership> membership;
      try {
        membership = record.membership();
      } catch (const MissingKeyError& error) {
        // Caught here, before unusable_on_error() can see it: an unreadable membership puts only
        // the album changes in doubt and leaves the photo changes usable.
        albums.doubt = fmt::format("the membership {} names no {}", record.record_name, error.what());
        return;
      }
      if (membership) {
        albums.memberships.push_back({record.record_name, membership->album, membership->asset, membership->member});
      } else {
        // A relation that yields no membership is passed on by its record name alone, since the
        // album and asset it joined are not known here.
        albums.gone.push_back(record.record_name);
      }
      return;
    }
    case ChangedRecordType::OTHER:
      // A record gone may have been an album or a membership: its type is not always said.
      if (record.deleted && record.record_type.empty()) {
        albums.gone.push_back(record.record_name);
      } else if (record.record_type.empty()) {
        albums.doubt = fmt::format("the changed record {} has no type", record.record_name);
      }
      return;
  }
}

LibraryChanges route(const PhotoLibrary& library, const std::vector<ChangedRecord>& records) {
  LibraryChanges changes;
  changes.records = static_cast<long long>(records.size());
  for (const ChangedRecord& record : records) {
    // Names go in for deleted and unrecognised records too, because add_unchanged() uses this set
    // to tell which photos this read has already covered.
    changes.names.insert(record.record_name);
    // A record that is gone may have been an album or a membership: its
    // type is not always said.
    if (record.deleted || record.type != ChangedRecordType::OTHER) changes.albums_touched = true;
    route_for_albums(record, changes.albums);
  }
  PairedAssets paired = pair_assets(library, records);
  if (!paired.unpaired_assets.empty()) {
    throw ChangesUnusable(fmt::format("the changed photo {} has no original to be found",
                                      paired.unpaired_assets.front().record_name));
  }
  if (!paired.lone_masters.empty()) {
    throw ChangesUnusable(fmt::format("the original {} changed without its photo",
                                      paired.lone_masters.front().record_name));
  }
  for (PhotoAsset& photo : paired.assets) {
    // Neither a walk nor Recently Deleted lists an expunged photo the same
    // way everywhere: no guess is made.
    if (asset_flag(photo, "isExpunged")) {
      throw ChangesUnusable(fmt::format("the changed photo {} is expunged", photo.asset_name()));
    }
    // Must come before the moves below, which empty `photo`. The last value is true only for a
    // photo neither deleted nor hidden.
    changes.albums.assets.push_back({photo.asset_name(), photo.master_name(),
                                     !asset_flag(photo, "isDeleted") && !asset_flag(photo, "isHidden")});
    // Deleted is tested before hidden, so a photo with both flags goes to recently_deleted; one
    // that is only hidden goes to neither list.
    if (asset_flag(photo, "isDeleted")) {
      changes.recently_deleted.push_back(std::move(photo));
    } else if (!asset_flag(photo, "isHidden")) {
      changes.listed.push_back(std::move(photo));
    }
  }
  sort_as_listed(changes.listed);
  return changes;
}

// Every answer of changes/database from `token` on, each zone listed handed
// to `listed`; the database's token after them.
template <typename Listed>
std::string drain_database(const PhotoLibrary& library, std::optional<std::string> token, Listed listed) {
  for (bool more = true; more;) {
    const DatabaseChanges database = changes_database(library, token);
    for (const ChangedZone& changed : database.zones) listed(changed);
    // Without a starting token the first answer has nothing to be compared with, so the check
    // begins with the second.
    if (database.more_coming && token && database.sync_token == *token) {
      throw ChangesUnusable("the database's changes do not move on");
    }
    token = database.sync_token;
    more = database.more_coming;
  }
  // The loop body runs at least once and sets the token, so it is present even when the caller
  // passed none.
  return *token;
}

// Runs `read`; what says the changes cannot be used becomes ChangesUnusable.
template <typename Read>
auto unusable_on_error(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const TrelvaneChangeTokenRefusedException& refused) {
    throw ChangesUnusable(fmt::format("the change token was refused ({})", refused.reason()));
  } catch (const TrelvaneServiceNotActivatedException&) {
    throw;
  } catch (const TrelvaneAPIResponseException& error) {
    // Throttling is waited out by the account run, as for a listing.
    if (error.code() && *error.code() == "THROTTLED") throw;
    throw ChangesUnusable(fmt::format("the changes could not be read ({})", error.what()));
  } catch (const MissingKeyError& error) {
    throw ChangesUnusable(fmt::format("a change could not be read (missing {})", error.what()));
  } catch (const InvalidValueError& error) {
    throw ChangesUnusable(fmt::format("a change could not be read ({})", error.what()));
  } catch (const nlohmann::json::exception& error) {
    throw ChangesUnusable(fmt::format("a change could not be read ({})", error.what()));
  }
}

}  // namespace

void sort_as_listed(std::vector<PhotoAsset>& assets) {
  // Newest first. Photos of one date keep the order they came in, which does not tell how a
  // listing would order them; refuse_unordered_twins() deals with the case where that matters.
  std::stable_sort(assets.begin(), assets.end(), [](const PhotoAsset& a, const PhotoAsset& b) {
    return a.asset_date().instant > b.asset_date().instant;
  });
}

void refuse_unordered_twins(const std::vector<PhotoAsset>& listed, const FilenameBuilder& name_of) {
  // Case folded: on a folder that ignores case the two names are one file.
  std::set<std::string> names;
  for (std::size_t at = 0; at < listed.size(); ++at) {
    // Names are compared only within a run of equal dates, so the list must already be sorted by
    // date. IMG_1.JPG and img_1.jpg on one date are refused; on two different dates the set is
    // emptied between them and both pass.
    if (at > 0 && listed[at].asset_date().instant != listed[at - 1].asset_date().instant) names.clear();
    const std::string name = functional::lower(name_of(listed[at]));
    if (!names.insert(name).second) {
      throw ChangesUnusable(fmt::format("two changed photos named {} share one date", name_of(listed[at])));
    }
  }
}

LibraryChanges read_library_changes(const PhotoLibrary& library, const ChangeTokens& kept, std::size_t max_records) {
  return unusable_on_error([&] {
    const std::string zone = zone_name_of(library);
    bool zone_changed = false;
    // The database token is taken before the zone is read. A change arriving between the two is at
    // worst announced again next time; in the opposite order the database token could already
    // cover a change that the zone read had missed.
    const std::string database_token = drain_database(library, kept.database_token, [&](const ChangedZone& changed) {
      if (changed.zone_name != zone) return;
      if (changed.deleted) throw ChangesUnusable("the library's zone was deleted");
      zone_changed = true;
    });
    if (!zone_changed) {
      LibraryChanges none;
      // The zone's token stays as it was, while the database's moves on past changes to other
      // zones.
      none.zone_token = kept.zone_token;
      none.database_token = database_token;
      return none;
    }
    std::string zone_token;
    const std::vector<ChangedRecord> records = read_zone(library, kept.zone_token, max_records, zone_token);
    LibraryChanges changes = route(library, records);
    changes.zone_token = std::move(zone_token);
    changes.database_token = database_token;
    return changes;
  });
}

std::vector<std::string> add_unchanged(const PhotoLibrary& library, LibraryChanges& changes,
                                       const std::vector<std::string>& names, std::size_t max_records) {
  return unusable_on_error([&] {
    std::vector<std::string> asked;
    for (const std::string& name : names) {
      // A name already among the changes is neither looked up nor returned as unlisted: route()
      // has dealt with its record.
      if (!changes.names.contains(name)) asked.push_back(name);
    }
    std::vector<std::string> unlisted;
    if (asked.empty()) return unlisted;
    // The lookups share one limit with the records already read: with a limit of 500 and 450
    // records, 50 names may be asked for and 51 throw.
    if (asked.size() + static_cast<std::size_t>(changes.records) > max_records) {
      throw ChangesUnusable(fmt::format("more than {} changes and photos aged out of the keep window since the last "
                                        "pass",
                                        max_records));
    }
    std::vector<ChangedRecord> assets;
    for (ChangedRecord& record : lookup_records(library, asked)) {
      if (record.deleted || record.type != ChangedRecordType::ASSET) {
        // Includes names whose record is gone or is no asset, so the caller learns which of them
        // no listing would show.
        unlisted.push_back(record.record_name);
      } else {
        assets.push_back(std::move(record));
      }
    }
    PairedAssets paired = pair_assets(library, assets);
    // The listing pairs each photo with its original: one without is never listed.
    for (const ChangedRecord& lone : paired.unpaired_assets) unlisted.push_back(lone.record_name);
    const std::size_t changed = changes.listed.size();
    for (PhotoAsset& photo : paired.assets) {
      if (asset_flag(photo, "isExpunged") || asset_flag(photo, "isDeleted") || asset_flag(photo, "isHidden")) {
        unlisted.push_back(photo.asset_name());
      } else {
        changes.listed.push_back(std::move(photo));
      }
    }
    // The added photos sit at the end, out of date order, so the whole list is sorted again; if
    // none was added, the order from route() still holds.
    if (changes.listed.size() > changed) {
      sort_as_listed(changes.listed);
      // Deleted in iCloud now, they leave the albums that show them.
      changes.albums_touched = true;
    }
    return unlisted;
  });
}

std::string database_token_now(const PhotoLibrary& library) {
  // Starts without a token and ignores the zones listed, as only the token after the last answer
  // is wanted.
  return unusable_on_error([&] { return drain_database(library, std::nullopt, [](const ChangedZone&) {}); });
}

}  // namespace zelnor
