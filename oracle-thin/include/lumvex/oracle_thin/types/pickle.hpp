#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lumvex/oracle_thin/buffer/write.hpp"
#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

// What both directions of a collection image need to know of its type.
struct CollectionTypeInfo {
  enum Kind : std::uint8_t { IndexBy = 0, NestedTable = 1, Varray = 2 };
  std::string schema;
  std::string name;
  std::optional<std::string> package;
  bool is_collection = true;
  std::uint8_t collection_kind = Varray;  // the image carries kind + 1
  std::optional<OracleType> element_type;  // none reads as VARCHAR2
};

// "schema.name", or "schema.package.name".
std::string format_type_name(const CollectionTypeInfo& info);

// The length prefix of pickle images: one byte up to 245, else 0xFE and 4 big-endian bytes.
ThinResult<void> write_pickle_length(WriteBuffer& w, std::size_t n);
// One element of a collection image, its form chosen by the kind and the element type code.
ThinResult<void> write_pickle_value(WriteBuffer& w, const OracleValue& v, std::uint8_t element_type);

// A collection image into its elements; an empty image is an empty collection.
ThinResult<DbObject> decode_db_object(const CollectionTypeInfo& info, ByteView image);
ThinResult<Bytes> encode_pickle(const DbObject& object, const CollectionTypeInfo& info);

// The value of an object column whose image is a collection (flag 0x08 of its first byte):
// the column's type, read as a varray. An image that does not decode fails the column.
ThinResult<OracleValue> read_collection_column(const ColumnInfo& column, const Bytes& image);

}  // namespace lumvex::oracle_thin
