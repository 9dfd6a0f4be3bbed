/*
 * Checks is_set on parsed JSON values: null, false, zero in its various spellings and empty
 * strings, lists and objects are unset, the rest is set.
 */
#include "client/record.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// Contents are not looked into: the texts "0" and "false", the list [0] and an object holding only
// null are set.
TEST(RecordTest, OneRuleForWhatCountsAsSet) {
  static const struct {
    const char* json;
    bool set;
  } cases[] = {
      {"null", false},          {"false", false},        {"true", true},
      {"0", false},             {"-0", false},           {"0.0", false},
      {"1", true},              {"-1", true},            {"0.5", true},
      {"18446744073709551615", true},                    // beyond int64: still not zero
      {R"("")", false},         {R"("0")", true},        {R"("false")", true},
      {"[]", false},            {"[0]", true},           {"{}", false},
      {R"({"a": null})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_set(ordered_json::parse(c.json)), c.set) << c.json;
}

}  // namespace
}  // namespace zelnor
