#pragma once
#include <filesystem>
#include <memory>

#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/oci_client.hpp"

namespace lumvex::oracle {

// The factory's blocking thick calls over the client library in `folder` (loaded once, by
// absolute path). A connection holds an OracleClient; it closes when the last owner lets go.
ThickConnectCall oci_thick_connect_call(std::filesystem::path folder);
SchemaAnswer oci_current_schema(const ThickConnection& connection);
std::shared_ptr<OracleClient> thick_client(const ThickConnection& connection);

// The factory's thick back-end over the client library in `folder`.
ThickBackend oci_thick_backend(std::filesystem::path folder);
// The same over the folder the client probe uses (instant_client_dir), read at connect.
ThickBackend configured_thick_backend();

}  // namespace lumvex::oracle
