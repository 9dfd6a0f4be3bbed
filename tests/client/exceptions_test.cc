/*
 * Fixes the exact wording of the client's exceptions and the family they belong to. quoted_literal
 * supplies the quoting that wrapped errors use when they print another error inside their own
 * text, so its rules show again in the pair form. The expected texts are compared character by
 * character, and a change of punctuation fails here.
 */
#include "client/exceptions.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(QuotedLiteral, QuotesLikeAPythonLiteral) {
  // Single quotes are the default; double quotes are used when the text has an apostrophe and no
  // double quote, and with both present the apostrophe is escaped. Code points 85 and a0 are
  // escaped by their value, not by their two UTF-8 bytes, while a printable é stays as it is.
  static const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nbreak\ttab\x01", "'line\\nbreak\\ttab\\x01'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"c1\xc2\x85nbsp\xc2\xa0", "'c1\\x85nbsp\\xa0'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.text), c.expected) << c.text;
}

TEST(ErrorTexts, FollowTheFixedForms) {
  // The code is a JSON value, string or number. A string prints without its JSON quotes, and an
  // empty string is left out just like a missing code.
  EXPECT_STREQ(TrelvaneAPIResponseException("Unauthorized", nlohmann::ordered_json("401")).what(),
               "Unauthorized (401)");
  EXPECT_STREQ(TrelvaneAPIResponseException("Bad", nlohmann::ordered_json(-21669)).what(), "Bad (-21669)");
  EXPECT_STREQ(TrelvaneAPIResponseException("No code", std::nullopt).what(), "No code");
  EXPECT_STREQ(TrelvaneAPIResponseException("Empty code", nlohmann::ordered_json("")).what(), "Empty code");
  EXPECT_STREQ(Trelvane2SARequiredException("me@example.com").what(),
               "Two-step authentication required for account: me@example.com");
  EXPECT_EQ(TrelvaneAPIResponseException("Bad", nlohmann::ordered_json(-21669)).code_as_text(), "-21669");
}

TEST(ErrorTexts, WrappedErrorsPrintInThePairForm) {
  const TrelvaneAPIResponseException underlying("Authentication required for Account.",
                                                nlohmann::ordered_json("421"));
  const TrelvaneFailedLoginException error("Invalid authentication token.", underlying);
  EXPECT_STREQ(error.what(),
               "('Invalid authentication token.', "
               "TrelvaneAPIResponseException('Authentication required for Account. (421)'))");
  // reason() is the bare message; the code in parentheses is added in what() alone.
  EXPECT_EQ(error.error().reason(), "Authentication required for Account.");
  EXPECT_TRUE(error.cause());

  // The apostrophe in this message makes the inner text switch to double quotes, and the printed
  // class name is that of the wrapped error's own type.
  const TrelvaneServiceNotActivatedException not_activated("it's off", nlohmann::ordered_json("X"));
  EXPECT_STREQ(TrelvaneFailedLoginException("Failed to initiate srp authentication.", not_activated).what(),
               "('Failed to initiate srp authentication.', TrelvaneServiceNotActivatedException(\"it's off (X)\"))");
}

TEST(ErrorFamily, EveryClassIsATrelvaneException) {
  const auto is_family = [](const std::exception& error) {
    // Casting a pointer gives null for a foreign type, where casting a reference would throw.
    return dynamic_cast<const TrelvaneException*>(&error) != nullptr;
  };
  EXPECT_TRUE(is_family(TrelvaneServiceUnavailableException("x")));
  EXPECT_TRUE(is_family(TrelvaneConnectionErrorException("x")));
  EXPECT_TRUE(is_family(TrelvaneFailedMFAException("x")));
  EXPECT_TRUE(is_family(TrelvaneConnectionException("x")));
  EXPECT_TRUE(is_family(TrelvaneNoStoredPasswordAvailableException("x")));
  EXPECT_TRUE(is_family(TrelvaneNoDevicesException("x")));
  // A transfer error stays outside the family, so a handler for TrelvaneException does not catch
  // it.
  EXPECT_FALSE(is_family(HttpTransferError("x")));
}

}  // namespace
}  // namespace zelnor
