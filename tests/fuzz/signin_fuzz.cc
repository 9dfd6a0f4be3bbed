// Password sign-in against hostile answers: the SRP challenge of the init
// reply (salt, B, c, iteration, protocol of any type or missing), the
// complete and repair replies, then the account login. The input is the JSON
// script of the local server's replies, in the order the exchanges happen.
// Replies are captured through the response observer and written out the
// way a failed sign-in writes them. Sign-in may only fail with the client's typed
// errors (a body that is not JSON fails as its JSON error).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/run/account_run.h"
#include "client/log.h"
#include "fuzz/fuzz_env.h"
#include "client/service.h"
#include "fuzz/json_mutator.h"
#include "fuzz/scripted_server.h"
#include "support/temp_dir.h"

namespace {

zelnor::fuzz::ScriptedServer* server;
zelnor::testing::TempDir* cookies;
zelnor::TrelvaneService* service;
std::vector<nlohmann::ordered_json>* records;

// The iteration count is the service's to choose, without a cap; counts in
// the millions would only time the key stretching.
constexpr long long MAX_ITERATIONS = 1000;

void cap_iterations(nlohmann::ordered_json& script) {
  if (!script.is_array()) return;
  for (auto& reply : script) {
    if (!reply.is_object()) continue;
    auto body = reply.find("body");
    if (body == reply.end() || !body->is_object()) continue;
    auto iteration = body->find("iteration");
    if (iteration != body->end() && iteration->is_number() && iteration->get<double>() > MAX_ITERATIONS) {
      *iteration = MAX_ITERATIONS;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelnor::fuzz::quiet_in_memory_process();
  server = new zelnor::fuzz::ScriptedServer;
  records = new std::vector<nlohmann::ordered_json>;
  cookies = new zelnor::testing::TempDir;
  setenv("ZELNOR_SERVICE_ORIGIN", server->url().c_str(), 1);
  service = new zelnor::TrelvaneService(
      "com", "user@example.com", [] { return std::optional<std::string>(); },
      [](const nlohmann::ordered_json& record) { records->push_back(record); }, cookies->path().string(), "client-id",
      5.0);
  return 0;
}

ZELNOR_FUZZ_JSON_MUTATOR

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto script = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (!script.is_array()) return 0;
  cap_iterations(script);
  server->load(script);
  service->session_data() = nlohmann::ordered_json::object();
  service->session().cookies().clear_all();
  records->clear();
  try {
    service->_authenticate_srp("correct horse battery staple");
    service->account_login();
    (void)service->requires_2sa();
    (void)service->requires_2fa();
  } catch (const zelnor::TrelvaneException&) {
  } catch (const zelnor::HttpTransferError&) {
  } catch (const nlohmann::json::exception&) {
  }
  // A failed sign-in writes its captured exchanges to the debug log.
  zelnor::dump_responses([](std::string_view text) { (void)text; }, *records);
  return 0;
}
