/*
 * Runs a table of situations through choose_pass and checks its three answers: whether to read
 * changes or walk the library, how the line it reports begins, and whether the pass keeps tokens.
 * Each row starts from one baseline that leads to reading changes: tokens a day old, kept under
 * the same settings, and a download record. The row's setup then alters that baseline before the
 * call. The settings text inside the tokens has to match the current settings, so the moment at
 * which a setup calls kept_for decides what the row tests.
 */
#include "app/pass/pass_choice.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings/creation_limit.h"

namespace zelnor {
namespace {

// A fixed clock handed to choose_pass, so token ages are exact and no result depends on the day
// the test runs.
constexpr std::int64_t NOW = 1'800'000'000;
constexpr std::int64_t DAY = 86'400;

struct Case {
  std::string name;
  // Edits the baseline in place. Changing only user or global leaves kept with the settings text
  // from before, so a setting covered by that text leads to a walk; calling kept_for(user) after
  // the change makes the two match again.
  std::function<void(GlobalConfig&, UserConfig&, std::optional<ChangeTokens>&, bool& has_record)> setup;
  PassKind kind;
  std::string line;  // the start of the line
  // Independent of kind: a walk for want of a token keeps new ones, a walk for --recent does not,
  // and a dry run reads changes yet keeps none.
  bool keeps_tokens;
};

// Tokens kept by a walk a day ago under the user's settings as they are.
std::optional<ChangeTokens> kept_for(const UserConfig& user) {
  // The settings text is built with a default GlobalConfig, so a setup that changes global cannot
  // bring the tokens into line by calling this again.
  return ChangeTokens{"PrimarySync", "zone-token", "database-token", NOW - DAY, NOW - DAY,
                      pass_settings(GlobalConfig{}, user)};
}

TEST(PassChoiceTest, WalksWhenTheTokensOrTheOptionsSaySoAndReadsChangesOtherwise) {
  using G = GlobalConfig;
  using U = UserConfig;
  using T = std::optional<ChangeTokens>;
  const std::vector<Case> cases = {
      {"tokens kept under the same settings", [](G&, U&, T&, bool&) {}, PassKind::DELTA,
       "Looking for changes since ", true},
      {"no token yet", [](G&, U&, T& kept, bool&) { kept.reset(); }, PassKind::FULL_WALK,
       "Walking the whole library: no change token yet", true},
      {"--full-walk", [](G&, U& user, T&, bool&) { user.full_walk = true; }, PassKind::FULL_WALK,
       "Walking the whole library: --full-walk", true},
      {"another size than the walk's", [](G&, U& user, T&, bool&) { user.sizes.push_back(AssetVersionSize::MEDIUM); },
       PassKind::FULL_WALK, "Walking the whole library: the settings changed since the last full walk", true},
      {"another folder than the walk's", [](G&, U& user, T&, bool&) { user.directory = "/elsewhere"; },
       PassKind::FULL_WALK, "Walking the whole library: the settings changed since the last full walk", true},
      {"the last walk a week ago", [](G&, U&, T& kept, bool&) { kept->walked = NOW - 7 * DAY; }, PassKind::FULL_WALK,
       "Walking the whole library: the last full walk was on ", true},
      {"the last walk long ago, but never walk while tokens work",
       [](G&, U& user, T& kept, bool&) {
         // kept_for replaces the whole value, so walked is moved back after it. The other way
         // round, the last walk would be one day old again and the row would say nothing about
         // full_walk_every = 0.
         user.full_walk_every = 0;
         kept = kept_for(user);
         kept->walked = NOW - 400 * DAY;
       },
       PassKind::DELTA, "Looking for changes since ", true},
      {"--recent", [](G&, U& user, T&, bool&) { user.recent = 10; }, PassKind::FULL_WALK,
       "Walking the whole library: --recent", false},
      {"--until-found", [](G&, U& user, T&, bool&) { user.until_found = 5; }, PassKind::FULL_WALK,
       "Walking the whole library: --until-found", false},
      {"--album", [](G&, U& user, T&, bool&) { user.albums = {"Trip"}; }, PassKind::FULL_WALK,
       "Walking the whole library: --album", false},
      {"dates in the host's language", [](G& global, U&, T&, bool&) { global.use_os_locale = true; },
       PassKind::FULL_WALK, "Walking the whole library: the settings changed since the last full walk", true},
      {"--only-print-filenames", [](G& global, U&, T&, bool&) { global.only_print_filenames = true; },
       PassKind::FULL_WALK, "Walking the whole library: --only-print-filenames", false},
      {"--record-existing", [](G&, U& user, T&, bool&) { user.record_existing = true; }, PassKind::FULL_WALK,
       "Walking the whole library: --record-existing", true},
      {"a keep window", [](G&, U& user, T& kept, bool&) {
         // The window is set before the tokens are rebuilt, so both sides carry it and the changes
         // can be read.
         user.keep_icloud_recent_days = 30;
         kept = kept_for(user);
       },
       PassKind::DELTA, "Looking for changes since ", true},
      {"a keep window under tokens of a walk that noted none of the photos it keeps",
       [](G&, U& user, T& kept, bool&) {
         user.keep_icloud_recent_days = 30;
         kept = kept_for(user);
         // Swaps only the keep_days field, up to the next bar, for a bare "|keep_days=30". If the
         // field comes last, end is npos and replace stops at the end of the text; if it is
         // absent, replace throws and the test fails. The bare form must differ from what
         // pass_settings writes for this user, or the row would read changes like the one above.
         const std::size_t at = kept->settings.find("|keep_days=");
         const std::size_t end = kept->settings.find('|', at + 1);
         kept->settings.replace(at, end - at, "|keep_days=30");
       },
       PassKind::FULL_WALK, "Walking the whole library: the settings changed since the last full walk", true},
      {"a window added to tokens kept without one", [](G&, U& user, T& kept, bool&) {
         // Tokens first, window second: the opposite order to the matching row, so the kept text
         // lacks the window.
         kept = kept_for(user);
         user.keep_icloud_recent_days = 30;
       },
       PassKind::FULL_WALK, "Walking the whole library: the settings changed since the last full walk", true},
      {"a creation limit in days", [](G&, U& user, T& kept, bool&) {
         // The tokens match here, yet the pass walks: twenty days back from now is a different
         // moment at each run.
         user.skip_created_after = std::chrono::days(20);
         kept = kept_for(user);
       },
       PassKind::FULL_WALK, "Walking the whole library: --skip-created-after with days", false},
      {"a creation limit at a date", [](G&, U& user, T& kept, bool&) {
         // A fixed date means the same on each run, so matching tokens are enough to read changes.
         user.skip_created_before = *parse_timestamp("2024-01-01T00:00:00Z");
         kept = kept_for(user);
       },
       PassKind::DELTA, "Looking for changes since ", true},
      {"--dry-run reads changes but keeps no token", [](G&, U& user, T&, bool&) { user.dry_run = true; },
       PassKind::DELTA, "Looking for changes since ", false},
      {"--dry-run without a token", [](G&, U& user, T& kept, bool&) {
         user.dry_run = true;
         kept.reset();
       },
       PassKind::FULL_WALK, "Walking the whole library: no change token yet", false},
      {"no download record", [](G&, U&, T&, bool& has_record) { has_record = false; }, PassKind::FULL_WALK,
       "Walking the whole library: no download record", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig global;
    UserConfig user;
    user.directory = "/photos";
    // Must come after the directory is set, since the folder is among the compared settings.
    // Otherwise rows that leave kept alone, such as the first, would walk.
    std::optional<ChangeTokens> kept = kept_for(user);
    bool has_record = true;
    c.setup(global, user, kept, has_record);
    const PassChoice choice = choose_pass(global, user, kept, has_record, NOW);
    EXPECT_EQ(choice.kind, c.kind);
    // Compared by its beginning because some expected texts stop where a varying part follows, as
    // in "the last full walk was on ".
    EXPECT_TRUE(choice.line.starts_with(c.line)) << choice.line;
    EXPECT_EQ(choice.keeps_tokens, c.keeps_tokens);
  }
}

}  // namespace
}  // namespace zelnor
