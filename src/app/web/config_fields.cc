#include "app/web/config_fields.h"

#include <type_traits>

#include <fmt/format.h>

namespace zelnor {
namespace {

std::string field_text(bool value) { return value ? "true" : "false"; }
std::string field_text(long long value) { return std::to_string(value); }
std::string field_text(const std::string& value) { return value; }

template <typename E>
requires std::is_enum_v<E> std::string field_text(E member) {
  return std::string(enum_name(member));
}

std::string field_text(const CreationLimit& limit) {
  if (const auto* point = std::get_if<DateTime>(&limit)) return datetime_text(*point);
  long long days = std::get<std::chrono::days>(limit).count();
  return fmt::format("{} day{}", days, days == 1 || days == -1 ? "" : "s");
}

template <typename T>
std::string field_text(const std::vector<T>& values) {
  std::string text;
  for (const auto& value : values) {
    if (!text.empty()) text += ", ";
    text += field_text(value);
  }
  return text;
}

template <typename T>
std::optional<std::string> optional_text(const T& value) {
  return field_text(value);
}

template <typename T>
std::optional<std::string> optional_text(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return field_text(*value);
}

class FieldList {
 public:
  template <typename T>
  void add(std::string_view name, const T& value) {
    fields_.push_back({std::string(name), optional_text(value)});
  }
  void add_hidden(std::string_view name, const std::optional<std::string>& value) {
    fields_.push_back(
        {std::string(name), value ? std::optional<std::string>(HIDDEN_VALUE) : std::nullopt});
  }
  std::vector<ConfigField> take() { return std::move(fields_); }

 private:
  std::vector<ConfigField> fields_;
};

}  // namespace

std::vector<ConfigField> config_fields(const GlobalConfig& c) {
  FieldList f;
  f.add("help", c.help);
  f.add("version", c.version);
  f.add("use_os_locale", c.use_os_locale);
  f.add("only_print_filenames", c.only_print_filenames);
  f.add("log_level", c.log_level);
  f.add("no_progress_bar", c.no_progress_bar);
  f.add("threads_num", c.threads_num);
  f.add("domain", c.domain);
  f.add("watch_with_interval", c.watch_with_interval);
  f.add("password_providers", c.password_providers);
  f.add("mfa_provider", c.mfa_provider);
  return f.take();
}

std::vector<ConfigField> config_fields(const UserConfig& c) {
  FieldList f;
  f.add("directory", c.directory);
  f.add("auth_only", c.auth_only);
  f.add("cookie_directory", c.cookie_directory);
  f.add("sizes", c.sizes);
  f.add("live_photo_size", c.live_photo_size);
  f.add("recent", c.recent);
  f.add("until_found", c.until_found);
  f.add("albums", c.albums);
  f.add("list_albums", c.list_albums);
  f.add("library", c.library);
  f.add("list_libraries", c.list_libraries);
  f.add("skip_videos", c.skip_videos);
  f.add("skip_live_photos", c.skip_live_photos);
  f.add("xmp_sidecar", c.xmp_sidecar);
  f.add("force_size", c.force_size);
  f.add("auto_delete", c.auto_delete);
  f.add("folder_structure", c.folder_structure);
  f.add("set_exif_datetime", c.set_exif_datetime);
  f.add("smtp_username", c.smtp_username);
  f.add_hidden("smtp_password", c.smtp_password);
  f.add("smtp_host", c.smtp_host);
  f.add("smtp_port", c.smtp_port);
  f.add("smtp_no_tls", c.smtp_no_tls);
  f.add("notification_email", c.notification_email);
  f.add("notification_email_from", c.notification_email_from);
  f.add("notification_script", c.notification_script);
  f.add("delete_after_download", c.delete_after_download);
  f.add("keep_icloud_recent_days", c.keep_icloud_recent_days);
  f.add("dry_run", c.dry_run);
  f.add("keep_unicode_in_filenames", c.keep_unicode_in_filenames);
  f.add("live_photo_mov_filename_policy", c.live_photo_mov_filename_policy);
  f.add("align_raw", c.align_raw);
  f.add("file_match_policy", c.file_match_policy);
  f.add("skip_created_before", c.skip_created_before);
  f.add("skip_created_after", c.skip_created_after);
  f.add("skip_photos", c.skip_photos);
  f.add("parallel_downloads", c.parallel_downloads);
  f.add("username", c.username);
  f.add_hidden("password", c.password);
  return f.take();
}

}  // namespace zelnor
