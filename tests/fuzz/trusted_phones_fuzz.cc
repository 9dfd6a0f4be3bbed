// The trusted-phone page: HTML whose boot-args script holds the numbers. The
// reader promises never to throw, so no exception is caught here; every
// number found must also go into the SMS requests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/sms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const zelnor::TrustedPhoneContextProvider context{"com", {"client", "scnt", "session"}};
  for (const auto& device : zelnor::parse_trusted_phone_numbers_response(200, page)) {
    (void)zelnor::build_send_sms_code_request(context, device.id).json->dump();
    (void)zelnor::build_verify_sms_code_request(context, device.id, "123456").json->dump();
  }
  return 0;
}
