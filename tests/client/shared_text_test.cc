/*
 * Checks that SharedText compares, joins and prints like an ordinary string, and that a copy or a
 * part shares its owner's bytes and keeps them alive once the other handles are gone.
 */
#include "client/shared_text.h"

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(SharedTextTest, ComparesWithEveryKindOfText) {
  const SharedText text("abc");
  const std::string same = "abc";
  const std::string other = "abd";
  EXPECT_TRUE(text == "abc");
  EXPECT_TRUE("abc" == text);
  EXPECT_TRUE(text == same);
  EXPECT_TRUE(same == text);
  EXPECT_TRUE(text == std::string_view(same));
  EXPECT_TRUE(text == SharedText(same));
  EXPECT_FALSE(text == other);
  EXPECT_FALSE(text == "ab");
  EXPECT_TRUE(text != "abd");
  EXPECT_EQ(SharedText(), "");
  EXPECT_TRUE(SharedText("").empty());
}

TEST(SharedTextTest, CopiesKeepTheBytesAlive) {
  // Held by pointer so that reset() can destroy the original while the copy is still in use.
  auto original = std::make_unique<SharedText>(std::string(100, 'x'));
  const SharedText copy = *original;
  EXPECT_EQ(copy.view().data(), original->view().data());  // shared, not copied
  original.reset();
  EXPECT_EQ(copy, std::string(100, 'x'));

  // A view into someone else's bytes keeps them, not a copy of them.
  auto owner = std::make_shared<const std::string>("owned bytes");
  const SharedText part(owner, std::string_view(*owner).substr(6));
  // A weak_ptr does not hold the string, so after owner.reset() it stays unexpired only if part
  // keeps a reference.
  std::weak_ptr<const std::string> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(part, "bytes");
}

TEST(SharedTextTest, JoinsAndPrintsAsItsText) {
  const SharedText text("b");
  EXPECT_EQ(std::string("a") + text + "c", "abc");
  EXPECT_EQ(text.str(), "b");
  std::ostringstream out;
  out << text;
  EXPECT_EQ(out.str(), "b");
}

}  // namespace
}  // namespace zelnor
