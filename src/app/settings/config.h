#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/settings/log_level.h"
#include "app/settings/mfa_provider.h"
#include "app/settings/password_provider.h"
#include "client/datetime.h"
#include "client/file_match.h"
#include "client/live_photo_mov_filename_policy.h"
#include "client/raw_policy.h"
#include "client/version_size.h"

namespace zelnor {

/// A creation limit: a point in time with a zone, or an interval of days back from now.
using CreationLimit = std::variant<DateTime, std::chrono::days>;

/// The most downloads one account runs at once.
inline constexpr long long kMaxParallelDownloads = 32;
/// The most listing pages one walk keeps in flight.
inline constexpr long long kMaxParallelListing = 16;

/// Settings of the whole run. Built once by the command line, read-only afterwards.
struct GlobalConfig {
  bool help = false;
  bool version = false;
  bool use_os_locale = false;
  bool only_print_filenames = false;
  LogLevel log_level = LogLevel::DEBUG;
  bool no_progress_bar = false;
  long long threads_num = 1;
  std::string domain = "com";
  std::optional<long long> watch_with_interval;
  std::vector<PasswordProvider> password_providers{PasswordProvider::PARAMETER,
                                                   PasswordProvider::KEYRING,
                                                   PasswordProvider::CONSOLE};
  MFAProvider mfa_provider = MFAProvider::CONSOLE;
  /// Serve the web page even when no password or code comes from it.
  bool webui = false;
};

/// Download settings of one account that COMMON options set.
struct DefaultConfig {
  std::optional<std::string> directory;
  bool auth_only = false;
  std::string cookie_directory = "~/.trelvane";
  std::vector<AssetVersionSize> sizes{AssetVersionSize::ORIGINAL};
  LivePhotoVersionSize live_photo_size = LivePhotoVersionSize::ORIGINAL;
  std::optional<long long> recent;
  std::optional<long long> until_found;
  std::vector<std::string> albums;
  bool list_albums = false;
  std::string library = "PrimarySync";
  bool list_libraries = false;
  bool skip_videos = false;
  bool skip_live_photos = false;
  bool xmp_sidecar = false;
  bool force_size = false;
  bool auto_delete = false;
  std::string folder_structure = "{:%Y/%m/%d}";
  bool set_exif_datetime = false;
  std::optional<std::string> smtp_username;
  std::optional<std::string> smtp_password;
  std::string smtp_host = "smtp.gmail.com";
  long long smtp_port = 587;
  bool smtp_no_tls = false;
  std::optional<std::string> notification_email;
  std::optional<std::string> notification_email_from;
  std::optional<std::string> notification_script;
  bool delete_after_download = false;
  std::optional<long long> keep_icloud_recent_days;
  bool dry_run = false;
  bool keep_unicode_in_filenames = false;
  LivePhotoMovFilenamePolicy live_photo_mov_filename_policy = LivePhotoMovFilenamePolicy::SUFFIX;
  RawTreatmentPolicy align_raw = RawTreatmentPolicy::AS_IS;
  FileMatchPolicy file_match_policy = FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX;
  std::optional<CreationLimit> skip_created_before;
  std::optional<CreationLimit> skip_created_after;
  bool skip_photos = false;
  long long parallel_downloads = 1;
  long long parallel_listing = 4;
  bool record_existing = false;
  bool album_folders = false;
  std::optional<std::string> album_folders_directory;
  std::string album_links = "hard";
  std::vector<std::string> album_folders_smart;
  bool allow_missing = false;
  bool full_walk = false;
  long long full_walk_every = 7;
  bool status_report = false;
  bool verify = false;
  std::optional<long long> verify_rate;
  bool repair = false;
};

/// One account's settings: the COMMON fields, then the USER fields.
struct UserConfig : DefaultConfig {
  std::string username;
  std::optional<std::string> password;
};

}  // namespace zelnor
