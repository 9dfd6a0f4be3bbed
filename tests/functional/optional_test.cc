/*
 * Checks helpers that chain functions over optional values. They use two ideas of a missing value:
 * bind and the lifts also skip false-like values such as 0, while fromMaybe and is_none look for
 * null alone.
 */
#include "functional/optional.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelnor::functional {
namespace {

TEST(OptionalTest, BindSkipsEveryFalseLikeValue) {
  int calls = 0;
  // Takes any type so one bound function can be tried with each kind of value. The counter proves
  // that skipped values never reach it.
  auto f = bind([&calls](const auto& x) {
    ++calls;
    return std::string("called with ") + std::to_string(sizeof(x));
  });
  EXPECT_EQ(f(std::optional<int>{}), std::nullopt);
  EXPECT_EQ(f(0), std::nullopt);
  EXPECT_EQ(f(false), std::nullopt);
  EXPECT_EQ(f(std::string()), std::nullopt);
  EXPECT_EQ(f(std::optional<std::string>{""}), std::nullopt);
  EXPECT_EQ(f(std::vector<int>{}), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(f(std::optional<int>{5}).has_value());
  EXPECT_EQ(calls, 1);
}

TEST(OptionalTest, BindPassesTheValueAndFlattensOptionalResults) {
  // The result is a plain optional, not a nested one: 8 gives 4, and the odd 3 gives nullopt.
  auto half = bind([](int x) -> std::optional<int> {
    if (x % 2) return std::nullopt;
    return x / 2;
  });
  EXPECT_EQ(half(std::optional<int>{8}), 4);
  EXPECT_EQ(half(3), std::nullopt);
}

TEST(OptionalTest, LiftNeedsEveryArgument) {
  auto add = lift2([](int a, int b) { return a + b; });
  EXPECT_EQ(add(std::optional<int>{2}, 3), 5);
  EXPECT_EQ(add(std::optional<int>{}, 3), std::nullopt);
  EXPECT_EQ(add(2, std::optional<int>{}), std::nullopt);
  auto add3 = lift3([](int a, int b, int c) { return a + b + c; });
  EXPECT_EQ(add3(1, 2, 3), 6);
  // The 0 counts as missing, so the sum is not computed.
  EXPECT_EQ(add3(1, 0, 3), std::nullopt);
}

TEST(OptionalTest, FromMaybeAndNoneTestOnlyNull) {
  // The present 0 is kept here, where bind would have skipped it.
  EXPECT_EQ(fromMaybe(7)(std::optional<int>{0}), 0);
  EXPECT_EQ(fromMaybe(7)(std::optional<int>{}), 7);
  EXPECT_EQ(fromMaybe(std::string("d"))(std::optional<std::string>{""}), "");
  EXPECT_TRUE(is_none(std::optional<int>{}));
  EXPECT_TRUE(is_none(nullptr));
  EXPECT_FALSE(is_none(std::optional<int>{0}));
  EXPECT_FALSE(is_none(0));
  EXPECT_TRUE(is_not_none(std::string()));
}

}  // namespace
}  // namespace zelnor::functional
