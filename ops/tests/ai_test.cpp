/*
 * Tests the AI engine's supporting pieces: code-fence scope checks, message roles, scope keys, the
 * schema-context cache, the provider registry, and build_schema_context. build_schema_context
 * lists tables, fetches columns, keys and indexes for the chosen tables, renders a text context
 * and caches it by scope. run drives each coroutine to completion on its own io_context.
 * CatalogueDriver serves fixed catalogue answers and counts its calls, so the tests can see when
 * the cache is hit and which tables got detail queries.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumvex/ops/ai/engine.hpp"
#include "stub_driver.hpp"

namespace lumvex::ops {
namespace {

namespace asio = boost::asio;

template <class T>
T run(Task<T> task) {
  // A fresh context per call, so no work is shared between tests.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Rethrowing inside the completion handler makes io.run() throw, so a coroutine exception
    // surfaces as a test failure instead of an empty optional.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

TEST(AnswerScope, FirstDisallowedFenceTag) {
  struct Case {
    std::string answer;
    std::optional<std::string> blocked;
  };
  const Case cases[] = {
      {"no fences at all", std::nullopt},
      {"```sql\nSELECT 1\n```", std::nullopt},
      {"```SQL\nSELECT 1\n```", std::nullopt},
      {"```Json\n{}\n```", std::nullopt},
      {"``` json \n{}\n```", std::nullopt},
      {"```\nplain\n```", std::nullopt},
      {"```python\nprint(1)\n```", "python"},
      {"```chart\n{}\n```\ntext\n```js\nx\n```", "js"},
      // What follows a closing fence on its line is not a tag.
      {"```sql\nSELECT 1\n``` python here\n", std::nullopt},
      // Fences alternate: the third opens again.
      {"```sql\na\n```\n```Rust\nfn\n```", "Rust"},
      {"```sql\r\nSELECT 1\r\n```", std::nullopt},
      {"text ```sh", "sh"},
  };
  // The cases show the rules: sql, json and chart tags pass in any letter case and with
  // surrounding spaces, and an untagged fence passes. Fences toggle open and closed, so only
  // opening fences are read, CRLF endings are handled, and a fence in the middle of a line still
  // counts.
  for (const auto& c : cases) EXPECT_EQ(find_off_scope_code_language(c.answer), c.blocked) << c.answer;
}

TEST(AnswerScope, RefusalNamesTheDatabase) {
  auto r = off_scope_refusal("shop");
  // The database name is set in bold inside the fixed refusal text.
  EXPECT_TRUE(r.starts_with("I'm a database assistant focused on **shop** \u2014 SQL, schema design")) << r;
  EXPECT_TRUE(r.ends_with("What can I help you with on your database?"));
}

TEST(MessageRole, OnlyUserAndAssistant) {
  EXPECT_TRUE(validate_message_role("user"));
  EXPECT_TRUE(validate_message_role("assistant"));
  // Matching is exact: a capitalised role, any other role and the empty string are all rejected.
  for (std::string_view bad : {"User", "system", ""}) {
    auto r = validate_message_role(bad);
    ASSERT_FALSE(r) << bad;
    auto* e = r.error().get_if<errors::AIServiceError>();
    ASSERT_NE(e, nullptr);
    // The reason quotes the rejected role verbatim, so for the empty role it reads "''".
    EXPECT_EQ(e->reason, "Invalid message role: '" + std::string(bad) + "'");
    EXPECT_EQ(e->action, "Message role must be 'user' or 'assistant'");
  }
}

TEST(AiScopeAndCache, ScopesSortAndDeduplicate) {
  auto a = ai_scope_new("shop", std::vector<std::string>{"orders", "Customers", "orders"});
  // Sorted by byte value, so "Customers" comes before "orders", and the duplicate "orders" is
  // dropped.
  EXPECT_EQ(a.tables, (std::vector<std::string>{"Customers", "orders"}));
  EXPECT_EQ(a, ai_scope_new("shop", std::vector<std::string>{"Customers", "orders"}));
  // No table list and an empty list give the same key, so both requests share one cache entry.
  EXPECT_EQ(ai_scope_new("shop", std::nullopt), ai_scope_new("shop", std::vector<std::string>{}));
  // The database name is compared case-sensitively.
  EXPECT_NE(ai_scope_new("shop", std::nullopt), ai_scope_new("Shop", std::nullopt));
}

TEST(AiScopeAndCache, The33rdKeyEmptiesTheCache) {
  SchemaContextCache cache;
  for (int i = 0; i < 32; ++i) cache.put(ai_scope_new("s" + std::to_string(i), std::nullopt), std::make_shared<SchemaContext>());
  EXPECT_EQ(cache.size(), 32u);
  // The cache holds 32 entries; a put on a full cache clears everything before inserting, even
  // when the key is already present, as "s0" is here.
  cache.put(ai_scope_new("s0", std::nullopt), std::make_shared<SchemaContext>());  // a full cache empties on any put
  EXPECT_EQ(cache.size(), 1u);
  // t1 through t31 refill the cache to 32 after the clear, so the put of "new" clears it again.
  for (int i = 1; i < 32; ++i) cache.put(ai_scope_new("t" + std::to_string(i), std::nullopt), std::make_shared<SchemaContext>());
  auto last = std::make_shared<SchemaContext>();
  cache.put(ai_scope_new("new", std::nullopt), last);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get(ai_scope_new("new", std::nullopt)), last);
  cache.clear_schema_context();
  EXPECT_EQ(cache.size(), 0u);
}

// A minimal provider whose id and model are set by the caller; every coroutine returns a fixed
// value, so the registry can be tested without network calls.
class NamedProvider : public ai::AiProvider {
 public:
  NamedProvider(std::string id, std::string model) : id_(std::move(id)), model_(std::move(model)) {}
  std::string id() const override { return id_; }
  std::string display_name() const override { return "Named " + id_; }
  std::string model() const override { return model_; }
  AsyncResult<std::vector<std::string>> list_models() const override { co_return std::vector<std::string>{model_}; }
  AsyncResult<ai::AiResponse> generate_sql(std::string, std::string) const override { co_return ai::AiResponse{}; }
  AsyncResult<ai::AiResponse> chat(std::string, std::vector<ai::ChatMessage>, std::string) const override {
    co_return ai::AiResponse{};
  }
  AsyncResult<ai::AiResponse> chat_stream(std::string, std::vector<ai::ChatMessage>, std::string,
                                          ai::DeltaSender) const override {
    co_return ai::AiResponse{};
  }

 private:
  std::string id_, model_;
};

TEST(ProviderRegistryTest, SameIdReplaces) {
  ProviderRegistry r;
  EXPECT_EQ(r.get("openai"), nullptr);
  // The second provider has the same id and replaces the first rather than being added.
  r.register_provider(std::make_shared<NamedProvider>("openai", "m1"));
  r.register_provider(std::make_shared<NamedProvider>("openai", "m2"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.get("openai")->model(), "m2");
  // Each entry pairs the id, the display name and the provider's one model.
  EXPECT_EQ(r.list(), (std::vector<ProviderInfo>{{"openai", "Named openai", {"m2"}}}));
}

// A catalogue of fixed answers that counts its calls.
class CatalogueDriver : public testing::StubDriver {
 public:
  std::vector<Table> tables;
  TableItems<Column> columns;
  TableItems<ForeignKey> fks;
  TableItems<Index> indexes;
  // Counts calls to all four catalogue methods, so a cache hit shows up as an unchanged count.
  int calls = 0;
  // The names of the tables passed to get_all_columns, which show which tables received detail
  // queries.
  std::vector<std::string> detail_names;

  AsyncResult<std::vector<Table>> get_tables(std::string_view) override {
    ++calls;
    co_return tables;
  }
  AsyncResult<TableItems<Column>> get_all_columns(std::string_view, const std::vector<std::string>& names) override {
    ++calls;
    detail_names = names;
    co_return columns;
  }
  AsyncResult<TableItems<ForeignKey>> get_all_foreign_keys(std::string_view, const std::vector<std::string>&) override {
    ++calls;
    co_return fks;
  }
  AsyncResult<TableItems<Index>> get_all_indexes(std::string_view, const std::vector<std::string>&) override {
    ++calls;
    co_return indexes;
  }
};

std::shared_ptr<CatalogueDriver> example_driver() {
  auto d = std::make_shared<CatalogueDriver>();
  // Only customers has a row estimate, so only its heading shows "(~1200 rows)".
  d->tables = {Table{"customers", TableType::Table, 1200, std::nullopt}, Table{"orders"}};
  d->columns = {{"customers", {Column{"id", "integer", false, std::nullopt, true}, Column{"email", "text", true}}},
                {"orders", {Column{"id", "integer", false, std::nullopt, true}, Column{"customer_id", "integer", false}}}};
  // The key's target schema "public" matches the queried schema, so the rendered target has no
  // schema prefix.
  d->fks = {{"orders", {ForeignKey{"fk", "customer_id", "customers", "id", std::string("public")}}}, {"customers", {}}};
  d->indexes = {{"customers", {Index{"customers_pkey", {"id"}, true}}}, {"orders", {}}};
  return d;
}

TEST(SchemaContextTest, TheSmallExampleByteForByte) {
  auto d = example_driver();
  auto [tx, rx] = async::make_channel<SchemaProgress>(kProgressCapacity);
  // The 200 is the table limit quoted in the truncation warnings below.
  AiEngine e{std::nullopt, d, nullptr, std::make_shared<SchemaContextCache>(), 200, tx};
  auto ctx = run(build_schema_context(e, "public", std::nullopt));
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ((*ctx)->context,
            "Database type: PostgreSQL\nSchema: public\nTables: 2\n"
            "\n## customers (~1200 rows)\nColumns:\n  id integer PK NOT NULL\n  email text NULL\n"
            "Indexes:\n  customers_pkey UNIQUE (id)\n"
            "\n## orders\nColumns:\n  id integer PK NOT NULL\n  customer_id integer NOT NULL\n"
            "Foreign Keys:\n  orders.customer_id -> customers.id\n");
  EXPECT_EQ((*ctx)->summary, "Loaded 2 tables, 4 columns, 1 FKs, 1 indexes from `public`");
  EXPECT_FALSE((*ctx)->truncated);
  EXPECT_FALSE((*ctx)->truncation_warning);
  // One call each for tables, columns, foreign keys and indexes.
  EXPECT_EQ(d->calls, 4);
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  while (auto p = rx.try_receive()) seen.emplace_back(p->percent, p->phase);
  // Progress goes out at 10, 40 and 90 percent, one step per build phase.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::string>>{
                      {10, "Listing tables"}, {40, "Fetching columns, keys, and indexes"}, {90, "Building context"}}));
  // A hit makes no driver call and reports no progress.
  auto again = run(build_schema_context(e, "public", std::vector<std::string>{}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ctx);
  EXPECT_EQ(d->calls, 4);
  EXPECT_FALSE(rx.try_receive());
}

TEST(SchemaContextTest, TableLimitAndFocus) {
  auto d = std::make_shared<CatalogueDriver>();
  for (int i = 0; i < 250; ++i) {
    d->tables.push_back(Table{"t" + std::to_string(i)});
    d->columns.push_back({"t" + std::to_string(i), {Column{"c", "int"}}});
  }
  // With no cache, each build_schema_context call queries the driver again.
  AiEngine e{std::nullopt, d, nullptr, nullptr, 200, std::nullopt};
  auto ctx = run(build_schema_context(e, "s", std::nullopt));
  ASSERT_TRUE(ctx);
  // Only the first 200 of the 250 tables are rendered and queried for details.
  EXPECT_NE((*ctx)->context.find("Tables: 250 (showing first 200)\n"), std::string::npos);
  EXPECT_NE((*ctx)->context.find("\n## t199\n"), std::string::npos);
  EXPECT_EQ((*ctx)->context.find("\n## t200\n"), std::string::npos);
  EXPECT_TRUE((*ctx)->truncated);
  EXPECT_EQ((*ctx)->truncation_warning,
            "Schema has 250 tables but AI context is limited to 200. Only the first 200 tables are included. "
            "Narrow your schema selection for better results.");
  EXPECT_EQ(d->detail_names.size(), 200u);

  // When tables are focused, every table heading is listed, with no 200 limit, but only the
  // focused tables get columns.
  auto focused = run(build_schema_context(e, "s", std::vector<std::string>{"T7", "t7"}));
  ASSERT_TRUE(focused);
  const auto& text = (*focused)->context;
  EXPECT_NE(text.find("Tables: 250 (focused on: T7, t7)\n"), std::string::npos);
  EXPECT_NE(text.find("\n## t249\n"), std::string::npos);
  EXPECT_NE(text.find("\n## t7\nColumns:\n  c int NULL\n"), std::string::npos);
  // Tables outside the focus appear as bare headings with no body.
  EXPECT_NE(text.find("\n## t8\n\n## t9\n"), std::string::npos);
  // Only t7 reaches the driver, even though two names were requested.
  EXPECT_EQ(d->detail_names, std::vector<std::string>{"t7"});
  // The summary counts the requested names, 2, while columns, keys and indexes come from the
  // detail fetch.
  EXPECT_EQ((*focused)->summary, "Focused on 2 table(s), 1 columns, 0 FKs, 0 indexes from `s` (250 tables total)");
  EXPECT_FALSE((*focused)->truncated);
}

TEST(SchemaContextTest, SizeCapStopsAfterTheTableThatPassedIt) {
  auto d = std::make_shared<CatalogueDriver>();
  for (int i = 0; i < 10; ++i) {
    d->tables.push_back(Table{"t" + std::to_string(i)});
    // Each table carries a 12000-byte column name, so four sections total a little over 48000
    // bytes and the fifth, t4, passes 50000.
    d->columns.push_back({"t" + std::to_string(i), {Column{std::string(12000, 'x'), "int"}}});
  }
  AiEngine e{std::nullopt, d, nullptr, nullptr, 200, std::nullopt};
  auto ctx = run(build_schema_context(e, "s", std::nullopt));
  ASSERT_TRUE(ctx);
  const auto& text = (*ctx)->context;
  EXPECT_NE(text.find("\n## t4\n"), std::string::npos);  // the table that carried it past 50000 bytes
  EXPECT_EQ(text.find("\n## t5\n"), std::string::npos);
  // The truncation note follows the last full table, the one that passed the cap.
  EXPECT_TRUE(text.ends_with(" int NULL\n\n... (context truncated due to size limit)\n"));
  EXPECT_TRUE((*ctx)->truncated);
  EXPECT_EQ((*ctx)->truncation_warning,
            "Schema has 10 tables but AI context is limited to 200. Only the first 10 tables are included. "
            "Narrow your schema selection for better results.");
}

TEST(SchemaContextTest, ForeignSchemaPrefixAndFailures) {
  auto d = example_driver();
  // A key that targets a different schema is rendered with that schema as a prefix.
  d->fks = {{"orders", {ForeignKey{"fk", "customer_id", "customers", "id", std::string("billing")}}}};
  AiEngine e{std::nullopt, d, nullptr, std::make_shared<SchemaContextCache>(), 200, std::nullopt};
  auto ctx = run(build_schema_context(e, "public", std::nullopt));
  ASSERT_TRUE(ctx);
  EXPECT_NE((*ctx)->context.find("  orders.customer_id -> billing.customers.id\n"), std::string::npos);
  // A failing catalogue call caches nothing.
  auto failing = std::make_shared<testing::StubDriver>();
  // The failing engine shares the first engine's cache, so the check below can see whether the
  // failed build added an entry.
  AiEngine f{std::nullopt, failing, nullptr, e.schema_cache, 200, std::nullopt};
  EXPECT_FALSE(run(build_schema_context(f, "other", std::nullopt)));
  // Only the earlier "public" entry remains.
  EXPECT_EQ(e.schema_cache->size(), 1u);
}

TEST(AiEngineTest, MaxTablesAndProgressBestEffort) {
  // A limit of zero is raised to one.
  EXPECT_EQ(ai_config_with_max_tables(AiEngine{}, 0).max_tables, 1u);
  EXPECT_EQ(ai_config_with_max_tables(AiEngine{}, 50).max_tables, 50u);
  // With no channel attached, emitting does nothing and does not fail.
  emit_schema_progress(AiEngine{}, 10, "nothing attached");
  auto [tx, rx] = async::make_channel<SchemaProgress>(kProgressCapacity);
  auto e = ai_engine_with_progress(AiEngine{}, tx);
  for (int i = 0; i < 20; ++i) emit_schema_progress(e, static_cast<std::uint32_t>(i), "p");
  int n = 0;
  while (rx.try_receive()) ++n;
  // Only 16 of the 20 updates arrive; the rest are dropped instead of blocking the sender.
  EXPECT_EQ(n, 16);
}

}  // namespace
}  // namespace lumvex::ops
