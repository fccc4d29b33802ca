#pragma once
#include "lumvex/core/driver.hpp"

namespace lumvex::bench {

// One driver of the PostgreSQL protocol to measure against psql on the same server.
struct WireBenchTarget {
  const char* program;             // named in messages
  const DriverFactory& factory;
  DatabaseType type;
  const char* schema;              // a scratch schema, dropped and made again
};

// Prints the figures; 0 on success.
int run_wire_bench(const WireBenchTarget& target);

}  // namespace lumvex::bench
