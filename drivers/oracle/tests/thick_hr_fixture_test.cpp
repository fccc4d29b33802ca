// The thick catalogue reads over the HR fixture the thin tests serve from the fake listener:
// the same statement texts and binds must give the same records in both modes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/thick_driver.hpp"
#include "lumvex/oracle/thin_driver.hpp"

#include "hr_fixture.hpp"
#include "lumvex/oracle/thick_ops.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

using namespace lumvex;
using namespace lumvex::oracle;

namespace {

// The fixture's canned answers as a client connection: wire images become the text the
// client library hands over.
class HrFixtureClient final : public OracleClient {
 public:
  HrFixtureClient() : script_(fake_oracle::hr_script("hr")) {}
  std::vector<std::string> seen;

  OciResult<StatementKind> prepare(std::string_view sql) override {
    auto c = answer(sql, {});
    if (!c) return std::unexpected(missing());
    return c->columns.empty() ? StatementKind::Other : StatementKind::Select;
  }
  OciResult<OracleRows> query(std::string_view sql, std::span<const OracleBind> binds,
                              std::optional<std::size_t> max_rows) override {
    auto c = answer(sql, binds);
    if (!c) return std::unexpected(missing());
    if (c->error) return std::unexpected(error_of(*c));
    OracleRows out;
    for (const auto& col : c->columns) out.columns.push_back(OracleColumn{col.name, col.type == 2 ? "NUMBER" : "VARCHAR2", 0});
    for (const auto& row : c->rows) {
      if (max_rows && out.rows.size() >= *max_rows) break;
      std::vector<OracleCell> cells;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (!row[i].image) {
          cells.push_back(OracleCell::null());
        } else if (i < c->columns.size() && c->columns[i].type == 2) {
          auto n = oracle_thin::decode_number(oracle_thin::ByteView(row[i].image->data(), row[i].image->size()));
          cells.push_back(n ? OracleCell::text(n->value) : OracleCell::null());
        } else {
          cells.push_back(OracleCell::text(std::string(row[i].image->begin(), row[i].image->end())));
        }
      }
      out.rows.push_back(std::move(cells));
    }
    return out;
  }
  OciResult<std::uint64_t> execute(std::string_view sql, std::span<const OracleBind> binds) override {
    auto c = answer(sql, binds);
    if (!c) return std::unexpected(missing());
    if (c->error) return std::unexpected(error_of(*c));
    return c->row_count;
  }
  OciResult<void> commit() override { return {}; }
  OciResult<void> rollback() override { return {}; }
  OciResult<void> break_call() override { return {}; }
  void close() override {}
  bool is_open() const override { return true; }

 private:
  std::optional<fake_oracle::Canned> answer(std::string_view sql, std::span<const OracleBind> binds) {
    std::vector<std::optional<std::string>> b(binds.begin(), binds.end());
    seen.emplace_back(sql);
    return script_.resolve(std::string(sql), b);
  }
  static OracleClientError missing() {
    OracleClientError e;
    e.kind = OracleClientError::Kind::Oci;
    e.ora_code = 942;
    e.message = "ORA-00942: table or view does not exist";
    e.full_text = "OCI Error: " + e.message;
    return e;
  }
  static OracleClientError error_of(const fake_oracle::Canned& c) {
    OracleClientError e;
    e.kind = OracleClientError::Kind::Oci;
    e.ora_code = static_cast<std::int32_t>(c.error);
    e.message = c.error_text;
    e.full_text = "OCI Error: " + c.error_text;
    return e;
  }
  fake_oracle::Script script_;
};

TEST(OracleThickOnHrFixture, catalogue_records) {
  HrFixtureClient client;
  auto schemas = thick_query_schemas(client);
  ASSERT_TRUE(schemas) << schemas.error().message();
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), "HR"), schemas->end());

  auto columns = thick_query_columns(client, "hr", "emp");
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_FALSE(columns->empty());
  EXPECT_EQ(columns->front().name, "ID");
  EXPECT_TRUE(columns->front().is_primary_key);

  auto indexes = thick_query_indexes(client, "hr", "emp");
  ASSERT_TRUE(indexes) << indexes.error().message();
  EXPECT_FALSE(indexes->empty());
  auto constraints = thick_query_constraints(client, "HR", "EMP");
  ASSERT_TRUE(constraints) << constraints.error().message();
  EXPECT_FALSE(constraints->empty());
  auto fks = thick_query_foreign_keys(client, "HR", "EMP");
  ASSERT_TRUE(fks) << fks.error().message();
  EXPECT_FALSE(fks->empty());
  auto view = thick_query_view_definition(client, "HR", "EMP_VIEW");
  ASSERT_TRUE(view);
  ASSERT_TRUE(*view);
  EXPECT_EQ(view->value().rfind("CREATE VIEW \"HR\".\"EMP_VIEW\" AS\n", 0), 0u);
  auto ddl = thick_query_table_ddl(client, "hr", "emp");
  ASSERT_TRUE(ddl) << ddl.error().message();
  EXPECT_EQ(ddl->rfind("CREATE TABLE", 0), 0u);
  EXPECT_FALSE(thick_query_view_definition(client, "HR", "NO_SUCH_VIEW").value());
}

template <class T>
T hrfx_await(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  io.restart();
  return std::move(*out);
}

// One catalogue call in both modes: both succeed with the same record.
template <class T>
void hrfx_expect_same(boost::asio::io_context& io, AsyncResult<T> thin, AsyncResult<T> thick, const std::string& what) {
  auto a = hrfx_await(io, std::move(thin));
  auto b = hrfx_await(io, std::move(thick));
  ASSERT_TRUE(a) << what << " (thin): " << a.error().message();
  ASSERT_TRUE(b) << what << " (thick): " << b.error().message();
  EXPECT_EQ(*a, *b) << what;
}

// Both modes over one fixture: the thin driver through the fake listener, the thick one
// through the fixture's answers as a client connection. Every catalogue record must match,
// including other schemas' listings and objects that do not exist.
TEST(OracleThickOnHrFixture, catalogue_records_match_thin_mode) {
  fake_oracle::FakeListener listener(fake_oracle::hr_script("hr"));
  boost::asio::io_context io;
  OracleFactoryOptions fo;
  fo.client_present = [] { return false; };
  fo.thin = make_thin_backend(fake_oracle::hr_thin_config());
  OracleDriverFactory factory(std::move(fo));
  auto made = hrfx_await(io, factory.create_driver(fake_oracle::hr_connect_request(listener.port())));
  ASSERT_TRUE(made) << made.error().message();
  DriverPtr thin = *made;
  DriverPtr thick = make_oracle_thick_driver("HR", std::make_shared<HrFixtureClient>());

  hrfx_expect_same(io, thin->get_schemas(), thick->get_schemas(), "schemas");
  for (const char* schema : {"HR", "hr", "SALES", "NOBODY"}) {
    hrfx_expect_same(io, thin->get_tables(schema), thick->get_tables(schema), std::string("tables of ") + schema);
    if (std::string_view(schema) != "NOBODY") EXPECT_FALSE(hrfx_await(io, thin->get_tables(schema)).value().empty());
  }
  struct Object {
    const char* schema;
    const char* table;
  };
  const Object objects[] = {{"hr", "EMP"}, {"HR", "emp"}, {"HR", "DEPT"}, {"HR", "EMP_VIEW"}, {"HR", "NO_SUCH"}};
  for (const auto& o : objects) {
    const std::string what = std::string(o.schema) + "." + o.table;
    hrfx_expect_same(io, thin->get_columns(o.schema, o.table), thick->get_columns(o.schema, o.table), "columns " + what);
    hrfx_expect_same(io, thin->get_indexes(o.schema, o.table), thick->get_indexes(o.schema, o.table), "indexes " + what);
    hrfx_expect_same(io, thin->get_constraints(o.schema, o.table), thick->get_constraints(o.schema, o.table),
                     "constraints " + what);
    hrfx_expect_same(io, thin->get_foreign_keys(o.schema, o.table), thick->get_foreign_keys(o.schema, o.table),
                     "foreign keys " + what);
    if (std::string_view(o.table) == "EMP" || std::string_view(o.table) == "emp") {
      hrfx_expect_same(io, thin->get_table_ddl(o.schema, o.table), thick->get_table_ddl(o.schema, o.table), "DDL " + what);
    } else {
      // No DDL for a view or a missing table: both modes fail with the server's ORA-31603.
      auto a = hrfx_await(io, thin->get_table_ddl(o.schema, o.table));
      auto b = hrfx_await(io, thick->get_table_ddl(o.schema, o.table));
      ASSERT_FALSE(a) << what;
      ASSERT_FALSE(b) << what;
      EXPECT_NE(a.error().message().find("ORA-31603"), std::string::npos) << a.error().message();
      EXPECT_NE(b.error().message().find("ORA-31603"), std::string::npos) << b.error().message();
    }
    hrfx_expect_same(io, thin->get_view_definition(o.schema, o.table), thick->get_view_definition(o.schema, o.table),
                     "view " + what);
  }
  // The bulk loads over the listing: the same items, in the same order.
  const std::vector<std::string> tables{"DEPT", "EMP", "EMP_VIEW"};
  hrfx_expect_same(io, thin->get_all_columns("HR", tables), thick->get_all_columns("HR", tables), "all columns");
  hrfx_expect_same(io, thin->get_all_indexes("HR", tables), thick->get_all_indexes("HR", tables), "all indexes");
  hrfx_expect_same(io, thin->get_all_foreign_keys("HR", tables), thick->get_all_foreign_keys("HR", tables),
                   "all foreign keys");
  EXPECT_EQ(thin->get_metadata(), thick->get_metadata());
  (void)hrfx_await(io, thin->close());
}

}  // namespace
