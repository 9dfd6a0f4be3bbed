/*
 * Applies each predicate to one sample argument; the combinator test also counts operand calls,
 * through lambdas that share one counter, to tell short-circuiting from full evaluation.
 */
#include "functional/predicates.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelnor::functional {
namespace {

TEST(PredicatesTest, AndOrShortCircuitXorCallsBoth) {
  int calls = 0;
  auto counted = [&calls](bool answer) {
    return [&calls, answer](int) {
      ++calls;
      return answer;
    };
  };
  EXPECT_FALSE(and_(counted(false), counted(true))(0));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_TRUE(or_(counted(true), counted(false))(0));
  EXPECT_EQ(calls, 1);
  calls = 0;
  // One true operand cannot settle an exclusive or, so both must run. The count is 2 only because
  // the counter was reset after the or_ check.
  EXPECT_FALSE(xor_(counted(true), counted(true))(0));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(xor_(counted(true), counted(false))(0));
  EXPECT_TRUE(not_(counted(false))(0));
}

TEST(PredicatesTest, ValueAndMembershipPredicates) {
  EXPECT_TRUE(always_true(1));
  EXPECT_FALSE(always_false("x"));
  EXPECT_TRUE(eq_pred(3)(3));
  EXPECT_TRUE(ne_pred(3)(4));
  EXPECT_TRUE(in_pred(std::vector<std::string>{"a", "b"})(std::string("b")));
  EXPECT_FALSE(in_pred(std::set<int>{1, 2})(3));
  EXPECT_TRUE(not_in_pred(std::set<int>{1, 2})(3));
}

}  // namespace
}  // namespace zelnor::functional
