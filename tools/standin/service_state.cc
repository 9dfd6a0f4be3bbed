/*
 * Helpers that turn requests into checked JSON or cookie values and write JSON replies, plus the
 * conversion of the shared session state to JSON and back. A handler that gets nothing from
 * json_body must return at once, because the 400 answer is already written. to_json and restore
 * form a pair: the key names and the zone order of the deletion list have to agree between them.
 * Sign-in attempts are not in the saved form, so a sign-in caught between its two steps does not
 * survive a save and restore.
 */
#include "standin/service_state.h"

#include "standin/codec.h"

namespace zelnor::standin {

using nlohmann::json;

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // The replace handler swaps invalid UTF-8 for U+FFFD; with the default strict handler dump()
  // would throw on such a string.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json;charset=UTF-8");
}

void reply_wrong_code(httplib::Response& res) {
  reply_json(res, 400,
             {{"service_errors", json::array({json{{"code", "-21669"}, {"message", "Incorrect verification code."}}})},
              {"hasError", true}});
}

std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, malformed text comes back as a discarded value. Requiring an
  // object here lets callers use value(), which throws on other JSON types.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reply_json(res, 400, {{"hasError", true},
                          {"service_errors", json::array({json{{"code", "-1"}, {"message", "The body is not a JSON object."}}})}});
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> request_cookie(const httplib::Request& req, const std::string& name) {
  std::optional<std::string> found;
  for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    for (auto& [key, value] : parse_cookie_header(req.get_header_value("Cookie", i))) {
      if (key != name) continue;
      std::string v = value;
      // The size test keeps a lone quote character from counting as both ends. The value
      // "v=2:t=ab" in quotes becomes v=2:t=ab. The loops go on after a match, so the last cookie
      // of that name wins.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      found = v;
    }
  }
  return found;
}

json ServiceState::to_json() const {
  json tokens_json = json::object();
  for (const auto& [token, data] : tokens) {
    tokens_json[token] = {{"account", data.account}, {"session_id", data.session_id},
                          {"trusted", data.trusted}, {"needs_repair", data.needs_repair}};
  }
  json identity_json = json::object();
  for (const auto& [id, data] : identity) {
    identity_json[id] = {{"account", data.account}, {"scnt", data.scnt},
                         {"password_ok", data.password_ok}, {"verified", data.verified}};
  }
  json web_json = json::object();
  for (const auto& [token, data] : web) {
    web_json[token] = {{"account", data.account}, {"session_token", data.session_token}};
  }
  json deletions = json::array();
  for (std::size_t z = 0; z < scenario.zones.size(); ++z) {
    const Zone& zone = *scenario.zones[z];
    json names = json::array();
    for (std::size_t index : zone.deleted_by_stand_in()) names.push_back(zone.assets().asset(index).asset_name);
    // Pushed even when empty, because restore matches lists to zones by position alone.
    deletions.push_back(names);
  }
  return {{"tokens", tokens_json}, {"identity", identity_json}, {"web", web_json},
          {"trust_tokens", trust_tokens}, {"deleted", deletions}};
}

void ServiceState::restore(const json& saved) {
  // Account indexes are later used on scenario.accounts without a range check, so entries that do
  // not fit the current scenario are dropped here. With two accounts, 0 and 1 pass while 2 and -1
  // do not.
  auto valid_account = [&](const json& value) {
    return value.is_number_unsigned() && value.get<std::size_t>() < scenario.accounts.size();
  };
  // items() needs the objects to outlive the loops.
  const json saved_tokens = saved.value("tokens", json::object());
  const json saved_identity = saved.value("identity", json::object());
  const json saved_web = saved.value("web", json::object());
  const json saved_trust_tokens = saved.value("trust_tokens", json::object());
  for (const auto& [token, data] : saved_tokens.items()) {
    if (valid_account(data["account"])) {
      tokens[token] = {data["account"], data.value("session_id", ""), data.value("trusted", false),
                       data.value("needs_repair", false)};
    }
  }
  for (const auto& [id, data] : saved_identity.items()) {
    if (valid_account(data["account"])) {
      identity[id] = {data["account"], data.value("scnt", ""), data.value("password_ok", false),
                      data.value("verified", false)};
    }
  }
  for (const auto& [token, data] : saved_web.items()) {
    if (valid_account(data["account"])) web[token] = {data["account"], data.value("session_token", "")};
  }
  for (const auto& [token, account] : saved_trust_tokens.items()) {
    if (valid_account(account)) trust_tokens[token] = account;
  }
  const json& deletions = saved.value("deleted", json::array());
  // Stops at the shorter of the two lists, and names the zone no longer has are skipped, so a
  // state saved under another scenario restores only what still matches.
  for (std::size_t z = 0; z < deletions.size() && z < scenario.zones.size(); ++z) {
    Zone& zone = *scenario.zones[z];
    for (const auto& name : deletions[z]) {
      if (auto index = zone.assets().find_asset_record(name.get<std::string>())) zone.set_deleted(*index, true);
    }
  }
}

}  // namespace zelnor::standin
