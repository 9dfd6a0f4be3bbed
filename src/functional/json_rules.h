#pragma once

// Rule engine that scrubs exchange records: walks a JSON tree and, at every
// node, lets the first rule whose pattern is found in the node's path decide
// whether the node is obfuscated, passed or dropped.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

namespace zelnor {

/// Turns a text into its replacement; nullopt drops the node.
using RuleAction = std::function<std::optional<std::string>(const std::string&)>;

/// A case-insensitive pattern searched anywhere in a node's path, and what to
/// do with the node when it is found.
struct Rule {
  std::string pattern_text;
  std::regex pattern;
  RuleAction action;
};
using Rules = std::vector<Rule>;

/// The path of a node: "" for the root, "request.headers.Origin" below it.
using Context = std::string;

inline std::regex re_compile_ignorecase(const std::string& pattern) {
  return std::regex(pattern, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
}

/// "OBFUSCATED-" and the zlib CRC-32 of the UTF-8 bytes, unsigned decimal.
inline std::string obfuscate(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes uInt lengths; feed long texts in pieces.
  while (!text.empty()) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(text.size(), 1U << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), piece);
    text.remove_prefix(piece);
  }
  return "OBFUSCATED-" + std::to_string(static_cast<std::uint32_t>(crc));
}

namespace rules_detail {

inline Rules make_rules(const std::vector<std::string>& patterns, const RuleAction& action) {
  Rules rules;
  rules.reserve(patterns.size());
  for (const auto& pattern : patterns) {
    rules.push_back(Rule{pattern, re_compile_ignorecase(pattern), action});
  }
  return rules;
}

}  // namespace rules_detail

/// Rules that replace matching nodes by obfuscate().
inline Rules obfuscate_rule(const std::vector<std::string>& patterns) {
  return rules_detail::make_rules(
      patterns, [](const std::string& text) -> std::optional<std::string> { return obfuscate(text); });
}

/// Rules that replace matching nodes by "********", for short secrets (a
/// six-digit code) whose checksum would give them away.
inline Rules mask_rule(const std::vector<std::string>& patterns) {
  return rules_detail::make_rules(
      patterns, [](const std::string&) -> std::optional<std::string> { return std::string("********"); });
}

/// Rules that keep matching nodes as they are.
inline Rules pass_rule(const std::vector<std::string>& patterns) {
  return rules_detail::make_rules(
      patterns, [](const std::string& text) -> std::optional<std::string> { return text; });
}

/// Rules that remove matching nodes.
inline Rules drop_rule(const std::vector<std::string>& patterns) {
  return rules_detail::make_rules(
      patterns, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
}

/// Joins rule lists in order.
inline Rules join_rules(std::initializer_list<const Rules*> lists) {
  Rules joined;
  for (const Rules* list : lists) joined.insert(joined.end(), list->begin(), list->end());
  return joined;
}

/// Path of a map entry: the map's path, ".", the key; no dot after an empty
/// path or one that already ends with ".".
inline Context extract_context(const Context& context, const std::string& key) {
  if (context.empty() || context.back() == '.') return context + key;
  return context + "." + key;
}

/// The first rule whose pattern is found in the path, or nullptr.
inline const Rule* first_matching_rule(const Context& context, const Rules& rules) {
  for (const auto& rule : rules) {
    if (std::regex_search(context, rule.pattern)) return &rule;
  }
  return nullptr;
}

/// Scrubbed copy of `value`; a JSON null result means "dropped". Nulls vanish
/// from maps and lists at every level; numbers and booleans are never touched.
template <typename Json>
Json apply_rules(const Context& context, const Rules& rules, const Json& value) {
  auto acted = [&](const Rule& rule, const std::string& text) -> Json {
    auto result = rule.action(text);
    if (!result) return Json(nullptr);
    return Json(*result);
  };
  if (value.is_string()) {
    const Rule* rule = first_matching_rule(context, rules);
    if (rule == nullptr) return value;
    return acted(*rule, value.template get_ref<const std::string&>());
  }
  if (value.is_object()) {
    if (const Rule* rule = first_matching_rule(context, rules)) return acted(*rule, "dict");
    Json result = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      Json scrubbed = apply_rules(extract_context(context, it.key()), rules, it.value());
      if (!scrubbed.is_null()) result[it.key()] = std::move(scrubbed);
    }
    return result;
  }
  if (value.is_array()) {
    if (const Rule* rule = first_matching_rule(context, rules)) return acted(*rule, "list");
    Json result = Json::array();
    const Context element_context = context + ".";
    for (const auto& element : value) {
      Json scrubbed = apply_rules(element_context, rules, element);
      if (!scrubbed.is_null()) result.push_back(std::move(scrubbed));
    }
    return result;
  }
  return value;
}

}  // namespace zelnor
