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
  EXPECT_EQ(first->path(), dir.path() / "jdoeexamplecom.lock");
  EXPECT_EQ(read_all(first->path()), std::to_string(::getpid()) + "\n");
  try {
    SessionLock second(dir.path(), "j.doe@example.com");
    FAIL() << "a second holder";
  } catch (const SessionInUse& busy) {
    EXPECT_EQ(busy.holder(), ::getpid());
    EXPECT_EQ(busy.lock_path(), first->path());
  }
  // Another account beside it is another lock.
  EXPECT_NO_THROW(SessionLock(dir.path(), "other@example.com"));

  // Let go, it is free again and names nobody.
  first.reset();
  EXPECT_EQ(read_all(dir.path() / "jdoeexamplecom.lock"), "");
  EXPECT_NO_THROW(SessionLock(dir.path(), "j.doe@example.com"));
}

TEST(SessionLock, AStaleIdOfAProcessGoneIsNoHolder) {
  TempDir dir;
  // A run killed before it could clear its id: the lock itself went with it.
  write_all(SessionLock::path_for(dir.path(), "u@example.com"), "999999999\n");
  SessionLock lock(dir.path(), "u@example.com");
  EXPECT_EQ(read_all(lock.path()), std::to_string(::getpid()) + "\n");
}

TEST(SessionLock, ALockFileThatCannotBeMadeNamesItAndWhy) {
  TempDir dir;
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
