// The response pipeline of the HTTP session and its mapping of failed
// exchanges to typed errors. The input is a JSON map: "replies", the script
// the local server answers with (the first reply, then one per redirect),
// and "two_step", whether the account needs two-step verification.
// The session may only fail with the errors it documents.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "client/log.h"
#include "fuzz/fuzz_env.h"
#include "client/session.h"
#include "fuzz/json_mutator.h"
#include "fuzz/scripted_server.h"

namespace {

zelnor::fuzz::ScriptedServer* server;
zelnor::testing::FakeOwner* owner;
zelnor::TrelvaneSession* session;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelnor::fuzz::quiet_in_memory_process();
  zelnor::Logger::get("").set_level(zelnor::LogSeverity::DEBUG);  // the trace scrubs bodies too
  server = new zelnor::fuzz::ScriptedServer;
  owner = new zelnor::testing::FakeOwner;
  owner->timeout = 5.0;
  session = new zelnor::TrelvaneSession(*owner, {});
  return 0;
}

ZELNOR_FUZZ_JSON_MUTATOR

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (!input.is_object()) return 0;
  const auto replies = input.find("replies");
  server->load(replies == input.end() ? nlohmann::ordered_json::array() : *replies);
  const auto two_step = input.find("two_step");
  owner->two_step = two_step != input.end() && two_step->is_boolean() && two_step->get<bool>();
  owner->data = nlohmann::ordered_json::object();
  session->cookies().clear_all();
  try {
    zelnor::RequestOptions options;
    options.json = {{"accountName", "user@example.com"}, {"password", "secret"}};
    zelnor::Response response = session->post(server->url("/appleauth/auth/signin"), options);
    (void)response.json();
  } catch (const zelnor::TrelvaneException&) {
  } catch (const zelnor::HttpTransferError&) {
  } catch (const nlohmann::json::parse_error&) {
    // json() of a body that is not JSON: its documented failure.
  }
  return 0;
}
