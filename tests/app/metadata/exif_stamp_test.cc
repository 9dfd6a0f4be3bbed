/*
 * Tests how a file whose length changed through EXIF stamping is still recognised as the cloud
 * photo. record_stamp() stores the cloud length in an extended attribute once the file is found to
 * carry the given date, recorded_cloud_size() reads it back, and is_stamped_copy() decides by it.
 * With no usable attribute, the decision falls to the date inside a file with a JPEG name. The
 * tests need a temporary directory that supports user extended attributes.
 */
#include "app/metadata/exif_stamp.h"

#include <sys/xattr.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/metadata/exif_datetime.h"
#include "client/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

using testing::TINY_JPEG;

namespace fs = std::filesystem;

constexpr long long CLOUD_SIZE = static_cast<long long>(TINY_JPEG.size());
constexpr const char* STAMP = "2023:05:01 14:34:56";

class ExifStampTest : public ::testing::Test {
 protected:
  /// A tiny JPEG named `name`, stamped with `date` by the program's own writer when given.
  fs::path photo(const std::string& name, const std::optional<std::string>& date = std::nullopt) {
    fs::path path = dir_.path() / name;
    {
      // The inner block closes the stream, so all bytes are on disk before set_photo_exif() opens
      // the file.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(TINY_JPEG.data()), TINY_JPEG.size());
    }
    if (date) set_photo_exif(logger_, path, *date);
    return path;
  }

  // Writes the attribute directly, so that tests can plant values record_stamp() would not
  // produce. Flags of 0 create the attribute or replace an existing one.
  void set_attribute(const fs::path& path, const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), CLOUD_SIZE_ATTRIBUTE, value.data(), value.size(), 0), 0)
        << "the test directory needs user extended attributes";
  }

  zelnor::testing::TempDir dir_;
  Logger& logger_ = Logger::get("zelnor").child("exif_stamp_test");
  zelnor::testing::LogCapture log_;
};

TEST_F(ExifStampTest, RecordedCloudSizeDecidesWhetherAStampedFileIsThePhoto) {
  fs::path stamped = photo("IMG_0001.JPG", STAMP);
  // If stamping left the length alone, a plain size comparison would do and the checks below would
  // prove nothing.
  ASSERT_NE(static_cast<long long>(fs::file_size(stamped)), CLOUD_SIZE);  // the stamp changed the length

  ASSERT_TRUE(record_stamp(stamped, CLOUD_SIZE, STAMP));
  EXPECT_EQ(recorded_cloud_size(stamped), CLOUD_SIZE);
  EXPECT_TRUE(is_stamped_copy(stamped, CLOUD_SIZE, STAMP));
  // The mark alone suffices: the date test is not needed, nor the EXIF flag.
  EXPECT_TRUE(is_stamped_copy(stamped, CLOUD_SIZE, std::nullopt));
  // A cloud version of another length is another photo even though the date matches.
  EXPECT_FALSE(is_stamped_copy(stamped, CLOUD_SIZE + 1, STAMP));
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ExifStampTest, NoMarkWithoutTheStampBeingInTheFile) {
  // The dates differ by one second, in either direction, to show that the comparison is exact.
  static const struct {
    const char* name;
    std::optional<std::string> file_date;
    const char* recorded_date;
  } cases[] = {
      {"unstamped.jpg", std::nullopt, STAMP},
      {"other_date.jpg", "2023:05:01 14:34:57", STAMP},
      {"stamped.jpg", STAMP, "2023:05:01 14:34:57"},
  };
  for (const auto& [name, file_date, recorded_date] : cases) {
    SCOPED_TRACE(name);
    fs::path path = photo(name, file_date);
    EXPECT_FALSE(record_stamp(path, CLOUD_SIZE, recorded_date));
    EXPECT_EQ(recorded_cloud_size(path), std::nullopt);
  }
  fs::path text = dir_.path() / "text.jpg";
  std::ofstream(text) << "not an image\n";
  EXPECT_FALSE(record_stamp(text, CLOUD_SIZE, STAMP));
  EXPECT_EQ(recorded_cloud_size(text), std::nullopt);
  // A missing file gives false here, whereas set_photo_exif() throws for one.
  EXPECT_FALSE(record_stamp(dir_.path() / "missing.jpg", CLOUD_SIZE, STAMP));
}

TEST_F(ExifStampTest, WithoutAMarkOnlyTheExactStampOnAJpegNameCounts) {
  // Each false row changes one thing from the matching rows: a second, a trailing blank, no date
  // in the file, stamping off, or a name that does not end in a JPEG extension.
  static const struct {
    const char* name;
    std::optional<std::string> file_date;
    std::optional<std::string> stamp_date;  // absent: EXIF stamping is off
    bool expected;
  } cases[] = {
      {"IMG_1.JPG", STAMP, STAMP, true},
      {"IMG_2.jpeg", STAMP, STAMP, true},
      {"IMG_3.JPG", "2023:05:01 14:34:57", STAMP, false},
      {"IMG_4.JPG", "2023:05:01 14:34:56 ", STAMP, false},
      {"IMG_5.JPG", std::nullopt, STAMP, false},
      {"IMG_6.JPG", STAMP, std::nullopt, false},
      {"IMG_7.HEIC", STAMP, STAMP, false},
      {"IMG_8.jpg.part", STAMP, STAMP, false},
  };
  for (const auto& [name, file_date, stamp_date, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_stamped_copy(photo(name, file_date), CLOUD_SIZE, stamp_date), expected);
  }
  fs::path text = dir_.path() / "text.jpg";
  std::ofstream(text) << "not an image\n";
  EXPECT_FALSE(is_stamped_copy(text, CLOUD_SIZE, STAMP));
  EXPECT_FALSE(is_stamped_copy(dir_.path() / "missing.jpg", CLOUD_SIZE, STAMP));
  // A directory is turned down quietly too, like the text file and the missing one.
  EXPECT_FALSE(is_stamped_copy(dir_.path(), CLOUD_SIZE, STAMP));
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ExifStampTest, AMalformedMarkIsIgnoredInFavourOfTheDateTest) {
  // Covers no digits, a trailing letter, a sign, a leading blank and a number of 20 digits, which
  // exceeds the 64-bit signed maximum of about 9.2e18.
  for (const char* value : {"", "12a", "-159", " 159", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("'") + value + "'");
    fs::path stamped = photo("IMG_0002.JPG", STAMP);
    set_attribute(stamped, value);
    EXPECT_EQ(recorded_cloud_size(stamped), std::nullopt);
    EXPECT_TRUE(is_stamped_copy(stamped, CLOUD_SIZE, STAMP));
    // With the mark ignored and no date to compare, nothing is left to identify the file.
    EXPECT_FALSE(is_stamped_copy(stamped, CLOUD_SIZE, std::nullopt));
  }
}

}  // namespace
}  // namespace zelnor
