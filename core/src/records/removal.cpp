#include "lumvex/core/records/removal.hpp"

namespace lumvex {

void remove_scratchpads_by_id(std::vector<Scratchpad>& pads, std::string_view id) {
  std::erase_if(pads, [id](const Scratchpad& s) { return s.id == id; });
}

void remove_saved_connections_by_id(std::vector<SavedConnection>& connections, std::string_view id) {
  std::erase_if(connections, [id](const SavedConnection& c) { return c.id == id; });
}

void remove_vault_descriptors_by_id(std::vector<VaultDescriptor>& descriptors, std::string_view vault_id) {
  std::erase_if(descriptors, [vault_id](const VaultDescriptor& d) { return d.vault_id == vault_id; });
}

}  // namespace lumvex
