/*
 * Pins how a folder template turns a creation date into a folder, and how a date limit's text is
 * read as a number of days or a timestamp. In the tables nullopt means that the input must be
 * refused. Formatting and parsing report bad input as an empty optional, while the validating
 * entry points throw functional::ValueError. One test changes the process's time zone and clears
 * it again before it compares anything.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/settings/creation_limit.h"
#include "app/settings/folder_template.h"
#include "functional/errors.h"

namespace zelnor {
namespace {

TEST(FolderTemplateTest, FormatsTheCreationDate) {
  DateTime naive = naive_datetime(2025, 3, 4, 5, 6, 7);
  // The instant is kept in UTC and the offset is added for display: 05:06:07 less two hours, with
  // an offset of 7200 seconds, prints as 05:06:07+02:00.
  DateTime aware{naive.instant - std::chrono::hours(2), 7200, ""};
  DateTime micros{naive.instant + std::chrono::microseconds(42), std::nullopt, ""};
  // The rows hold references, so the three dates must outlive the table. There is one argument to
  // fill in: a second {} would ask for argument 1 and fails, while {0} may be repeated.
  struct Case { const char* folder_template; const DateTime& date; std::optional<std::string> out; } cases[] = {
      {"{:%Y/%m/%d}", naive, "2025/03/04"},
      {"{0:%Y}/{0:%m}", naive, "2025/03"},
      {"{0:%B}", naive, "March"},
      {"photos", naive, "photos"},
      {"{}", naive, "2025-03-04 05:06:07"},
      {"{0}", aware, "2025-03-04 05:06:07+02:00"},
      {"{!s}", naive, "2025-03-04 05:06:07"},
      {"{{}}/{:%Y}", naive, "{}/2025"},
      {"{:%Y-%f}", naive, "2025-000000"},
      {"{:%Y}/{:%m}", naive, std::nullopt},   // a second automatic field has no argument
      {"{1}", naive, std::nullopt},
      {"{0}{}", naive, std::nullopt},         // manual then automatic numbering
      {"{year}", naive, std::nullopt},
      {"{0.year}", naive, std::nullopt},
      {"{!r}", naive, std::nullopt},
      {"{:{}}", naive, std::nullopt},
      {"{", naive, std::nullopt},
      {"}", naive, std::nullopt},
      {"{:%Y", naive, std::nullopt},
      {"", naive, ""},
      {"in {:%Y} of {0!s}", naive, std::nullopt},
      {"in {0:%Y} of {0!s}", naive, "in 2025 of 2025-03-04 05:06:07"},
      {"{:%%f}/{{", naive, "%f/{"},
      {"{:%S.%f}", micros, "07.000042"},
      {"{0:{0:%Y}}", naive, "2025"},          // a field inside a pattern: its text is the pattern
      {"{0:%Y}-{0:{0:%m}}/{0:%d}", naive, "2025-03/04"},
      {"{0:{1}}", naive, std::nullopt},
      // A folder that would lead out of the download folder is refused.
      {"{:%Y/../../../escape}", naive, std::nullopt},
      {"..", naive, std::nullopt},
      {"{:%Y}/..", naive, std::nullopt},
      {"/srv/{:%Y}", naive, std::nullopt},
      {"{:/%Y}", naive, std::nullopt},
      {"{:%Y}/..{:%m}", naive, std::nullopt},  // malformed anyway
      {"{0:%Y}/..{0:%m}", naive, "2025/..03"},  // a name that starts with two dots stays inside
      {"{:%Y}/.../x", naive, "2025/.../x"},
      {"./{:%Y}", naive, "./2025"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_folder_template(c.folder_template, c.date), c.out) << c.folder_template;
    // Read once, filled per asset: the same text for every template.
    const FolderTemplate read_once(c.folder_template);
    EXPECT_EQ(read_once.folder_for(c.date), c.out) << c.folder_template;
    // No expected text is given for the aware date; the two paths only have to agree, which also
    // shows that one FolderTemplate can be filled with a second date.
    EXPECT_EQ(read_once.folder_for(aware), format_folder_template(c.folder_template, aware)) << c.folder_template;
  }
  for (const char* none : {"none", "NONE", "nOnE"}) EXPECT_TRUE(FolderTemplate(none).no_date_folder()) << none;
  // The whole text has to match, so a trailing space or a missing letter makes it an ordinary
  // template.
  for (const char* other : {"", "non", "none ", "{:%Y}"}) EXPECT_FALSE(FolderTemplate(other).no_date_folder()) << other;
}

TEST(FolderTemplateTest, ValidationStoresNoneOrTheValueAsTyped) {
  EXPECT_EQ(validate_folder_structure("NONE"), "none");
  EXPECT_EQ(validate_folder_structure("None"), "none");
  EXPECT_EQ(validate_folder_structure("{0:%Y}/{0:%m}"), "{0:%Y}/{0:%m}");
  EXPECT_EQ(validate_folder_structure("photos"), "photos");
  try {
    validate_folder_structure("{:%Y}/{:%m}");
    // FAIL leaves the test at once, whereas ADD_FAILURE in the loop below lets the remaining
    // templates run.
    FAIL();
  } catch (const functional::ValueError& error) {
    EXPECT_STREQ(error.what(), "Format {:%Y}/{:%m} specified in --folder-structure is incorrect");
  }
  for (const std::string climbing : {"{:%Y/../../../escape}", "/tmp/{:%Y}", "../{:%Y}"}) {
    try {
      validate_folder_structure(climbing);
      ADD_FAILURE() << climbing;
    } catch (const functional::ValueError& error) {
      const std::string what = error.what();
      EXPECT_TRUE(what.starts_with("Format " + climbing + " specified in --folder-structure is incorrect: its "
                                   "folder "))
          << what;
      EXPECT_TRUE(what.ends_with(" would be outside the download folder (a \"..\" or a leading \"/\")")) << what;
    }
  }
}

TEST(FolderTemplateTest, FoldersThatLeaveTheDownloadFolder) {
  // The parts of the path decide, not where it ends up: a/../b would resolve to a folder inside,
  // but its ".." part is enough to refuse it.
  for (const char* leaving : {"/", "/a", "..", "../a", "a/..", "a/../b", "a/b/../../..", "a//../b"}) {
    EXPECT_TRUE(leaves_download_folder(leaving)) << leaving;
  }
  for (const char* inside : {"", "a", "2024/05/01", "...", "..a", "a..", "a/.../b", "./a", "a/./b", "a/"}) {
    EXPECT_FALSE(leaves_download_folder(inside)) << inside;
  }
}

TEST(CreationLimitTest, Intervals) {
  // The digits must be followed directly by the unit, with no sign or space before them. Zero is a
  // valid interval, distinct from nullopt.
  struct Case { const char* text; std::optional<long> days; } cases[] = {
      {"20d", 20}, {"20D", 20}, {"20days", 20}, {"0d", 0}, {"007d", 7},
      {"d", std::nullopt}, {"20", std::nullopt}, {"-2d", std::nullopt}, {" 2d", std::nullopt},
  };
  for (const auto& c : cases) {
    auto interval = parse_timedelta(c.text);
    EXPECT_EQ(interval ? std::optional<long>(interval->count()) : std::nullopt, c.days) << c.text;
  }
}

TEST(CreationLimitTest, IsoTimestamps) {
  // A week date can fall in a neighbouring year: week 1 of 2025 holds 4 January, so its Monday is
  // 30 December 2024. 2026 has a week 53, whose Friday is 1 January 2027; 2025 has only 52 weeks,
  // so W53 is refused.
  struct Case { const char* text; std::optional<std::string> parsed; } cases[] = {
      {"2025-01-02", "2025-01-02 00:00:00"},
      {"20250102", "2025-01-02 00:00:00"},
      {"2025-W01-1", "2024-12-30 00:00:00"},
      {"2026-W53-5", "2027-01-01 00:00:00"},
      {"2025-01-02T10", "2025-01-02 10:00:00"},
      {"2025-01-02 10:30", "2025-01-02 10:30:00"},
      {"2025-01-02T10:30:15", "2025-01-02 10:30:15"},
      {"2025-01-02T10:30:15.5", "2025-01-02 10:30:15.500000"},
      {"2025-01-02T103015", "2025-01-02 10:30:15"},
      {"2025-01-02T1030", "2025-01-02 10:30:00"},
      {"2025-01-02T10:00:00Z", "2025-01-02 10:00:00+00:00"},
      {"2025-01-02T10:00:00+02:00", "2025-01-02 10:00:00+02:00"},
      {"2025-01-02T10:00-0530", "2025-01-02 10:00:00-05:30"},
      {"2025-01", std::nullopt},
      {"2025", std::nullopt},
      {"2025-002", std::nullopt},
      {"2025-W53-1", std::nullopt},
      {"2025-02-30", std::nullopt},
      {"2025-01-02T24:00", std::nullopt},
      {"2025-01-02T10:61", std::nullopt},
      {"2025-01-02X10", std::nullopt},
      {"2025-01-02T10:00+2", std::nullopt},
      {"2025-0102", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_timestamp(c.text);
    // Comparing the text checks the offset too: Z becomes +00:00, and a timestamp without a zone
    // prints no suffix.
    EXPECT_EQ(parsed ? std::optional<std::string>(datetime_text(*parsed)) : std::nullopt, c.parsed)
        << c.text;
  }
}

TEST(CreationLimitTest, NaiveTimestampsTakeTheLocalZone) {
  // In a POSIX zone rule the sign is reversed, so CET-1 is one hour ahead of UTC; summer time runs
  // from the last Sunday in March to the last Sunday in October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  auto winter = std::get<DateTime>(parse_timestamp_or_timedelta_tz_error("2025-01-02"));
  auto summer = std::get<DateTime>(parse_timestamp_or_timedelta_tz_error("2025-07-02T12:00"));
  auto fixed = std::get<DateTime>(parse_timestamp_or_timedelta_tz_error("2025-07-02T12:00Z"));
  // The offsets were settled during parsing, so the texts below still hold once TZ is gone.
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(datetime_text(winter), "2025-01-02 00:00:00+01:00");
  EXPECT_EQ(datetime_text(summer), "2025-07-02 12:00:00+02:00");
  EXPECT_EQ(datetime_text(fixed), "2025-07-02 12:00:00+00:00");
  EXPECT_EQ(std::get<std::chrono::days>(parse_timestamp_or_timedelta_tz_error("3d")),
            std::chrono::days{3});
  // Text that is neither an interval nor a timestamp throws here instead of giving an empty
  // optional.
  EXPECT_THROW(parse_timestamp_or_timedelta_tz_error("3 days"), functional::ValueError);
}

}  // namespace
}  // namespace zelnor
