#pragma once

namespace lumvex::oracle_thin {

// The forms a caller picks for the types that have more than one sensible cell: the same
// style gives the same cell whether a row is read straight into cells or through values.
struct CellStyle {
  char date_time_separator = ' ';  // between the date and the time of DATE and TIMESTAMP
  bool binary_as_hex = false;      // RAW and LONG RAW as lower-case hex text instead of bytes
  bool lob_placeholder = false;    // a LOB that is not null as "<LOB>"
};

}  // namespace lumvex::oracle_thin
