// The PostgreSQL-protocol benchmark through the PostgreSQL driver.
#include "lumvex/postgres/postgres_driver.hpp"
#include "wire_bench.hpp"

int main() {
  const lumvex::postgres::PostgresDriverFactory factory;
  return lumvex::bench::run_wire_bench({"bench_postgres", factory, lumvex::DatabaseType::Postgres, "lumvex_bench"});
}
