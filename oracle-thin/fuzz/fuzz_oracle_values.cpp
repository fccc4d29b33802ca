// The value decoders on arbitrary images; whatever decodes must encode back without failing.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/number.hpp"
#include "lumvex/oracle_thin/types/oson.hpp"
#include "lumvex/oracle_thin/types/pickle.hpp"
#include "lumvex/oracle_thin/types/vector.hpp"

using namespace lumvex::oracle_thin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView b(data, size);
  if (auto n = decode_number(b); n && !n->is_max_negative && size <= 22) (void)encode_number(n->value);
  (void)decode_number_i64(b);
  (void)decode_timestamp(b);
  if (auto v = decode_vector(b)) (void)encode_vector(*v);
  if (auto j = decode_oson(b)) (void)encode_oson(*j);
  for (auto [kind, type] : {std::pair{CollectionTypeInfo::Varray, OracleType::Number},
                            std::pair{CollectionTypeInfo::IndexBy, OracleType::Varchar},
                            std::pair{CollectionTypeInfo::NestedTable, OracleType::Boolean}}) {
    CollectionTypeInfo info;
    info.collection_kind = kind;
    info.element_type = type;
    if (auto o = decode_db_object(info, b)) (void)encode_pickle(*o, info);
  }
  return 0;
}
