// Any input as a vault service answer: the error-answer scan and every reader of an
// answer's parts (records, shared folders, folder listings, files, app data) must return
// a value or an error, never crash, whatever the service sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/files.hpp"
#include "lumvex/vault_sdk/folders.hpp"
#include "lumvex/vault_sdk/operations.hpp"
#include "lumvex/vault_sdk/records.hpp"
#include "lumvex/vault_sdk/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumvex::vault_sdk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)error_answer_names_a_key(text);
  (void)app_data_from_json(text);
  (void)url_safe_str_to_int(text);
  auto map = parse_json_to_map(text);
  if (!map) return 0;
  const lumvex::Bytes key(32, 0x5a);
  (void)record_from_json(*map, key, std::nullopt);
  (void)shared_folder_from_json(*map, key);
  (void)folder_from_json(*map, key);
  (void)file_from_json(*map, key);
  (void)read_folder_listing(*map, key);
  return 0;
}
