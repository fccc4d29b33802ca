#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lumvex::oracle_thin {
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// An immutable byte block that several readers may share.
using SharedBytes = std::shared_ptr<const Bytes>;
}  // namespace lumvex::oracle_thin
