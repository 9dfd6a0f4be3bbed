/*
 * Exercises the keyring functions in two ways: a store, replace and delete cycle for one user
 * against the test keyring, and a child process whose bus address leads nowhere, where a read must
 * return nothing with a warning and a write must throw KeyringError.
 */
#include "client/keyring.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/log_capture.h"

namespace zelnor {
namespace {

// ctest runs cases in parallel against one test keyring.
std::string unique_user(const char* what) {
  return std::string(what) + "-" + std::to_string(getpid()) + "@example.com";
}

TEST(KeyringTest, StoresReplacesAndDeletes) {
  const std::string user = unique_user("round-trip");
  EXPECT_FALSE(get_password_from_keyring(user));
  EXPECT_FALSE(password_exists_in_keyring(user));

  store_password_in_keyring(user, "first secret");
  EXPECT_EQ(get_password_from_keyring(user), "first secret");
  EXPECT_TRUE(password_exists_in_keyring(user));

  store_password_in_keyring(user, "second \xc3\xa9 secret");
  EXPECT_EQ(get_password_from_keyring(user), "second \xc3\xa9 secret");
  EXPECT_FALSE(get_password_from_keyring(unique_user("someone-else")));

  delete_password_in_keyring(user);
  EXPECT_FALSE(get_password_from_keyring(user));
  delete_password_in_keyring(user);  // already gone: no error
}

// Runs in a fresh process so that no bus connection of an earlier case is reused.
void read_and_write_without_secret_service() {
  // Has to be set before the first keyring call, which would otherwise connect to the usual bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelnor-test-bus", 1);
  testing::LogCapture log;
  const std::string user = unique_user("no-service");
  // Each failed check exits with its own code, 2, 3 or 4, so the parent's report tells which step
  // broke.
  if (get_password_from_keyring(user)) std::_Exit(2);
  const auto lines = log.lines();
  if (lines.size() != 1 || lines[0].severity != LogSeverity::WARNING ||
      lines[0].logger != "trelvane.keyring") {
    std::_Exit(3);
  }
  try {
    store_password_in_keyring(user, "secret");
    std::_Exit(4);
  } catch (const KeyringError&) {
  }
  // EXPECT_EXIT matches its pattern against the child's stderr, so the captured warning is passed
  // on there.
  std::fputs(lines[0].message.c_str(), stderr);
  std::_Exit(0);
}

TEST(KeyringTest, WithoutSecretServiceReaderWarnsOnceAndWriterFails) {
  // With this style the child re-executes the test binary instead of carrying on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_and_write_without_secret_service(), ::testing::ExitedWithCode(0),
              "No secret service is available, the keyring is not used: ");
}

}  // namespace
}  // namespace zelnor
