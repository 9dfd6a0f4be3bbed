#include "app/record/change_tokens.h"

#include "app/record/download_record.h"

namespace zelnor {

std::optional<ChangeTokens> read_change_tokens(DownloadRecord& record, std::string_view zone) {
  try {
    RecordStatement read(record.database(),
                         "SELECT zone_token, database_token, taken, walked, settings FROM change_tokens WHERE zone = ?1");
    read.bind(1, zone);
    if (!read.step()) return std::nullopt;
    return ChangeTokens{std::string(zone), read.text(0), read.text(1), read.integer(2), read.integer(3),
                        read.text(4)};
  } catch (const RecordError&) {
    // Without its tokens the library is walked: slower, never wrong.
    return std::nullopt;
  }
}

bool keep_change_tokens(DownloadRecord& record, const ChangeTokens& tokens) {
  try {
    // The record's commits are durable only up to a power cut; this one must
    // outlive the pass, as the files and rows it vouches for already do.
    RecordStatement(record.database(), "PRAGMA synchronous=FULL").step();
    bool kept = false;
    try {
      RecordStatement write(record.database(),
                            "INSERT OR REPLACE INTO change_tokens"
                            " (zone, zone_token, database_token, taken, walked, settings)"
                            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      write.bind(1, tokens.zone)
          .bind(2, tokens.zone_token)
          .bind(3, tokens.database_token)
          .bind(4, tokens.taken)
          .bind(5, tokens.walked)
          .bind(6, tokens.settings)
          .step();
      kept = true;
    } catch (const RecordError&) {
    }
    RecordStatement(record.database(), "PRAGMA synchronous=NORMAL").step();
    return kept;
  } catch (const RecordError&) {
    return false;
  }
}

bool forget_change_tokens(DownloadRecord& record) {
  try {
    RecordStatement(record.database(), "DELETE FROM change_tokens").step();
    return true;
  } catch (const RecordError&) {
    return false;
  }
}

}  // namespace zelnor
