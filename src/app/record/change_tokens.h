#pragma once

// Where a library's changes were last read up to: the zone's and the
// database's change tokens, kept in the download record once a pass has
// applied every change before them. Only a pass that walked the whole
// library, or read and applied all its changes, without a fault, keeps them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelnor {

class DownloadRecord;

/// One library's tokens, opaque texts kept exactly as the service gave them.
struct ChangeTokens {
  std::string zone;            // the library's zone name
  std::string zone_token;      // changes/zone reads on from here
  std::string database_token;  // changes/database tells from here whether the zone changed
  std::int64_t taken = 0;      // when the pass that reached these tokens started, seconds since the epoch
  std::int64_t walked = 0;     // when the last full walk of the library started
  /// The settings that shaped what the passes up to these tokens left on
  /// disk (folders, names, sizes, deletions); other settings need a walk.
  std::string settings;
};

/// The library's tokens; nothing when none are kept or the record fails.
[[nodiscard]] std::optional<ChangeTokens> read_change_tokens(DownloadRecord& record, std::string_view zone);

/// Replaces the library's tokens in one transaction that is on disk before
/// this returns. False when the record could not keep them: the next pass
/// then reads again from the tokens before, or walks.
bool keep_change_tokens(DownloadRecord& record, const ChangeTokens& tokens);

/// Drops every library's tokens, so that the next pass walks: for what the
/// cloud's changes cannot tell, such as files found damaged or missing on
/// disk. False when the record could not do it.
bool forget_change_tokens(DownloadRecord& record);

}  // namespace zelnor
