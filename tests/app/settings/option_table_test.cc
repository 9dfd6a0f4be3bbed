#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli/cli.h"
#include "app/settings/options.h"
#include "app/web/config_fields.h"

namespace zelnor {
namespace {

// The parser, the records, the web page and the help screen all read the one
// table: an option cannot be in one of them and missing from another.
TEST(OptionTableTest, EveryOptionHasOneFieldOfItsSectionsRecordShownByItsName) {
  std::vector<std::string> global_dests;
  std::vector<std::string> user_dests;
  std::set<std::string> seen;
  for (const auto& row : option_table()) {
    EXPECT_TRUE(seen.insert(row.dest).second) << row.dest << " twice";
    bool global = row.section == OptionSection::GLOBAL;
    EXPECT_EQ(std::holds_alternative<FieldBinding<GlobalConfig>>(row.field), global) << row.dest;
    // Help and version are never on while the page shows a run.
    if (row.dest != "help" && row.dest != "version") (global ? global_dests : user_dests).push_back(row.dest);
    std::visit([&row](const auto& binding) {
      EXPECT_TRUE(binding.read) << row.dest;
      EXPECT_TRUE(binding.show) << row.dest;
    }, row.field);
  }
  auto names = [](const std::vector<ConfigField>& fields) {
    std::vector<std::string> out;
    for (const auto& field : fields) out.push_back(field.name);
    return out;
  };
  EXPECT_EQ(names(config_fields(GlobalConfig{})), global_dests);
  EXPECT_EQ(names(config_fields(UserConfig{})), user_dests);
}

// Each option given on the command line changes what the web page shows for
// its field: the reading and the showing bind the same member.
TEST(OptionTableTest, ParsedValuesShowOnTheWebPage) {
  auto parsed = parse({"--log-level", "info", "--watch-with-interval", "60", "--domain", "cn",
                       "-u", "a@b.c", "-d", "/photos", "--size", "thumb", "--recent", "4",
                       "--live-photo-size", "thumb", "--align-raw", "alternative",
                       "--parallel-downloads", "3", "--skip-created-after", "5d", "-p", "pw"});
  auto* line = std::get_if<ParsedCommandLine>(&parsed);
  ASSERT_TRUE(line);
  auto value = [](const std::vector<ConfigField>& fields, std::string_view name) {
    for (const auto& field : fields) {
      if (field.name == name) return field.value;
    }
    return std::optional<std::string>("no such field");
  };
  auto global = config_fields(line->first);
  EXPECT_EQ(value(global, "log_level"), "info");
  EXPECT_EQ(value(global, "watch_with_interval"), "60");
  EXPECT_EQ(value(global, "domain"), "cn");
  ASSERT_EQ(line->second.size(), 1u);
  auto user = config_fields(line->second[0]);
  static const struct {
    std::string_view name;
    std::optional<std::string> value;
  } cases[] = {
      {"username", "a@b.c"},       {"directory", "/photos"},      {"sizes", "thumb"},
      {"recent", "4"},             {"live_photo_size", "thumb"},  {"align_raw", "alternative"},
      {"parallel_downloads", "3"}, {"skip_created_after", "5 days"}, {"password", "********"},
      {"until_found", std::nullopt}, {"smtp_password", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(value(user, name), expected) << name;
}

}  // namespace
}  // namespace zelnor
