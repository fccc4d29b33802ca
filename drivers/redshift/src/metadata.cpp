#include "redshift_impl.hpp"

namespace lumvex::redshift {

DatabaseMetadata redshift_metadata() {
  DatabaseMetadata m;
  m.database_type = "redshift";
  auto t = [](std::string id, std::string label, TypeCategory c, bool len = false, bool prec = false) {
    return TypeDefinition{std::move(id), std::move(label), c, len, prec};
  };
  m.type_definitions = {
      t("integer", "Integer", TypeCategory::Numeric),
      t("bigint", "Big Integer", TypeCategory::Numeric),
      t("numeric", "Numeric", TypeCategory::Numeric, false, true),
      t("real", "Real", TypeCategory::Numeric),
      t("double precision", "Double", TypeCategory::Numeric),
      t("boolean", "Boolean", TypeCategory::Boolean),
      t("varchar", "Varchar", TypeCategory::Text, true),
      t("char", "Char", TypeCategory::Text, true),
      t("text", "Text", TypeCategory::Text),
      t("date", "Date", TypeCategory::Datetime),
      t("timestamp", "Timestamp", TypeCategory::Datetime),
      t("timestamptz", "Timestamp TZ", TypeCategory::Datetime),
      t("super", "SUPER", TypeCategory::Json),
  };
  m.operators = {"=", "!=", "<", ">", "<=", ">=", "LIKE", "ILIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL",
                 "IS NOT NULL", "BETWEEN"};
  m.capabilities = Capabilities{true, false, true, false, true};
  return m;
}

}  // namespace lumvex::redshift
