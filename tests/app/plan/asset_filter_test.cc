/*
 * Checks where_builder, which decides whether a photo passes the item type and creation date
 * limits, and offset_to_datetime, which turns a limit into a moment. Photos are built in memory
 * from records, so no service or disk is needed. Where a photo is turned away, the tests also
 * compare the debug message, captured from the shared "zelnor" logger. Expected dates go through
 * the same local conversion as the limits, so the texts hold in whatever time zone the host uses.
 */
#include "app/plan/asset_filter.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/log.h"
#include "client/naming.h"
#include "support/asset_records.h"
#include "support/log_capture.h"

namespace zelnor {
namespace {

using testing::AssetRecords;
using testing::LogCapture;

constexpr std::int64_t kCreatedMillis = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Built once on first use and shared, since each call to where_builder needs a filename builder
// and these tests do not vary it.
const FilenameBuilder& builder() {
  static const FilenameBuilder b = create_filename_builder(FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX,
                                                           build_filename_cleaner(false));
  return b;
}

PhotoAsset asset(const std::string& name, const std::string& uti, std::int64_t millis = kCreatedMillis) {
  return AssetRecords(name, uti).asset_date(millis).build();
}

// Dividing by 1000.0 keeps any milliseconds as a fraction of a second. The result is dereferenced
// unchecked, so millis must be a time that datetime_from_unix_seconds can represent.
DateTime utc(std::int64_t millis) { return *datetime_from_unix_seconds(static_cast<double>(millis) / 1000.0); }

std::string local_text(std::int64_t millis) { return datetime_text(*to_local(utc(millis))); }

// Each skip flag turns away only its own type, and a photo that passes must log nothing. The last
// row has both flags on but no item type, so neither test applies to it.
TEST(AssetFilterTest, FiltersByItemType) {
  static const struct {
    const char* name;
    const char* uti;
    bool skip_videos;
    bool skip_photos;
    bool passes;
    const char* message;
  } cases[] = {
      {"IMG_1.MOV", "com.apple.quicktime-movie", true, false, false,
       "Skipping IMG_1.MOV, only downloading photos. (Item type was: MOVIE)"},
      {"IMG_2.JPG", "public.jpeg", false, true, false,
       "Skipping IMG_2.JPG, only downloading videos. (Item type was: IMAGE)"},
      {"IMG_3.JPG", "public.jpeg", true, false, true, nullptr},
      {"IMG_4.MOV", "com.apple.quicktime-movie", false, true, true, nullptr},
      {"IMG_5.JPG", "", true, true, true, nullptr},  // no item type passes both tests
  };
  for (const auto& c : cases) {
    // A new capture for each row, so one row's message cannot be counted in the next. The level
    // has to be DEBUG, the severity at which the skip messages are read back.
    LogCapture capture;
    Logger& logger = Logger::get("zelnor");
    logger.set_level(LogSeverity::DEBUG);
    EXPECT_EQ(where_builder(logger, c.skip_videos, std::nullopt, std::nullopt, c.skip_photos, builder(),
                            asset(c.name, c.uti)),
              c.passes)
        << c.name;
    std::vector<std::string> expected;
    if (c.message != nullptr) expected.emplace_back(c.message);
    EXPECT_EQ(capture.messages(LogSeverity::DEBUG), expected) << c.name;
  }
}

// A photo created exactly at the limit passes both ways. One second earlier, at 22:13:19Z, it
// fails only the lower limit; one second later, at 22:13:21Z, only the upper one.
TEST(AssetFilterTest, FiltersByCreationLimitsWithTheLimitItselfIncluded) {
  const DateTime limit = *to_local(utc(kCreatedMillis));
  static const struct {
    std::int64_t created_offset_ms;
    bool before_passes;
    bool after_passes;
  } cases[] = {{0, true, true}, {-1000, false, true}, {1000, true, false}};
  for (const auto& c : cases) {
    const std::int64_t created = kCreatedMillis + c.created_offset_ms;
    const PhotoAsset photo = asset("IMG_1.JPG", "public.jpeg", created);
    // One capture spans both calls below, so the list also proves that the call that passes stays
    // silent.
    LogCapture capture;
    Logger& logger = Logger::get("zelnor");
    logger.set_level(LogSeverity::DEBUG);
    EXPECT_EQ(where_builder(logger, false, CreationLimit(limit), std::nullopt, false, builder(), photo),
              c.before_passes)
        << c.created_offset_ms;
    EXPECT_EQ(where_builder(logger, false, std::nullopt, CreationLimit(limit), false, builder(), photo),
              c.after_passes)
        << c.created_offset_ms;
    std::vector<std::string> expected;
    if (!c.before_passes) {
      expected.push_back("Skipping IMG_1.JPG, as it was created " + local_text(created) + ", before " +
                         datetime_text(limit) + ".");
    }
    if (!c.after_passes) {
      expected.push_back("Skipping IMG_1.JPG, as it was created " + local_text(created) + ", after " +
                         datetime_text(limit) + ".");
    }
    EXPECT_EQ(capture.messages(LogSeverity::DEBUG), expected);
  }
}

// Photos 21 and 19 days old stand a full day either side of a 20-day limit. The clock is read
// again inside where_builder, and that margin keeps the small delay from changing the answer.
TEST(AssetFilterTest, IntervalLimitsCountBackFromNow) {
  using std::chrono::days;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t day_ms = 86'400'000;
  Logger& logger = Logger::get("zelnor");
  const PhotoAsset old_photo = asset("OLD.JPG", "public.jpeg", now_ms - 21 * day_ms);
  const PhotoAsset new_photo = asset("NEW.JPG", "public.jpeg", now_ms - 19 * day_ms);
  const CreationLimit twenty_days = days(20);
  EXPECT_FALSE(where_builder(logger, false, twenty_days, std::nullopt, false, builder(), old_photo));
  EXPECT_TRUE(where_builder(logger, false, twenty_days, std::nullopt, false, builder(), new_photo));
  EXPECT_TRUE(where_builder(logger, false, std::nullopt, twenty_days, false, builder(), old_photo));
  EXPECT_FALSE(where_builder(logger, false, std::nullopt, twenty_days, false, builder(), new_photo));

  const DateTime limit = offset_to_datetime(twenty_days);
  ASSERT_TRUE(limit.is_aware());
  // The limit was computed from an earlier reading of the clock than this one, so the distance is
  // at least 20 days. The extra minute allows for a slow machine.
  const auto distance = local_now().instant - limit.instant;
  EXPECT_GE(distance, days(20));
  EXPECT_LT(distance, days(20) + std::chrono::minutes(1));
}

// A limit given as a moment comes back as it is, with no counting back from now.
TEST(AssetFilterTest, PointLimitIsUsedUnchanged) {
  const DateTime point = *to_local(utc(kCreatedMillis));
  EXPECT_EQ(offset_to_datetime(CreationLimit(point)), point);
}

}  // namespace
}  // namespace zelnor
