/*
 * Turns each kind of client error into the one line a user would read and compares it with the
 * expected sentence. Two helpers build the errors that take more than one step: a failed sign-in
 * wrapping an API answer, and a connection error carrying a caught cause. The test fills a table
 * whose rows hold the text readable_error gave, and one loop then checks them all.
 */
#include "app/auth/error_text.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "client/exceptions.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// Nests one error in the other, so the text has two sources: message follows "Sign-in failed:",
// while reason and code feed the part after "Apple:".
TrelvaneFailedLoginException login(const std::string& message, const std::string& reason, const char* code) {
  return TrelvaneFailedLoginException(message, TrelvaneAPIResponseException(reason, ordered_json(code)));
}

TrelvaneConnectionErrorException refused_connection() {
  try {
    throw std::runtime_error("Connection refused");
  } catch (const std::exception&) {
    TrelvaneConnectionErrorException error("Cannot connect to Apple iCloud service");
    // std::current_exception() is null outside a handler, so the cause is attached here. The
    // pointer keeps the runtime_error alive after the handler ends, and its text becomes
    // "(Connection refused)".
    error.set_cause(std::current_exception());
    return error;
  }
}

// Said as a person would: the texts the errors are built from, Apple's own
// words, no class names, no quoting, no raw answers.
TEST(ReadableErrorTest, SignInAndServiceErrors) {
  // Of this body only the message may show: neither the code -20101 nor the status 401 is in the
  // expected text. A reason in plain words does get its code added, as "(421)".
  const std::string wrong_password_body =
      R"({"serviceErrors":[{"code":"-20101","message":"Your Apple ID or password was incorrect.",)"
      R"("suppressDismissal":false}]})";
  const struct {
    const char* label;
    std::string text;
    std::string expected;
  } cases[] = {
      {"wrong password", readable_error(login("Invalid email/password combination.", wrong_password_body, "401")),
       "Sign-in failed: Invalid email/password combination. (Apple: Your Apple ID or password was incorrect.)"},
      {"two messages", readable_error(login("Failed to initiate srp authentication.",
                                            R"({"serviceErrors":[{"message":"One."},{"message":"Two."}]})", "400")),
       "Sign-in failed: Failed to initiate srp authentication. (Apple: One. Two.)"},
      {"an answer without words", readable_error(login("Invalid email/password combination.", "<html>\n</html>", "502")),
       "Sign-in failed: Invalid email/password combination. (Apple: an answer without explanation, status 502)"},
      {"a mapped reason", readable_error(login("Invalid authentication token.", "Authentication required for Account.",
                                               "421")),
       "Sign-in failed: Invalid authentication token. (Apple: Authentication required for Account. (421))"},
      {"a service error", readable_error(TrelvaneAPIResponseException("Authentication required for Account.",
                                                                      ordered_json("421"))),
       "Authentication required for Account. (421)"},
      {"a body as reason", readable_error(TrelvaneAPIResponseException(R"({"errorMessage":"Try later"})",
                                                                       ordered_json("400"))),
       "The iCloud service refused the request: Try later"},
      {"not activated", readable_error(TrelvaneServiceNotActivatedException("Apple iCloud setup is not complete.",
                                                                            ordered_json("ZONE_NOT_FOUND"))),
       "Apple iCloud setup is not complete. (ZONE_NOT_FOUND)"},
      {"unavailable", readable_error(TrelvaneServiceUnavailableException(
                          "Apple iCloud is temporary refusing to serve zelnor")),
       "Apple iCloud is temporary refusing to serve zelnor"},
      {"connection", readable_error(refused_connection()),
       "Cannot connect to Apple iCloud service (Connection refused)"},
      {"a wrong code", readable_error(TrelvaneFailedMFAException("Failed to verify two-factor authentication code")),
       "Failed to verify two-factor authentication code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected) << c.label;
    EXPECT_EQ(c.text.find("Exception"), std::string::npos) << c.label;
    // No input in the table holds a single quote, so one found here was added while the text was
    // made.
    EXPECT_EQ(c.text.find('\''), std::string::npos) << c.label;
  }
}

}  // namespace
}  // namespace zelnor
