/*
 * Reads and rewrites the capture date of small image files in a temporary directory, then checks
 * the result with exiftool and exiv2, so the code under test is not its own only witness. Both
 * tools are run through the shell and must be installed. The tests separate three outcomes: a good
 * rewrite logs nothing, an unreadable image is logged and left unchanged, and a file system
 * failure is thrown.
 */
#include "app/metadata/exif_datetime.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/sha256.h"

#include "client/log.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

using testing::read_all;
using testing::tiny_jpeg;
using testing::write_all;

namespace fs = std::filesystem;

/// The entropy-coded image data: everything from the start-of-scan marker on.
std::string image_data(const std::string& jpeg) { return jpeg.substr(jpeg.rfind("\xFF\xDA")); }

/// Standard output of a shell command that must succeed.
std::string run(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  // ASSERT macros need a function returning void, so the failure is recorded here and the early
  // return follows separately.
  if (pipe == nullptr) ADD_FAILURE() << "cannot start: " << command;
  if (pipe == nullptr) return output;
  // Blocks are appended with their length, so zero bytes in binary output such as a thumbnail
  // survive.
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // This is a wait status, not a plain exit code: a command exiting with 1 typically shows here as
  // 256.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

/// One tag as exiftool reads it, e.g. "EXIF:DateTimeOriginal" or "IFD1:ModifyDate".
std::string exiftool_tag(const fs::path& file, const std::string& tag) {
  // The -s3 option prints the bare value without the tag name. The path stands in single quotes,
  // so it must not contain one itself.
  return run("exiftool -s3 -" + tag + " '" + file.string() + "'");
}

/// One key's value as exiv2 reads it, e.g. "Exif.Photo.DateTimeDigitized".
std::string exiv2_value(const fs::path& file, const std::string& key) {
  return run("exiv2 -q -K " + key + " -Pv '" + file.string() + "'");
}

class ExifDatetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and afterwards holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "zelnor-exif-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The messages about unreadable images are logged at DEBUG, so a higher threshold would hide
    // them from the checks.
    logger_.set_level(LogSeverity::DEBUG);
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }

  fs::path write_jpeg(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    write_all(path, bytes);
    return path;
  }

  /// The directory holds exactly these names (no temporary file left behind).
  void expect_only_files(const std::vector<std::string>& names) {
    std::vector<std::string> present;
    for (const auto& entry : fs::directory_iterator(dir_)) present.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order. Callers must pass their names already sorted.
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, names);
  }

  fs::path dir_;
  Logger& logger_ = Logger::get("zelnor").child("exif_test");
  zelnor::testing::LogCapture log_;
};

TEST_F(ExifDatetimeTest, JpegWithoutExifGetsAllDatesAndKeepsItsImageData) {
  fs::path photo = write_jpeg("IMG_0001.JPG", tiny_jpeg());
  // An image without EXIF data is a normal answer, not an error: the log must still be empty at
  // the end of this test.
  EXPECT_EQ(get_photo_exif(logger_, photo), std::nullopt);

  // What it answers is the hash of what it wrote, the file's content hash.
  const auto written = set_photo_exif(logger_, photo, "2023:05:01 14:34:56");
  EXPECT_EQ(written, sha256_of_file(photo));

  EXPECT_EQ(exiftool_tag(photo, "EXIF:DateTimeOriginal"), "2023:05:01 14:34:56");
  EXPECT_EQ(exiftool_tag(photo, "EXIF:CreateDate"), "2023:05:01 14:34:56");  // DateTimeDigitized
  EXPECT_EQ(exiftool_tag(photo, "IFD1:ModifyDate"), "2023:05:01 14:34:56");  // kept without a thumbnail
  EXPECT_EQ(exiv2_value(photo, "Exif.Photo.DateTimeOriginal"), "2023:05:01 14:34:56");
  EXPECT_EQ(exiv2_value(photo, "Exif.Photo.DateTimeDigitized"), "2023:05:01 14:34:56");
  EXPECT_EQ(run("exiftool -s3 -warning '" + photo.string() + "'"), "");
  std::string rewritten = read_all(photo);
  EXPECT_EQ(image_data(rewritten), image_data(tiny_jpeg()));
  EXPECT_EQ(get_photo_exif(logger_, photo), "2023:05:01 14:34:56");
  EXPECT_TRUE(log_.messages().empty());
  expect_only_files({"IMG_0001.JPG"});
}

TEST_F(ExifDatetimeTest, ExistingOriginalDateIsReadAndOtherTagsSurviveARewrite) {
  fs::path photo = write_jpeg("IMG_0002.jpeg", tiny_jpeg());
  // Seeds the tags that a rewrite has to preserve, along with an old original date. Here "<="
  // makes exiftool load the thumbnail from a file, and -overwrite_original stops it from leaving a
  // backup copy.
  run("exiftool -q -overwrite_original -EXIF:DateTimeOriginal='2001:02:03 04:05:06' -EXIF:Make=Acme "
      "-EXIF:ModifyDate='2010:01:01 00:00:00' -XMP-dc:Title='Kept title' '-ThumbnailImage<=" +
      write_jpeg("thumb.jpg", tiny_jpeg()).string() + "' '" + photo.string() + "'");
  fs::remove(dir_ / "thumb.jpg");
  std::string before = read_all(photo);

  EXPECT_EQ(get_photo_exif(logger_, photo), "2001:02:03 04:05:06");
  std::string xmp_before = run("exiftool -b -XMP '" + photo.string() + "'");
  set_photo_exif(logger_, photo, "2023:05:01 14:34:56");

  EXPECT_EQ(exiftool_tag(photo, "EXIF:DateTimeOriginal"), "2023:05:01 14:34:56");
  EXPECT_EQ(exiftool_tag(photo, "IFD1:ModifyDate"), "2023:05:01 14:34:56");  // thumbnail's DateTime
  // ModifyDate exists in two places: the one in IFD1 takes the new date, while the main image's in
  // IFD0 stays at 2010.
  EXPECT_EQ(exiftool_tag(photo, "IFD0:ModifyDate"), "2010:01:01 00:00:00");
  EXPECT_EQ(exiftool_tag(photo, "EXIF:Make"), "Acme");
  EXPECT_EQ(run("exiftool -b -ThumbnailImage '" + photo.string() + "'"), tiny_jpeg());
  EXPECT_EQ(run("exiftool -b -XMP '" + photo.string() + "'"), xmp_before);
  // The embedded thumbnail has a start-of-scan marker of its own, earlier in the file. image_data
  // searches from the end and so compares the main image's data.
  EXPECT_EQ(image_data(read_all(photo)), image_data(before));
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ExifDatetimeTest, UnreadableImagesAreLoggedAndLeftAlone) {
  const std::string jpeg = tiny_jpeg();
  // The PNG row passes its length of 16 because the bytes contain zeros, and a plain C string
  // would end at the first one.
  static const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated.jpg", jpeg.substr(0, 30)},
      {"text.jpg", "this is not an image\n"},
      {"png.JPG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"empty.jpeg", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    fs::path file = write_jpeg(name, bytes);
    log_.clear();
    EXPECT_EQ(get_photo_exif(logger_, file), std::nullopt);
    set_photo_exif(logger_, file, "2023:05:01 14:34:56");
    EXPECT_EQ(log_.messages(LogSeverity::DEBUG), (std::vector<std::string>{"Error fetching EXIF data for " + file.string(),
                                                   "Error setting EXIF data for " + file.string()}));
    // Counts lines of every level, so an extra warning or error beside the two DEBUG messages
    // would fail the row.
    EXPECT_EQ(log_.lines().size(), 2u);
    EXPECT_EQ(read_all(file), bytes);
    // With each input removed, anything still present after the loop must be a leftover of a
    // failed rewrite.
    fs::remove(file);
  }
  expect_only_files({});
}

TEST_F(ExifDatetimeTest, FileSystemFailuresReachTheCaller) {
  fs::path missing = dir_ / "gone.jpg";
  EXPECT_THROW(get_photo_exif(logger_, missing), fs::filesystem_error);
  EXPECT_THROW(set_photo_exif(logger_, missing, "2023:05:01 14:34:56"), fs::filesystem_error);
  // A directory exists under the given name but cannot be rewritten as a file, which is a
  // different failure from a missing path.
  fs::path folder = dir_ / "folder.jpg";
  fs::create_directory(folder);
  EXPECT_THROW(set_photo_exif(logger_, folder, "2023:05:01 14:34:56"), fs::filesystem_error);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ExifDatetimeTest, RewriteKeepsThePhotosPermissions) {
  fs::path photo = write_jpeg("IMG_0003.JPG", tiny_jpeg());
  // Mode 0640 differs from both the usual 0644 of a new file and the 0600 of a mkstemp file, so a
  // replacement that did not copy the mode would normally show.
  fs::permissions(photo, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  set_photo_exif(logger_, photo, "2023:05:01 14:34:56");
  EXPECT_EQ(fs::status(photo).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace zelnor
