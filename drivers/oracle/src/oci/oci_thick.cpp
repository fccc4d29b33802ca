#include "lumvex/oracle/oci_thick.hpp"

#include <mutex>

#include "lumvex/oracle/oic_detect.hpp"
#include "lumvex/oracle/thick_driver.hpp"

namespace lumvex::oracle {

ThickConnectCall oci_thick_connect_call(std::filesystem::path folder) {
  struct Loaded {
    std::once_flag once;
    OciResult<std::shared_ptr<OciLibrary>> lib = std::unexpected(OracleClientError{});
  };
  auto loaded = std::make_shared<Loaded>();
  return [folder = std::move(folder), loaded](std::string_view user, const SecretString& password,
                                              std::string_view connect_string) -> ThickConnectResult {
    std::call_once(loaded->once, [&] { loaded->lib = load_oci_library(folder); });
    if (!loaded->lib) return std::unexpected(loaded->lib.error());
    auto client = std::make_shared<OciClient>(*loaded->lib);
    if (auto r = client->connect(user, password, connect_string); !r) return std::unexpected(r.error());
    return ThickConnection(std::shared_ptr<OracleClient>(std::move(client)));
  };
}

std::shared_ptr<OracleClient> thick_client(const ThickConnection& connection) {
  return std::static_pointer_cast<OracleClient>(connection);
}

SchemaAnswer oci_current_schema(const ThickConnection& connection) {
  auto client = thick_client(connection);
  auto r = client->query("SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') AS s FROM DUAL", {}, 1);
  if (!r) return SchemaAnswer{SchemaAnswer::Status::QueryFailed, std::nullopt, r.error().full_text};
  SchemaAnswer out;
  if (!r->rows.empty() && !r->rows[0].empty())
    if (auto t = r->rows[0][0].as_text()) out.schema = std::string(*t);
  return out;
}

ThickBackend oci_thick_backend(std::filesystem::path folder) {
  ThickBackend b;
  b.connect = oci_thick_connect_call(std::move(folder));
  b.current_schema = oci_current_schema;
  b.make_driver = [](std::string schema, ThickConnection connection) {
    return make_oracle_thick_driver(std::move(schema), thick_client(connection));
  };
  return b;
}

ThickBackend configured_thick_backend() {
  ThickBackend b = oci_thick_backend({});
  auto once = std::make_shared<std::once_flag>();
  auto call = std::make_shared<ThickConnectCall>();
  b.connect = [once, call](std::string_view user, const SecretString& password, std::string_view cs) {
    std::call_once(*once, [&] { *call = oci_thick_connect_call(instant_client_dir().value_or("")); });
    return (*call)(user, password, cs);
  };
  return b;
}

}  // namespace lumvex::oracle
