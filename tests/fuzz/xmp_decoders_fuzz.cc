// The decoders of the encoded fields of an asset record: the adjustment data
// (Base64 of raw DEFLATE of JSON), the keyword and location property lists
// and the Base64 UTF-8 texts. The first byte picks the field and the form;
// the rest is the decoded payload, so mutations reach past the Base64 and
// DEFLATE layers. Malformed data may only fail as the documented errors.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "app/metadata/xmp_sidecar.h"
#include "client/encoding.h"

namespace {

std::string deflate_raw(std::string_view bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string field;
  std::string encoded;
  switch (data[0] % 7) {
    case 0: field = "adjustmentSimpleDataEnc"; encoded = zelnor::base64_encode(deflate_raw(payload)); break;
    case 1: field = "adjustmentSimpleDataEnc"; encoded = zelnor::base64_encode(payload); break;
    case 2: field = "keywordsEnc"; encoded = zelnor::base64_encode(payload); break;
    case 3: field = "locationEnc"; encoded = zelnor::base64_encode(payload); break;
    case 4: field = "captionEnc"; encoded = zelnor::base64_encode(payload); break;
    case 5: field = "extendedDescEnc"; encoded = std::string(payload); break;  // the Base64 text itself
    default: field = "adjustmentSimpleDataEnc"; encoded = std::string(payload); break;
  }
  nlohmann::ordered_json record = {
      {"fields", {{field, {{"value", encoded}}}, {"assetDate", {{"value", 1700000000000}}}}}};
  try {
    const zelnor::XMPMetadata metadata = zelnor::build_metadata(record);
    (void)zelnor::serialize_xmp(zelnor::generate_xml(metadata));
  } catch (const std::runtime_error&) {
    // Malformed cloud data: the asset's handling ends with this error.
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
