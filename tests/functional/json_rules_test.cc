#include "functional/json_rules.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

using Json = nlohmann::ordered_json;

TEST(Obfuscate, IsTheZlibCrcOfTheText) {
  EXPECT_EQ(obfuscate("abc"), "OBFUSCATED-891568578");
  // The checksums of the words "dict" and "list" return below, where they stand for a whole map or
  // list.
  EXPECT_EQ(obfuscate("dict"), "OBFUSCATED-3418276518");
  EXPECT_EQ(obfuscate("list"), "OBFUSCATED-1154021400");
  EXPECT_EQ(obfuscate(""), "OBFUSCATED-0");
}

TEST(ExtractContext, JoinsWithOneDot) {
  // An empty context adds no leading dot, and a context that already ends in a dot gets no second
  // one.
  static const struct {
    const char* context;
    const char* key;
    const char* expected;
  } cases[] = {
      {"", "request", "request"},
      {"request", "headers", "request.headers"},
      {"response.content.list.", "value", "response.content.list.value"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_context(c.context, c.key), c.expected) << c.context;
}

TEST(FirstMatchingRule, SearchesAnywhereIgnoringCaseInListOrder) {
  const Rules obfuscating = obfuscate_rule({"X_APPLE_.*", "^request\\.a$"});
  const Rules passing = pass_rule({"apple"});
  const Rules rules = join_rules({&obfuscating, &passing});
  EXPECT_EQ(first_matching_rule("request.cookies.x_apple_web_kb-abc", rules), &rules[0]);
  EXPECT_EQ(first_matching_rule("request.a", rules), &rules[1]);
  // The $ in the second pattern stops it from matching a longer key.
  EXPECT_EQ(first_matching_rule("request.ab", rules), nullptr);
  EXPECT_EQ(first_matching_rule("response.APPLE", rules), &rules[2]);
}

TEST(ApplyRules, ActsOnTextsMapsAndListsAndLeavesScalars) {
  const Rules obfuscating = obfuscate_rule({"^root\\.secret", "^root\\.box$", "^root\\.items$", "^root\\.number"});
  const Rules dropping = drop_rule({"^root\\.gone"});
  const Rules passing = pass_rule({"^root\\.kept"});
  const Rules rules = join_rules({&obfuscating, &dropping, &passing});
  const Json value = Json::parse(R"({"root": {
      "secret": "abc", "box": {"a": 1}, "items": [1, 2], "number": 42, "gone": "x",
      "kept": "plain", "other": "free", "nothing": null, "nested": [null, "a", {"n": null}]}})");
  // Nulls vanish from maps and lists even without a rule, so nested shrinks to ["a", {}]. The
  // number stays 42 although a rule matches its path.
  const Json expected = Json::parse(R"({"root": {
      "secret": "OBFUSCATED-891568578", "box": "OBFUSCATED-3418276518", "items": "OBFUSCATED-1154021400",
      "number": 42, "kept": "plain", "other": "free", "nested": ["a", {}]}})");
  EXPECT_EQ(apply_rules(Context(), rules, value), expected);
}

TEST(ApplyRules, ListElementsShareThePathOfTheList) {
  // The path holds no list index, so one pattern reaches both entries.
  const Rules rules = obfuscate_rule({"^content\\.entries\\.value$"});
  const Json value = Json::parse(R"({"content": {"entries": [{"value": "a", "type": "t"}, {"value": "b"}]}})");
  const Json scrubbed = apply_rules(Context(), rules, value);
  EXPECT_EQ(scrubbed["content"]["entries"][0]["value"], obfuscate("a"));
  EXPECT_EQ(scrubbed["content"]["entries"][0]["type"], "t");
  EXPECT_EQ(scrubbed["content"]["entries"][1]["value"], obfuscate("b"));
}

TEST(ApplyRules, DroppedRootAndNullRootGiveNull) {
  // The root has the empty path, which ^$ matches. With no parent to remove it from, a dropped
  // root becomes null.
  const Rules rules = drop_rule({"^$"});
  EXPECT_TRUE(apply_rules(Context(), rules, Json("text")).is_null());
  EXPECT_TRUE(apply_rules(Context(), Rules{}, Json(nullptr)).is_null());
}

}  // namespace
}  // namespace zelnor
