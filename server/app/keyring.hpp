#pragma once
// Headless runs with the window's key store: the master key kept in the Secret Service
// opens secrets.enc in the data directory, so the routes that keep passwords work.
#include "lumvex/core/async.hpp"
#include "wiring.hpp"

namespace lumvex::app {

// Fills the secret-store members of options. Resolves the data directory the way the window
// does (writing a defaulted one back to LUMVEXDB_DATA_DIR), so call it before threads start.
void attach_desktop_keyring(WiringOptions& options);

// Opens the secrets file with the stored master key, or creates the key when neither key nor
// file exists. Never fails: a failure is logged and the store stays locked.
Task<void> unlock_desktop_keyring(const WiringOptions& options);

}  // namespace lumvex::app
