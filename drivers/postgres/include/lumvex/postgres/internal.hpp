#pragma once
// The connection layer of this driver, for drivers of servers that speak the same
// protocol: one libpq wrapper, pool glue, statement reader and value decoders for all.
#include "../../../src/catalog.hpp"
#include "../../../src/connection.hpp"
#include "../../../src/driver.hpp"
#include "../../../src/sql.hpp"
#include "../../../src/statement.hpp"
#include "../../../src/values.hpp"
