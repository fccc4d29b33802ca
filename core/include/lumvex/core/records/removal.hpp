#pragma once
// Removal by identifier from the stored documents' lists: every entry with an exactly equal
// id goes, the others keep their order.
#include <string_view>
#include <vector>

#include "lumvex/core/connection.hpp"
#include "lumvex/core/profile.hpp"

namespace lumvex {

void remove_scratchpads_by_id(std::vector<Scratchpad>& pads, std::string_view id);
void remove_saved_connections_by_id(std::vector<SavedConnection>& connections, std::string_view id);
void remove_vault_descriptors_by_id(std::vector<VaultDescriptor>& descriptors, std::string_view vault_id);

}  // namespace lumvex
