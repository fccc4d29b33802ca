#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lumvex/core/json/value.hpp"

namespace lumvex {

using Bytes = std::vector<std::uint8_t>;

// The common value of one result cell, produced by every driver.
// Alternatives in this order: Null, Bool, Int, Float, Text, Json, Bytes.
struct CellValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Variant = std::variant<Null, bool, std::int64_t, double, std::string, JsonValue, Bytes>;
  Variant v;

  CellValue() = default;
  static CellValue null() { return {}; }
  static CellValue boolean(bool b) { return CellValue{Variant{b}}; }
  static CellValue integer(std::int64_t i) { return CellValue{Variant{i}}; }
  static CellValue real(double d) { return CellValue{Variant{d}}; }
  static CellValue text(std::string s) { return CellValue{Variant{std::move(s)}}; }
  static CellValue json(JsonValue j) { return CellValue{Variant{std::move(j)}}; }
  static CellValue bytes(Bytes b) { return CellValue{Variant{std::move(b)}}; }

  bool is_null() const noexcept { return std::holds_alternative<Null>(v); }
  bool operator==(const CellValue&) const = default;

 private:
  explicit CellValue(Variant x) : v(std::move(x)) {}
};

using Row = std::vector<CellValue>;

}  // namespace lumvex
