#pragma once
// For tests only: one driver conversion run into both sinks, so a result's compact rows can
// be checked against the JSON of the single value the same conversion gives.
#include <cmath>
#include <functional>
#include <string>

#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/core/result_rows.hpp"

namespace lumvex::driver_support::testing {

// Empty when the row text of the cell is the value's JSON and reads back as the value.
inline std::string sink_mismatch(const std::function<void(CellSink&)>& convert) {
  CellValueSink single;
  convert(single);
  std::string expected;
  JsonWriter w(expected);
  json_write(w, single.value);
  ResultRows rows;
  rows.begin_row();
  convert(rows);
  rows.end_row();
  if (rows.size() != 1 || rows[0].size() != 1) return "not one cell";
  const CellView cell = rows[0].cell(0);
  std::string out;
  if (cell.json() != expected) out += "row text " + std::string(cell.json()) + " but value " + expected + ";";
  const CellValue back = cell.to_value();
  const auto* a = std::get_if<double>(&back.v);
  const auto* b = std::get_if<double>(&single.value.v);
  const bool both_nan = a && b && std::isnan(*a) && std::isnan(*b);
  if (!both_nan && !(back == single.value)) out += " reads back as another value;";
  return out;
}

}  // namespace lumvex::driver_support::testing
