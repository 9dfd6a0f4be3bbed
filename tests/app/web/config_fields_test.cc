/*
 * Pins down how a GlobalConfig or UserConfig becomes a list of named fields with a label, an
 * option and a value as text. The order and the names are compared as whole lists, so a field that
 * is added, dropped or moved fails here until the expected list follows. Values are looked up by
 * name through a helper that tells a field without a value from a field that does not exist. The
 * last test covers secrets, which show up as a fixed mask or not at all.
 */
#include "app/web/config_fields.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

// Keeps order and repeats, so comparing the result also catches a field that moved or appears
// twice.
std::vector<std::string> names(const std::vector<ConfigField>& fields) {
  std::vector<std::string> out;
  for (const auto& field : fields) out.push_back(field.name);
  return out;
}

// Returns a copy of the first match, so a temporary list may be passed in. An unset value and an
// unknown name both give nullopt; the recorded failure is what tells them apart. ADD_FAILURE is
// used because the ASSERT macros cannot stand in a function that returns a value.
std::optional<std::string> value_of(const std::vector<ConfigField>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.name == name) return field.value;
  }
  ADD_FAILURE() << "no field " << name;
  return std::nullopt;
}

// Sets three members and leaves the others alone, so the values checked are a mix of given ones
// and defaults.
TEST(ConfigFieldsTest, GlobalFieldsInDeclarationOrderWithMemberNames) {
  GlobalConfig config;
  config.watch_with_interval = 3600;
  config.password_providers = {PasswordProvider::WEBUI, PasswordProvider::CONSOLE};
  config.mfa_provider = MFAProvider::WEBUI;
  auto fields = config_fields(config);
  EXPECT_EQ(names(fields), (std::vector<std::string>{
                               "use_os_locale", "only_print_filenames",
                               "log_level", "no_progress_bar", "threads_num", "domain",
                               "watch_with_interval", "password_providers", "mfa_provider",
                               "webui"}));
  // As given on the command line or defaulted, not the program's own names.
  EXPECT_EQ(value_of(fields, "use_os_locale"), "no");
  // Nothing above sets the log level, the thread count or the domain, so these are the texts of
  // their defaults.
  EXPECT_EQ(value_of(fields, "log_level"), "debug");
  EXPECT_EQ(value_of(fields, "threads_num"), "1");
  EXPECT_EQ(value_of(fields, "watch_with_interval"), "3600");
  // Several values are joined with a comma and a space, in the order the vector holds them.
  EXPECT_EQ(value_of(fields, "password_providers"), "webui, console");
  EXPECT_EQ(value_of(fields, "mfa_provider"), "webui");
  EXPECT_EQ(value_of(fields, "domain"), "com");
}

TEST(ConfigFieldsTest, LabelsAPersonReadsAndTheOptionThatSetsEach) {
  const struct {
    std::string_view name;
    std::string_view label;
    std::string_view option;
  } cases[] = {
      {"mfa_provider", "Verification code source", "--mfa-provider"},
      {"password_providers", "Password sources", "--password-provider"},
      {"skip_live_photos", "Skip live photos", "--skip-live-photos"},
      {"only_print_filenames", "Only print filenames", "--only-print-filenames"},
  };
  // Both lists are kept in locals because the loops below go through pointers to them.
  const auto global = config_fields(GlobalConfig{});
  const auto user = config_fields(UserConfig{});
  for (const auto& c : cases) {
    // Without this flag a renamed field would pass unnoticed: the inner loop would skip each entry
    // and compare nothing.
    bool found = false;
    for (const auto* fields : {&global, &user}) {
      for (const ConfigField& field : *fields) {
        if (field.name != c.name) continue;
        found = true;
        EXPECT_EQ(field.label, c.label);
        EXPECT_EQ(field.option, c.option);
      }
    }
    EXPECT_TRUE(found) << c.name;
  }
  // The table above covers four fields; this sweep holds the rest to the general rules. An
  // underscore in a label would mean that a member name was shown in place of words.
  for (const auto* fields : {&global, &user}) {
    for (const ConfigField& field : *fields) {
      EXPECT_FALSE(field.label.empty()) << field.name;
      EXPECT_EQ(field.label.find('_'), std::string::npos) << field.name;
      EXPECT_TRUE(field.option.starts_with("--")) << field.name;
    }
  }
}

TEST(ConfigFieldsTest, UserFieldsInDeclarationOrder) {
  auto fields = config_fields(UserConfig{});
  auto got = names(fields);
  // The whole list is spelled out, so a new member of the user's configuration needs its line
  // here, at the place where it is listed.
  std::vector<std::string> expected{"directory",
                                    "auth_only",
                                    "cookie_directory",
                                    "sizes",
                                    "live_photo_size",
                                    "recent",
                                    "until_found",
                                    "albums",
                                    "list_albums",
                                    "library",
                                    "list_libraries",
                                    "skip_videos",
                                    "skip_live_photos",
                                    "xmp_sidecar",
                                    "force_size",
                                    "auto_delete",
                                    "folder_structure",
                                    "set_exif_datetime",
                                    "smtp_username",
                                    "smtp_password",
                                    "smtp_host",
                                    "smtp_port",
                                    "smtp_no_tls",
                                    "notification_email",
                                    "notification_email_from",
                                    "notification_script",
                                    "delete_after_download",
                                    "keep_icloud_recent_days",
                                    "dry_run",
                                    "keep_unicode_in_filenames",
                                    "live_photo_mov_filename_policy",
                                    "align_raw",
                                    "file_match_policy",
                                    "skip_created_before",
                                    "skip_created_after",
                                    "skip_photos",
                                    "parallel_downloads",
                                    "parallel_listing",
                                    "record_existing",
                                    "album_folders",
                                    "album_folders_directory",
                                    "album_links",
                                    "album_folders_smart",
                                    "allow_missing",
                                    "full_walk",
                                    "full_walk_every",
                                    "status_report",
                                    "verify",
                                    "verify_rate",
                                    "repair",
                                    "username",
                                    "password"};
  EXPECT_EQ(got, expected);
}

// Covers each kind of value once or more: text, number, flag, list, choice, duration and date.
// Members that are not set here show their defaults.
TEST(ConfigFieldsTest, UserValuesAsText) {
  UserConfig config;
  config.username = "alice@example.com";
  config.sizes = {AssetVersionSize::THUMB, AssetVersionSize::ORIGINAL};
  config.live_photo_size = LivePhotoVersionSize::THUMB;
  config.albums = {"Trip", "Family"};
  config.align_raw = RawTreatmentPolicy::AS_ORIGINAL;
  // The same member type holds either an age or a point in time. The age prints as "20 days", the
  // date below as "2024-02-03 04:05:06" with its parts padded to two digits.
  config.skip_created_before = CreationLimit{std::chrono::days(20)};
  config.skip_created_after = CreationLimit{naive_datetime(2024, 2, 3, 4, 5, 6)};
  // Zero is a value that was given, so it must print as "0"; the untouched until_found has no
  // value at all.
  config.recent = 0;
  auto fields = config_fields(config);
  // A nullopt here means that the field is listed but not set, which is not the same as an empty
  // text.
  static const struct {
    std::string_view name;
    std::optional<std::string> value;
  } cases[] = {
      {"directory", std::nullopt},
      {"recent", "0"},
      {"until_found", std::nullopt},
      {"sizes", "thumb, original"},
      {"live_photo_size", "thumb"},
      {"albums", "Trip, Family"},
      {"align_raw", "original"},
      {"file_match_policy", "name-size-dedup-with-suffix"},
      {"live_photo_mov_filename_policy", "suffix"},
      {"album_links", "hard"},
      {"album_folders_directory", "Albums"},  // the default, not "not set"
      {"auto_delete", "no"},
      {"skip_created_before", "20 days"},
      {"skip_created_after", "2024-02-03 04:05:06"},
      {"smtp_port", "587"},
      {"parallel_downloads", "1"},
      {"folder_structure", "{:%Y/%m/%d}"},
      {"username", "alice@example.com"},
  };
  // Both sides are optionals, so a field with an empty text would not pass for one without a
  // value.
  for (const auto& [name, value] : cases) EXPECT_EQ(value_of(fields, name), value) << name;
}

TEST(ConfigFieldsTest, PasswordsAreHiddenWhenSetAndAbsentOtherwise) {
  UserConfig config;
  // An unset password has no value rather than a mask, so a reader can tell whether one was given.
  EXPECT_EQ(value_of(config_fields(config), "password"), std::nullopt);
  EXPECT_EQ(value_of(config_fields(config), "smtp_password"), std::nullopt);
  // The two secrets have 7 and 11 characters while both masks have 8, so the mask does not give
  // away the length.
  config.password = "hunter2";
  config.smtp_password = "mail-secret";
  auto fields = config_fields(config);
  EXPECT_EQ(value_of(fields, "password"), "********");
  EXPECT_EQ(value_of(fields, "smtp_password"), "********");
  // Goes through all fields, not just the two password ones, so a secret that turned up under
  // another name would fail as well.
  for (const auto& field : fields) {
    EXPECT_NE(field.value, "hunter2");
    EXPECT_NE(field.value, "mail-secret");
  }
}

}  // namespace
}  // namespace zelnor
