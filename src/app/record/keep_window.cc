#include "app/record/keep_window.h"

#include <limits>

#include "app/record/download_record.h"

namespace zelnor {

std::int64_t aged_out_by(std::int64_t now, long long keep_days) {
  constexpr std::int64_t DAY_SECONDS = 86'400;
  constexpr std::int64_t HOUR_SECONDS = 3'600;
  // The age is counted in whole days, rounded down: a window of k days
  // deletes a photo created k days or more before the moment it looks.
  std::int64_t span = 0;
  std::int64_t limit = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(keep_days), DAY_SECONDS, &span) ||
      __builtin_sub_overflow(span, HOUR_SECONDS, &span) || __builtin_sub_overflow(now, span, &limit)) {
    // Only a window of unthinkable length gets here: its sign says which end.
    return keep_days > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return limit;
}

bool KeepWindowRows::keep(std::string_view asset, std::int64_t created) {
  return record_.transact([&](sqlite3* database) {
    RecordStatement(database,
                    "INSERT INTO kept_for_age (zone, asset, created) VALUES (?1, ?2, ?3)"
                    " ON CONFLICT (zone, asset) DO UPDATE SET created = excluded.created"
                    " WHERE created != excluded.created")
        .bind(1, zone_)
        .bind(2, asset)
        .bind(3, created)
        .step();
  });
}

bool KeepWindowRows::forget(const std::vector<std::string>& assets) {
  if (assets.empty()) return true;
  return record_.transact([&](sqlite3* database) {
    RecordStatement remove(database, "DELETE FROM kept_for_age WHERE zone = ?1 AND asset = ?2");
    for (const std::string& asset : assets) remove.reset().bind(1, zone_).bind(2, asset).step();
  });
}

std::vector<std::string> KeepWindowRows::created_by(std::int64_t created_by) {
  std::vector<std::string> assets;
  const bool read = record_.transact([&](sqlite3* database) {
    RecordStatement select(database,
                           "SELECT asset FROM kept_for_age WHERE zone = ?1 AND created <= ?2 ORDER BY created, asset");
    select.bind(1, zone_).bind(2, created_by);
    while (select.step()) assets.push_back(select.text(0));
  });
  if (!read) assets.clear();
  return assets;
}

}  // namespace zelnor
