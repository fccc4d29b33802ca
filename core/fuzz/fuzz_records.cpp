// The first byte picks a top-level record reader; the rest is its input. Stored documents
// that read must write and read back to the same record and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumvex/core/json/record.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/stored.hpp"

namespace {

// Text checks only: an accepted record must write to text that reads back and writes again to the
// identical string. The records themselves are never compared.
template <class T>
void round_trip(std::string_view text) {
  auto r = lumvex::json::read_text<T>(text);
  if (!r) {
    if (r.error().line() == 0) std::abort();
    return;
  }
  const std::string once = lumvex::json::write_text(*r);
  auto back = lumvex::json::read_text<T>(once);
  if (!back) std::abort();
  if (lumvex::json::write_text(*back) != once) std::abort();
}

// Request types are only read, under the same nonzero-line rule for errors.
template <class T>
void read_only(std::string_view text) {
  auto r = lumvex::json::read_text<T>(text);
  if (!r && r.error().line() == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty input has no selector byte.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace lumvex;
  // Cases 0–22 are explicit and 23 falls to default: a first byte of 47 gives 47 % 24 = 23, a
  // ScratchpadCell.
  switch (data[0] % 24) {
    case 0: round_trip<Profile>(text); break;
    case 1: round_trip<Workspace>(text); break;
    case 2: round_trip<SavedConnection>(text); break;
    case 3: round_trip<AdvancedOptions>(text); break;
    case 4: round_trip<ProfileSettings>(text); break;
    case 5: round_trip<UiState>(text); break;
    case 6: round_trip<GraphState>(text); break;
    case 7: round_trip<VaultDescriptor>(text); break;
    // These results are discarded, so for these readers the fuzzer only catches crashes and
    // sanitizer reports.
    case 8: (void)read_connect_request_json("application/json", text); break;
    case 9: (void)read_set_log_level_request_json("application/json", text); break;
    case 10: (void)read_filter_list(text); break;
    case 11: (void)read_table_page_query(text); break;
    case 12: (void)read_export_download_query(text); break;
    case 13: read_only<ChatRequest>(text); break;
    case 14: read_only<SaveScratchpadRequest>(text); break;
    case 15: read_only<UpdateRequest>(text); break;
    case 16: read_only<ConfirmRequest>(text); break;
    case 17: read_only<TokenResponse>(text); break;
    case 18: read_only<QueryTabsRequest>(text); break;
    case 19: read_only<AutocompleteBody>(text); break;
    case 20: read_only<AddVaultRequest>(text); break;
    case 21: (void)read_audit_query(text); break;
    case 22: (void)read_start_request_json("application/json", text); break;
    default: round_trip<ScratchpadCell>(text); break;
  }
  return 0;
}
