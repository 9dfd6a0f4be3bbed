/*
 * Checks the function combinators with small integer functions whose results reveal the order of
 * calls and arguments. Subtraction is used where swapped arguments must show.
 */
#include "functional/core.h"

#include <string>

#include <gtest/gtest.h>

namespace zelnor::functional {
namespace {

const auto add_one = [](int x) { return x + 1; };
const auto twice = [](int x) { return x * 2; };
const auto minus = [](int a, int b) { return a - b; };

TEST(CoreTest, ComposeRunsSecondFunctionFirstAndPipeTheOther) {
  // Runs twice first: 5 * 2 = 10, then 10 + 1 = 11. The pipe below gives (5 + 1) * 2 = 12.
  EXPECT_EQ(compose(add_one, twice)(5), 11);
  EXPECT_EQ(pipe(add_one, twice)(5), 12);
  EXPECT_EQ(pipe2(minus, twice)(10, 3), 14);
}

TEST(CoreTest, SmallCombinators) {
  EXPECT_EQ(identity(std::string("x")), "x");
  EXPECT_EQ(constant(7)("ignored"), 7);
  EXPECT_EQ(apply_reverse(4)(twice), 8);
  // Each function gets its own half of the pair: 1 + 1 = 2 and 10 * 2 = 20.
  EXPECT_EQ(arrow(add_one, twice, std::pair{1, 10}), (std::pair{2, 20}));
  EXPECT_EQ(two_tuple(std::string("k"), 1), (std::pair{std::string("k"), 1}));
  EXPECT_EQ(fst(std::pair{1, 2}), 1);
  EXPECT_EQ(snd(std::pair{1, 2}), 2);
}

TEST(CoreTest, ArgumentShaping) {
  // Gives each argument its own decimal place, so a swapped order would change the digits.
  const auto three = [](int a, int b, int c) { return a * 100 + b * 10 + c; };
  EXPECT_EQ(flip(minus)(10, 3), -7);  // 3 - 10
  EXPECT_EQ(partial_1_1(minus, 10)(3), 7);
  EXPECT_EQ(partial_2_1(three, 1, 2)(3), 123);
  EXPECT_EQ(curry2(minus)(10)(3), 7);
  EXPECT_EQ(uncurry2(curry2(minus))(10, 3), 7);
  EXPECT_EQ(curry3(three)(1)(2)(3), 123);
  EXPECT_EQ(compact2(minus)(std::pair{10, 3}), 7);
  EXPECT_EQ(expand2([](const std::pair<int, int>& p) { return p.first - p.second; })(10, 3), 7);
}

TEST(CoreTest, CombinatorsCanBeCalledRepeatedly) {
  // Computes (10 - x) + 1, so 3 gives 8. Calling twice shows that a call does not use up the
  // stored functions.
  auto f = compose(add_one, partial_1_1(minus, 10));
  EXPECT_EQ(f(3), 8);
  EXPECT_EQ(f(3), 8);
  auto copy = f;
  EXPECT_EQ(copy(0), 11);
}

}  // namespace
}  // namespace zelnor::functional
