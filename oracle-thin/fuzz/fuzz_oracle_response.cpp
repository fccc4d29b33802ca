// The response parsers on arbitrary bytes: the first byte picks the field version, the rest is
// one answer, also fed in two packets.
#include <cstddef>
#include <cstdint>

#include "lumvex/oracle_thin/messages/response.hpp"

using namespace lumvex::oracle_thin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t versions[] = {7, 8, 17, 18, 20, 24};
  ProtocolCapabilities caps = new_protocol_capabilities();
  caps.ttc_field_version = versions[data[0] % 6];
  const ByteView payload(data + 1, size - 1);
  (void)parse_query_response(payload, caps, {});
  (void)parse_dml_response(payload);
  (void)parse_error_response(payload);
  QueryResponseReader reader(caps.ttc_field_version, {});
  const std::size_t cut = data[0] % payload.size();
  if (cut >= 2) {
    (void)reader.feed_packet(payload.first(cut));
    (void)reader.feed(payload.subspan(cut));
  }
  return 0;
}
