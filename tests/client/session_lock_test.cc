/*
 * Checks that a session lock admits one holder per account and how each failure is reported. A
 * lock is held as long as its SessionLock object lives; a busy one throws SessionInUse, and a lock
 * file that cannot be opened throws SessionFilesError.
 */
#include "client/session_lock.h"

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/session_files.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

TEST(SessionLock, OneHolderPerAccountWhoIsNamedToTheNext) {
  TempDir dir;
  std::optional<SessionLock> first(std::in_place, dir.path(), "j.doe@example.com");
  // The file name keeps the letters of the account and drops the dots and the @.
  EXPECT_EQ(first->path(), dir.path() / "jdoeexamplecom.lock");
  try {
    // The rival is in the same process, so a lock that shuts out only other processes would let it
    // through.
    SessionLock second(dir.path(), "j.doe@example.com");
    FAIL() << "a second holder";
  } catch (const SessionInUse& busy) {
    EXPECT_EQ(busy.holder(), ::getpid());
    EXPECT_EQ(busy.lock_path(), first->path());
  }
  // Another account beside it is another lock.
  EXPECT_NO_THROW(SessionLock(dir.path(), "other@example.com"));

  // Let go, it is free again; nothing was ever written into it.
  first.reset();
  EXPECT_NO_THROW(SessionLock(dir.path(), "j.doe@example.com"));
  EXPECT_EQ(read_all(dir.path() / "jdoeexamplecom.lock"), "");
}

TEST(SessionLock, ALockFileThatCannotBeMadeNamesItAndWhy) {
  TempDir dir;
  // A plain file stands where the folder should be, so opening a path below it fails with ENOTDIR.
  write_all(dir.path() / "file", "");
  try {
    SessionLock lock(dir.path() / "file", "u@example.com");
    FAIL() << "locked inside a file";
  } catch (const SessionFilesError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot open the session lock " + (dir.path() / "file" / "uexamplecom.lock").string() +
                  ": Not a directory");
    EXPECT_FALSE(error.disk_full());
  }
}

}  // namespace
}  // namespace zelnor
