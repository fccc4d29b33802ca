// The thick catalogue reads over the HR fixture the thin tests serve from the fake listener:
// the same statement texts and binds must give the same records in both modes.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/thick_driver.hpp"
#include "lumvex/oracle/thin_driver.hpp"

#include "hr_fixture.hpp"
#include "lumvex/oracle/rows.hpp"
#include "lumvex/oracle/thick_ops.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

using namespace lumvex;
using namespace lumvex::oracle;

namespace {

// The fixture's canned answers as a client connection: wire images become the text the
// client library hands over.
class HrFixtureClient final : public OracleClient {
 public:
  explicit HrFixtureClient(fake_oracle::Script script = fake_oracle::hr_script("hr")) : script_(std::move(script)) {}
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

  auto columns = thick_query_columns(client, "HR", "EMP");
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_FALSE(columns->empty());
  EXPECT_EQ(columns->front().name, "ID");
  EXPECT_TRUE(columns->front().is_primary_key);

  auto indexes = thick_query_indexes(client, "HR", "EMP");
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
  auto ddl = thick_query_table_ddl(client, "HR", "EMP");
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
// A thin-mode driver from the factory, connected to the fake listener.
Result<DriverPtr> hrfx_thin_driver(boost::asio::io_context& io, fake_oracle::FakeListener& listener) {
  OracleFactoryOptions fo;
  fo.client_present = [] { return false; };
  fo.thin = make_thin_backend(fake_oracle::hr_thin_config());
  OracleDriverFactory factory(std::move(fo));
  return hrfx_await(io, factory.create_driver(fake_oracle::hr_connect_request(listener.port())));
}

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
  auto made = hrfx_thin_driver(io, listener);
  ASSERT_TRUE(made) << made.error().message();
  DriverPtr thin = *made;
  DriverPtr thick = make_oracle_thick_driver("HR", std::make_shared<HrFixtureClient>());

  hrfx_expect_same(io, thin->get_schemas(), thick->get_schemas(), "schemas");
  // Names are matched as stored: "hr" is no schema of this database.
  struct Listing {
    const char* schema;
    bool listed;
  };
  for (const Listing l : {Listing{"HR", true}, Listing{"hr", false}, Listing{"SALES", true}, Listing{"NOBODY", false}}) {
    hrfx_expect_same(io, thin->get_tables(l.schema), thick->get_tables(l.schema), std::string("tables of ") + l.schema);
    EXPECT_EQ(hrfx_await(io, thin->get_tables(l.schema)).value().empty(), !l.listed) << l.schema;
  }
  struct Object {
    const char* schema;
    const char* table;
  };
  const Object objects[] = {{"hr", "EMP"},      {"HR", "emp"},     {"HR", "DEPT"},
                            {"HR", "EMP_VIEW"}, {"HR", "NO_SUCH"}, {"HR", "Emp"}};
  for (const auto& o : objects) {
    const std::string what = std::string(o.schema) + "." + o.table;
    hrfx_expect_same(io, thin->get_columns(o.schema, o.table), thick->get_columns(o.schema, o.table), "columns " + what);
    hrfx_expect_same(io, thin->get_indexes(o.schema, o.table), thick->get_indexes(o.schema, o.table), "indexes " + what);
    hrfx_expect_same(io, thin->get_constraints(o.schema, o.table), thick->get_constraints(o.schema, o.table),
                     "constraints " + what);
    hrfx_expect_same(io, thin->get_foreign_keys(o.schema, o.table), thick->get_foreign_keys(o.schema, o.table),
                     "foreign keys " + what);
    if (std::string_view(o.schema) == "HR" && std::string_view(o.table) == "EMP") {
      hrfx_expect_same(io, thin->get_table_ddl(o.schema, o.table), thick->get_table_ddl(o.schema, o.table), "DDL " + what);
    } else {
      // No DDL for a view or a table the fixture has none for: both modes fail with the server's ORA-31603.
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

namespace {

// HR.T (ID NUMBER PRIMARY KEY, NAME VARCHAR2(40) NOT NULL) as the fake keeps it: the INSERTs
// insert_row sends, alone or in a PL/SQL block, which goes in whole or not at all.
class FakeNames {
 public:
  std::optional<fake_oracle::Canned> answer(const std::string& sql) {
    static const std::string kInsert = "INSERT INTO \"HR\".\"T\" (\"ID\", \"NAME\") VALUES (";
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows;
    for (std::size_t at = sql.find(kInsert); at != std::string::npos; at = sql.find(kInsert, at)) {
      at += kInsert.size();
      const std::size_t comma = sql.find(", ", at);
      const std::int64_t id = std::stoll(sql.substr(at, comma - at));
      at = comma + 2;
      std::optional<std::string> name;
      if (sql.compare(at, 5, "NULL)") == 0) {
        at += 5;
      } else {
        EXPECT_EQ(sql[at], '\'') << sql.substr(at, 20);
        name.emplace();
        for (++at; !(sql[at] == '\'' && sql[at + 1] != '\''); ++at) {
          name->push_back(sql[at]);
          if (sql[at] == '\'') ++at;
        }
        at += 2;
      }
      rows.emplace_back(id, std::move(name));
    }
    if (rows.empty()) return std::nullopt;
    // One call holds one statement; several INSERTs can only come as a block.
    EXPECT_TRUE(rows.size() == 1 || (sql.starts_with("BEGIN\n") && sql.ends_with(";\nEND;"))) << sql.substr(0, 60);
    std::lock_guard lock(m_);
    largest_ = std::max(largest_, rows.size());
    auto kept = stored_;
    fake_oracle::Canned c;
    for (const auto& [id, name] : rows) {
      if (!name) {
        c.error = 1400;
        c.error_text = "ORA-01400: cannot insert NULL into (\"HR\".\"T\".\"NAME\")";
      } else if (kept.contains(id)) {
        c.error = 1;
        c.error_text = "ORA-00001: unique constraint (HR.T_PK) violated";
      }
      if (c.error) return c;
      kept[id] = *name;
    }
    stored_ = std::move(kept);
    c.row_count = rows.size() == 1 ? 1 : 0;
    return c;
  }
  std::map<std::int64_t, std::string> stored() const {
    std::lock_guard lock(m_);
    return stored_;
  }
  std::size_t largest_batch() const {
    std::lock_guard lock(m_);
    return largest_;
  }

 private:
  mutable std::mutex m_;
  std::map<std::int64_t, std::string> stored_;
  std::size_t largest_ = 0;
};

// Rows go in blocks of INSERTs, in both modes, and each row gets the outcome it would have
// alone.
TEST(OracleBothModesOnHrFixture, blocks_of_inserts_give_each_row_its_own_outcome) {
  constexpr std::size_t kRows = 1200;
  struct Case {
    const char* what;
    std::vector<std::size_t> bad;         // rows whose NOT NULL column gets a NULL
    std::vector<std::size_t> again;       // rows that repeat the key of the row before
    std::size_t long_text_at = SIZE_MAX;  // a row with a text past SQL's literal limit
  };
  std::vector<std::size_t> every(kRows);
  for (std::size_t i = 0; i < kRows; ++i) every[i] = i;
  const std::vector<Case> cases = {{"all good", {}, {}},
                                   {"one bad row in the middle", {kRows / 2}, {}},
                                   {"all bad", every, {}},
                                   {"a repeated key late in a block", {}, {kRows - 3}},
                                   {"a long text", {}, {}, 700}};
  for (const bool thick : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(thick ? "thick, " : "thin, ") + c.what);
      auto table = std::make_shared<FakeNames>();
      fake_oracle::Script script = fake_oracle::hr_script("hr");
      script.resolve = [table, base = script.resolve](const std::string& sql,
                                                      const std::vector<std::optional<std::string>>& binds) {
        if (auto mine = table->answer(sql)) return mine;
        return base ? base(sql, binds) : std::nullopt;
      };
      boost::asio::io_context io;
      std::optional<fake_oracle::FakeListener> listener;
      DriverPtr d;
      if (thick) {
        d = make_oracle_thick_driver("HR", std::make_shared<HrFixtureClient>(std::move(script)));
      } else {
        listener.emplace(std::move(script));
        auto made = hrfx_thin_driver(io, *listener);
        ASSERT_TRUE(made) << made.error().message();
        d = *made;
      }
      std::vector<RowValues> rows;
      std::map<std::int64_t, std::string> want;
      std::vector<std::size_t> want_failed;
      for (std::size_t i = 0; i < kRows; ++i) {
        const bool bad = std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end();
        const bool again = std::find(c.again.begin(), c.again.end(), i) != c.again.end();
        const auto id = static_cast<std::int64_t>(again ? i - 1 : i);
        const std::string name = i == c.long_text_at ? std::string(5000, 'x') : "O'Hara " + std::to_string(i);
        RowValues row;
        row.push_back({"ID", JsonValue::integer(id)});
        row.push_back({"NAME", bad ? JsonValue::null() : JsonValue::string(name)});
        rows.push_back(std::move(row));
        if (bad || again) want_failed.push_back(i);
        else want[id] = name;
      }
      auto out = hrfx_await(io, d->insert_rows("HR", "T", rows));
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_EQ(out->size(), kRows);
      std::vector<std::size_t> failed;
      for (std::size_t i = 0; i < kRows; ++i) {
        if (const AppError* e = out->error(i)) {
          failed.push_back(i);
          EXPECT_NE(e->message().find(c.again.empty() ? "ORA-01400" : "ORA-00001"), std::string::npos)
              << e->message();
        }
      }
      EXPECT_EQ(failed, want_failed);
      EXPECT_EQ(table->stored(), want);
      EXPECT_LE(table->largest_batch(), kMaxBlockRows);
      if (c.bad.empty()) {
        EXPECT_GT(table->largest_batch(), 1u) << "rows go in blocks";
      }
      (void)hrfx_await(io, d->close());
      if (!listener) continue;
      for (const auto& seen : listener->seen(1))
        for (const auto& e : seen.executes)
          if (e.sql.find("INSERT INTO \"HR\".\"T\"") != std::string::npos) {
            EXPECT_TRUE(e.options & 0x100) << "each call commits: " << e.sql.substr(0, 40);
            EXPECT_TRUE(e.sql.find(std::string(5000, 'x')) == std::string::npos || e.sql.starts_with("INSERT"))
                << "a text past SQL's literal limit goes alone";
          }
    }
  }
}

// The row texts the fixture answers both modes with, in the order sent.
std::vector<std::string> hrfx_row_statements(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& sql : all)
    for (std::string_view head : {"SELECT * FROM \"", "SELECT COUNT(*) FROM \"", "UPDATE \"", "DELETE FROM \"",
                                  "INSERT INTO \"", "ALTER SESSION SET CURRENT_SCHEMA"})
      if (sql.rfind(head, 0) == 0) out.push_back(sql);
  return out;
}

// Pages, counts, filters, edits and the schema switch reach the table named exactly as given,
// in both modes, with the same statement texts.
TEST(OracleBothModesOnHrFixture, names_keep_their_case_and_both_modes_send_the_same_statements) {
  fake_oracle::FakeListener listener(fake_oracle::hr_script("hr"));
  boost::asio::io_context io;
  auto made = hrfx_thin_driver(io, listener);
  ASSERT_TRUE(made) << made.error().message();
  auto client = std::make_shared<HrFixtureClient>();
  struct Mode {
    const char* name;
    DriverPtr driver;
  };
  const Mode modes[] = {{"thin", *made}, {"thick", make_oracle_thick_driver("HR", client)}};
  struct Case {
    const char* table;
    std::uint64_t rows;
    const char* first_name;
  };
  const Case cases[] = {{"EMP", 3, "King"}, {"Emp", 1, "mixed case"}};
  for (const auto& m : modes) {
    DriverPtr d = m.driver;
    for (const auto& c : cases) {
      const std::string what = std::string(m.name) + " " + c.table;
      auto page = hrfx_await(io, d->select_rows("HR", c.table, TablePageQuery{}));
      ASSERT_TRUE(page) << what << ": " << page.error().message();
      EXPECT_EQ(page->total_rows, c.rows) << what;
      ASSERT_EQ(page->rows.size(), c.rows) << what;
      EXPECT_EQ(page->rows[0].cell(1).text(), c.first_name) << what;
      EXPECT_EQ(hrfx_await(io, d->count_rows("HR", c.table, {})).value(), c.rows) << what;
      PrimaryKeyValue key{PrimaryKeyValue::Composite{{"ID", CellValue::integer(1)}}};
      JsonValue::Object changes;
      changes.push_back({"NAME", JsonValue::string("Kong")});
      EXPECT_EQ(hrfx_await(io, d->update_row("HR", c.table, key, changes)).value(), 1u) << what;
      EXPECT_EQ(hrfx_await(io, d->delete_row("HR", c.table, key)).value(), 1u) << what;
      JsonValue::Object row;
      row.push_back({"ID", JsonValue::number_text("4")});
      row.push_back({"NAME", JsonValue::string("Lee")});
      EXPECT_TRUE(hrfx_await(io, d->insert_row("HR", c.table, row))) << what;
    }
    TablePageQuery filtered;
    filtered.filters.push_back(Filter{"NAME", FilterOperator::Eq, JsonValue::string("King")});
    auto page = hrfx_await(io, d->select_rows("HR", "EMP", filtered));
    ASSERT_TRUE(page) << m.name << ": " << page.error().message();
    EXPECT_EQ(page->total_rows, 1u) << m.name;
    EXPECT_EQ(page->rows.size(), 1u) << m.name;
    (void)hrfx_await(io, d->use_schema("Sales"));
  }
  (void)hrfx_await(io, modes[0].driver->close());
  // A define re-sends the text it completes; that is one statement.
  std::vector<std::string> thin_sent;
  for (const auto& s : listener.seen(1))
    for (const auto& e : s.executes)
      if (thin_sent.empty() || thin_sent.back() != e.sql) thin_sent.push_back(e.sql);
  const auto thin_rows = hrfx_row_statements(thin_sent);
  const auto thick_rows = hrfx_row_statements(client->seen);
  EXPECT_EQ(thin_rows, thick_rows);
  for (const char* sql : {R"(SELECT * FROM "HR"."Emp" ORDER BY "ID" ASC OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)",
                          R"(UPDATE "HR"."Emp" SET "NAME" = 'Kong' WHERE "ID" = 1)",
                          R"(DELETE FROM "HR"."Emp" WHERE "ID" = 1)",
                          R"(SELECT * FROM "HR"."EMP" WHERE "NAME" = 'King' ORDER BY "ID" ASC OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)",
                          R"(ALTER SESSION SET CURRENT_SCHEMA = "Sales")"})
    EXPECT_NE(std::find(thick_rows.begin(), thick_rows.end(), sql), thick_rows.end()) << sql;
}

}  // namespace
