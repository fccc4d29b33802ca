#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "lumvex/core/cell_value.hpp"

namespace lumvex {

// Where a driver's value conversion puts one cell. A result fills its compact rows through
// it, and single values (keys, probes, tests) become a CellValue through CellValueSink, so
// both come from one conversion.
class CellSink {
 public:
  virtual ~CellSink() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(std::int64_t n) = 0;
  virtual void real(double d) = 0;
  virtual void text(std::string_view s) = 0;
  // The engine's JSON text; false (and nothing kept) when it is not one JSON value.
  virtual bool json(std::string_view document) = 0;
  virtual void bytes(std::span<const std::uint8_t> b) = 0;
  void bytes(std::string_view b) {
    bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  }
};

class CellValueSink final : public CellSink {
 public:
  void null() override { value = CellValue::null(); }
  void boolean(bool b) override { value = CellValue::boolean(b); }
  void integer(std::int64_t n) override { value = CellValue::integer(n); }
  void real(double d) override { value = CellValue::real(d); }
  void text(std::string_view s) override { value = CellValue::text(std::string(s)); }
  bool json(std::string_view document) override;
  void bytes(std::span<const std::uint8_t> b) override { value = CellValue::bytes(Bytes(b.begin(), b.end())); }
  using CellSink::bytes;

  CellValue value;
};

}  // namespace lumvex
