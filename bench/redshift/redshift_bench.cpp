// The PostgreSQL-protocol benchmark through the Redshift driver, on the stand-in server.
#include "lumvex/redshift/redshift_driver.hpp"
#include "wire_bench.hpp"

int main() {
  const lumvex::redshift::RedshiftDriverFactory factory;
  return lumvex::bench::run_wire_bench({"bench_redshift", factory, lumvex::DatabaseType::Redshift, "lumvex_rs_bench"});
}
