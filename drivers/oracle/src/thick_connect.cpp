#include "lumvex/oracle/thick_connect.hpp"

namespace lumvex::oracle {

bool is_final_thick_connect_error(const OracleClientError& e) {
  if (e.kind != OracleClientError::Kind::Oci && e.kind != OracleClientError::Kind::Dpi) return false;
  return e.ora_code == 1017 || (e.ora_code >= 28000 && e.ora_code <= 28003);
}

ThickConnectResult connect_thick_with_fallback(const ThickConnectCall& connect, std::string user, SecretString password,
                                               std::string primary, std::optional<std::string> fallback) {
  auto first = connect(user, password, primary);
  if (first || !fallback) return first;
  // A refused password is not tried a second time.
  if (is_final_thick_connect_error(first.error())) return first;
  return connect(user, password, *fallback);
}

}  // namespace lumvex::oracle
