#pragma once

// Whether a pass walks the whole library or reads what changed since the
// last one, and why: the one line a pass starts with.

#include <cstdint>
#include <optional>
#include <string>

#include "app/record/change_tokens.h"
#include "app/settings/config.h"

namespace zelnor {

enum class PassKind { FULL_WALK, DELTA };

/// "full walk" or "delta", as the record's last pass and the figures name them.
[[nodiscard]] std::string_view pass_kind_text(PassKind kind);

struct PassChoice {
  PassKind kind = PassKind::FULL_WALK;
  /// The line that says which pass runs and why.
  std::string line;
  /// A walk of the whole library whose tokens, taken before it, may be kept
  /// once it ends without a fault. False for walks that see part of the
  /// library (--recent, --album, ...), that change nothing (--dry-run,
  /// --only-print-filenames), or that the settings make every time anyway.
  bool keeps_tokens = false;
};

/// The settings that shape what a pass leaves on disk and in iCloud, as one
/// text: tokens kept under other settings say nothing about these. The
/// host's time zone and the locale are among them, as date folders follow them.
[[nodiscard]] std::string pass_settings(const GlobalConfig& global, const UserConfig& user);

/// The pass the settings and the kept tokens allow at `now` (seconds since
/// the epoch). `has_record`: the pass has a download record to keep tokens in.
[[nodiscard]] PassChoice choose_pass(const GlobalConfig& global, const UserConfig& user,
                                     const std::optional<ChangeTokens>& kept, bool has_record, std::int64_t now);

/// The line of a pass that meant to read changes and walks instead.
[[nodiscard]] std::string walking_instead(const std::string& why);

}  // namespace zelnor
