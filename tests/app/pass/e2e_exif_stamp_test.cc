// A JPEG that the program stamped with an EXIF date is longer than its cloud
// version; later runs must still take it for that photo.

#include <sys/xattr.h>

#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/metadata/exif_datetime.h"
#include "app/metadata/exif_stamp.h"
#include "app/pass/e2e_support.h"
#include "client/log.h"
#include "support/test_files.h"

namespace zelnor::testing {
namespace {

json generated_jpeg(const std::string& id, const std::string& filename, std::int64_t date_ms, int size) {
  return {{"id", id}, {"filename", filename}, {"date", date_ms}, {"versions", {{"original", {{"size", size}}}}}};
}

std::set<std::string> names_of(const std::map<std::string, std::string>& tree) {
  std::set<std::string> names;
  for (const auto& [name, contents] : tree) names.insert(name);
  return names;
}

class StampedRerunTest : public EndToEndTest {
 protected:
  /// Runs with EXIF stamping on; nothing must be fetched and the tree must stay as it is.
  void expect_nothing_downloaded(const std::vector<std::string>& extra = {}) {
    const auto before = tree();
    standin_->clear_requests();
    // A walk, which looks at every file (a pass reading changes would not).
    std::vector<std::string> options = {"--set-exif-datetime", "--full-walk"};
    options.insert(options.end(), extra.begin(), extra.end());
    last_ = zelnor(options);
    ASSERT_EQ(last_.status, 0) << last_.out << last_.err;
    EXPECT_EQ(content_requests(), 0u) << last_.out;
    EXPECT_EQ(tree(), before);
  }

  ZelnorResult last_;
};

TEST_F(StampedRerunTest, StampedPhotosAreRecognisedOnLaterRunsAndSameNamedPhotosStillDeduplicated) {
  // Two different photos of one name and one moment, so only the recorded
  // cloud length can tell the stamped copies apart.
  start(json::array({generated_jpeg("PHOTOA", "IMG_0009.JPG", BASE_MS, 4096),
                     generated_jpeg("PHOTOB", "IMG_0009.JPG", BASE_MS, 6000)}));
  const ZelnorResult first = zelnor({"--set-exif-datetime"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(content_requests(), 2u);
  EXPECT_EQ(count_lines_with(first.out, "DEBUG    Setting EXIF timestamp for "), 2) << first.out;
  const auto names = names_of(tree());
  ASSERT_EQ(names.size(), 2u) << first.out;
  const fs::path plain = download_dir() / at(BASE_MS, "IMG_0009.JPG");
  const long long plain_size = names.contains(at(BASE_MS, "IMG_0009-6000.JPG")) ? 4096 : 6000;
  const long long other_size = 10096 - plain_size;
  const fs::path other = download_dir() / at(BASE_MS, "IMG_0009-" + std::to_string(other_size) + ".JPG");
  ASSERT_TRUE(fs::exists(plain) && fs::exists(other)) << first.out;
  EXPECT_NE(static_cast<long long>(fs::file_size(plain)), plain_size);  // the stamp lengthened it
  EXPECT_EQ(recorded_cloud_size(plain), plain_size);
  EXPECT_EQ(recorded_cloud_size(other), other_size);

  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(run);
    expect_nothing_downloaded();
    EXPECT_EQ(count_lines_with(last_.out, "DEBUG    " + plain.string() + " already exists"), 1) << last_.out;
    EXPECT_EQ(count_lines_with(last_.out, "DEBUG    " + other.string() + " already exists"), 1) << last_.out;
    EXPECT_EQ(count_lines_with(last_.out, "IMG_0009-" + std::to_string(plain_size)), 0) << last_.out;
  }

  // The stamped copy counts as found, and print-only mode has nothing to name.
  expect_nothing_downloaded({"--until-found", "1"});
  EXPECT_EQ(count_lines_with(last_.out, "INFO     Found 1 consecutive previously downloaded photos. Exiting"), 1)
      << last_.out;
  const ZelnorResult printed = zelnor({"--set-exif-datetime", "--only-print-filenames"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, "");
}

TEST_F(StampedRerunTest, TreesWithoutTheMarkAreRecognisedByTheStampedDate) {
  start(json::array({generated_jpeg("PHOTOA", "IMG_0010.JPG", BASE_MS, 4096)}));
  ASSERT_EQ(zelnor({"--set-exif-datetime"}).status, 0);
  const fs::path photo = download_dir() / at(BASE_MS, "IMG_0010.JPG");
  // As a tree written before the mark existed, or on a file system without user attributes.
  ASSERT_EQ(::removexattr(photo.c_str(), CLOUD_SIZE_ATTRIBUTE), 0);
  expect_nothing_downloaded();
  expect_nothing_downloaded();
  EXPECT_EQ(names_of(tree()), std::set<std::string>{at(BASE_MS, "IMG_0010.JPG")});

  // Without --set-exif-datetime the date says nothing, but the download
  // record still knows which photo the file holds: no second copy.
  const ZelnorResult plain = zelnor({});
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(names_of(tree()), std::set<std::string>{at(BASE_MS, "IMG_0010.JPG")});
}

TEST_F(StampedRerunTest, SameNamedFilesTheProgramDidNotStampAreStillDeduplicated) {
  start(json::array({generated_jpeg("PHOTOA", "IMG_0100.JPG", BASE_MS, 4096),
                     generated_jpeg("PHOTOB", "IMG_0101.JPG", BASE_MS, 4096)}));
  // Another photo without a date, and another photo dated differently.
  Logger& logger = Logger::get("zelnor").child("e2e_exif_stamp_test");
  fs::create_directories(download_dir() / date_folder(BASE_MS));
  for (const char* name : {"IMG_0100.JPG", "IMG_0101.JPG"}) {
    std::ofstream out(download_dir() / at(BASE_MS, name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(TINY_JPEG.data()), TINY_JPEG.size());
  }
  set_photo_exif(logger, download_dir() / at(BASE_MS, "IMG_0101.JPG"), "2001:02:03 04:05:06");
  const auto foreign = tree();

  const ZelnorResult first = zelnor({"--set-exif-datetime"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(content_requests(), 2u);
  EXPECT_EQ(names_of(tree()), (std::set<std::string>{at(BASE_MS, "IMG_0100.JPG"), at(BASE_MS, "IMG_0100-4096.JPG"),
                                                     at(BASE_MS, "IMG_0101.JPG"), at(BASE_MS, "IMG_0101-4096.JPG")}));
  for (const auto& [name, contents] : foreign) EXPECT_EQ(tree().at(name), contents) << name;
  expect_nothing_downloaded();
}

}  // namespace
}  // namespace zelnor::testing
