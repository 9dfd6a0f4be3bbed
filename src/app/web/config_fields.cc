/*
 * Turns a settings record into the rows that the status page shows. fields_of() walks the option
 * table and keeps the rows bound to the record's type, so one template serves both the global and
 * the user record. For each row, label_of() and long_form() supply the wording, and given_value()
 * turns the stored value back into the words of the command line. The user overload then fills in
 * the albums folder that applies by default.
 */
#include "app/web/config_fields.h"

#include <map>

#include "app/albums/album_folders.h"
#include "app/settings/options.h"

namespace zelnor {
namespace {

// Labels that the option's name does not give as a person says it.
const std::map<std::string, std::string, std::less<>>& own_labels() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"use_os_locale", "Dates in the system's language"},
      {"threads_num", "Threads (deprecated)"},
      {"domain", "iCloud domain"},
      {"watch_with_interval", "Seconds between passes"},
      {"password_providers", "Password sources"},
      {"mfa_provider", "Verification code source"},
      {"webui", "Web page"},
      {"directory", "Download folder"},
      {"auth_only", "Sign in only"},
      {"cookie_directory", "Cookie folder"},
      {"sizes", "Sizes"},
      {"albums", "Albums"},
      {"xmp_sidecar", "XMP sidecars"},
      {"set_exif_datetime", "Set EXIF dates"},
      {"smtp_username", "SMTP user name"},
      {"smtp_password", "SMTP password"},
      {"smtp_host", "SMTP host"},
      {"smtp_port", "SMTP port"},
      {"smtp_no_tls", "SMTP without TLS"},
      {"notification_email", "Notification e-mail to"},
      {"notification_email_from", "Notification e-mail from"},
      {"keep_icloud_recent_days", "Days kept in iCloud"},
      {"keep_unicode_in_filenames", "Keep Unicode in file names"},
      {"live_photo_mov_filename_policy", "Live photo video names"},
      {"align_raw", "RAW files as"},
      {"file_match_policy", "File match policy"},
      {"album_folders_directory", "Album folders in"},
      {"album_folders_smart", "Smart album folders"},
      {"username", "Apple ID"},
      {"password", "Password"},
  };
  return labels;
}

// The first form that starts with "--" wins, wherever it stands in the row; without one the first
// form is used, so a row needs at least one form. The result refers into `row` and lives only as
// long as it does.
const std::string& long_form(const OptionRow& row) {
  for (const std::string& form : row.forms) {
    if (form.starts_with("--")) return form;
  }
  return row.forms.front();
}

// "--skip-live-photos" reads "Skip live photos".
std::string label_of(const OptionRow& row) {
  // A label from the table wins; the rest of the function runs only for options that have none.
  if (auto own = own_labels().find(row.dest); own != own_labels().end()) return own->second;
  std::string label = long_form(row).substr(2);
  for (char& c : label) {
    if (c == '-') c = ' ';
  }
  // Option names are lower-case ASCII.
  if (!label.empty() && label.front() >= 'a' && label.front() <= 'z') label.front() = static_cast<char>(label.front() - 'a' + 'A');
  return label;
}

// Splits at a comma followed by a space: "a, b" gives "a" and "b", while "a,b" stays one item.
// Empty text gives one empty item, so the result is never empty.
std::vector<std::string> items_of(const std::string& text) {
  std::vector<std::string> items;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(", ", start);
    items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return items;
    start = end + 2;
  }
}

// A value as the command line gives it: each choice is read as the option
// would read it, so the member it yields is shown by the word that yields it.
template <typename Config>
std::optional<std::string> given_value(const OptionRow& row, const FieldBinding<Config>& binding,
                                       const std::optional<std::string>& shown) {
  // An empty list (no album named) is an option not given.
  if (!shown || (row.repeatable && shown->empty())) return std::nullopt;
  if (row.reader == OptionReader::FLAG) return *shown == "true" ? "yes" : "no";
  if (row.choices.empty()) return shown;
  // Built by trial: every choice is read into a fresh record with the option's own reader, and the
  // text that record then shows becomes the key for the choice. When two choices show the same
  // text, emplace() keeps the one listed first.
  std::map<std::string, std::string, std::less<>> word_of;
  for (const std::string& choice : row.choices) {
    Config probe;
    ParsedArgs args;
    args.values[row.dest] = {ArgValue{choice}};
    binding.read(args, row.dest, probe);
    if (auto text = binding.show(probe)) word_of.emplace(*text, choice);
  }
  std::string given;
  for (const std::string& item : items_of(*shown)) {
    // An item that no choice yields is passed on as it stands, so a value is never lost from the
    // list.
    const auto word = word_of.find(item);
    given += (given.empty() ? "" : ", ") + (word == word_of.end() ? item : word->second);
  }
  return given;
}

template <typename Config>
std::vector<ConfigField> fields_of(const Config& config) {
  std::vector<ConfigField> fields;
  for (const OptionRow& row : option_table()) {
    const auto* binding = std::get_if<FieldBinding<Config>>(&row.field);
    // get_if() gives null for a row bound to another record type, which is how each record picks
    // out its own options from the shared table.
    if (binding == nullptr || row.dest == "help" || row.dest == "version") continue;
    fields.push_back({row.dest, label_of(row), long_form(row), given_value(row, *binding, binding->show(config))});
  }
  return fields;
}

}  // namespace

std::vector<ConfigField> config_fields(const GlobalConfig& config) { return fields_of(config); }

std::vector<ConfigField> config_fields(const UserConfig& config) {
  std::vector<ConfigField> fields = fields_of(config);
  for (ConfigField& field : fields) {
    // The folder the albums go to when the option is absent.
    if (field.name == "album_folders_directory" && !field.value) field.value = albums_directory("", std::nullopt);
  }
  return fields;
}

}  // namespace zelnor
