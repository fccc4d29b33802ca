/*
 * Checks the thin Oracle driver against the npm oracledb client, with both reading the same
 * answers from one fake listener that replays the hr fixture. The npm side runs node scripts
 * through popen with TZ=UTC and collects their merged output as text or one JSON line per call.
 * Our side runs each statement on a fresh io_context through a coroutine. compare_cell lines up
 * the two clients' renderings: dates become UTC millisecond instants, decimals regain a leading
 * zero, and floats are compared as parsed doubles. The fixture test sends every call through the
 * npm client first, then replays the calls in the same order on one thin connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "hr_fixture.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/oracle/catalog.hpp"
#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/thin_driver.hpp"
#include "lumvex/oracle_thin/types/cells.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace asio = boost::asio;

namespace {

// Relies on LUMVEX_SOURCE_DIR being defined at build time; SetUp skips every test when oracledb is
// not installed under this directory.
const std::string kOracledbDir = std::string(LUMVEX_SOURCE_DIR) + "/oracle-thin/tests/npm";

// The statement is placed inside double quotes on the shell line, so it must not itself hold a
// double quote. The result merges stdout and stderr, and callers expect a successful answer to
// start with "OK ".
std::string oracledb_query(std::uint16_t port, const std::string& sql, bool exact = false) {
  // The client shows DATE and TIMESTAMP values as instants of its own time zone: UTC here.
  const std::string cmd = "cd '" + kOracledbDir + "' && TZ=UTC LUMVEX_NPM_EXACT=" + (exact ? "1" : "0") +
                          " timeout 30 node query.js " + std::to_string(port) + " hr '" +
                          std::string(fake_oracle::kHrPassword) + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // This text fails the callers' "OK " prefix assertion, so a popen failure shows up as a test
  // failure rather than a crash.
  if (!p) return "popen failed";
  // fgets returns at most 4095 characters at a time, and longer lines arrive in pieces that are
  // appended in order.
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The same statement's result through our driver.
std::expected<QueryResult, std::string> our_result(fake_oracle::FakeListener& fake, const std::string& sql) {
  // Each call opens its own session on the fake listener and closes it before returning.
  asio::io_context ioc;
  ThinDriverConfig config = fake_oracle::hr_thin_config();
  // This stays "not run" if the coroutine never gets as far as assigning a result.
  std::expected<QueryResult, std::string> out = std::unexpected(std::string("not run"));
  auto body = [&]() -> Task<void> {
    ConnectRequest request = fake_oracle::hr_connect_request(fake.port());
    auto opened = co_await fake_oracle::open_hr_thin_driver(request, config);
    if (!opened) {
      out = std::unexpected(opened.error().message());
      co_return;
    }
    DriverPtr d = *opened;
    auto res = co_await d->execute(sql);
    // The session is closed before the result is inspected, so error paths close it too.
    co_await d->close();
    if (!res || !res->is_rows()) {
      out = std::unexpected(res ? std::string("no rows") : res.error().message());
      co_return;
    }
    out = std::move(*res->rows());
  };
  // Rethrowing here carries a coroutine exception out of ioc.run() and into the test.
  asio::co_spawn(ioc, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  return out;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last in the year. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080, which returns 0.
  y -= m <= 2;
  // Floor division for negative years, so era keeps doe within one 400-year cycle.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts March as month 0; (153*k+2)/5 gives the cumulative days before each month of the
  // March-based year.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Our DATE or TIMESTAMP text (YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]) as the instant the npm
// client prints for it: UTC, milliseconds, 'Z'. Written apart from the driver's own code.
std::string as_utc_instant(const std::string& t) {
  // Fields start at zero, so a field sscanf cannot read stays 0.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec);
  int ms = 0;
  // Only the first three fraction digits are kept, truncated: ".123456" gives 123.
  if (t.size() > 19 && t[19] == '.') ms = std::stoi(t.substr(20, 3));
  int offset = 0;
  // The search starts past the seconds so the date's own hyphens are not taken as a zone sign;
  // +HH:MM puts the hours at zone+1 and the minutes at zone+4.
  const auto zone = t.find_first_of("+-", 20);
  if (zone != std::string::npos) {
    const int zh = std::stoi(t.substr(zone + 1, 2)), zm = std::stoi(t.substr(zone + 4, 2));
    offset = (t[zone] == '-' ? -1 : 1) * (zh * 60 + zm);
  }
  // Subtracting the offset turns local minutes into UTC. For 1970-01-01T02:00+05:30 the value is
  // 120-330 = -210.
  long long minutes = days_from_civil(y, unsigned(mo), unsigned(d)) * 1440 + h * 60 + mi - offset;
  // Floor division for negative minutes: -210 gives days -1 and in_day 1230, which is 1969-12-31
  // 20:30.
  long long days = minutes >= 0 ? minutes / 1440 : (minutes - 1439) / 1440;
  const long long in_day = minutes - days * 1440;
  // Back to a civil date.
  days += 719468;
  // Inverts days_from_civil, with era taken by floor division as before.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned dd = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mm = mp < 10 ? mp + 3 : mp - 9;
  const long long yy = static_cast<long long>(yoe) + era * 400 + (mm <= 2);
  char buf[96];
  // Seconds are copied from the input unchanged; only the date, hour and minute move with the
  // offset.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02d.%03dZ", yy, mm, dd, in_day / 60, in_day % 60, sec,
                ms);
  return buf;
}

// One of our cells against the npm client's value of it.
std::string compare_cell(const Column& col, const CellView& ours, const JsonValue& theirs) {
  // The column's declared type name is checked before the cell kind, so DATE and TIMESTAMP cells
  // are compared as instants whatever their kind.
  const std::string kind = col.data_type;
  // Returns "" when both sides agree; every non-empty return names the first difference found.
  if (ours.is_null() || theirs.is_null())
    return ours.is_null() == theirs.is_null() ? "" : "null on one side only";
  // This is a prefix test, so zoned TIMESTAMP types match as well.
  if (kind == "DATE" || kind.rfind("TIMESTAMP", 0) == 0) {
    std::string want = as_utc_instant(ours.text());
    // JavaScript takes a year below 100 as 19xx when it builds a Date, and so does the client.
    if (want.rfind("00", 0) == 0) want = "19" + want.substr(2);
    return theirs.is_string() && theirs.as_string() == want ? "" : "instant " + want;
  }
  if (ours.kind() == CellKind::Int)
    return theirs.is_string() && theirs.as_string() == std::to_string(ours.integer()) ? "" : "integer";
  if (ours.kind() == CellKind::Float) {
    // Binary floats come as their shortest decimal text.
    const std::string t = theirs.is_string() ? theirs.as_string() : theirs.is_number() ? theirs.number() : "";
    // Comparing parsed doubles ignores differences in how many digits each side prints.
    return !t.empty() && std::strtod(t.c_str(), nullptr) == ours.real() ? "" : "real";
  }
  if (!theirs.is_string()) return "not text";
  // Oracle writes a decimal below 1 without its leading zero.
  std::string t = theirs.as_string();
  // ".5" becomes "0.5" and "-.5" becomes "-0.5", matching our text form.
  if (t.rfind(".", 0) == 0) t.insert(0, "0");
  if (t.rfind("-.", 0) == 0) t.insert(1, "0");
  return t == ours.text() ? "" : "text " + ours.text();
}

// The same statement through our driver, written as the npm script prints it.
std::string our_rows(fake_oracle::FakeListener& fake, const std::string& sql) {
  asio::io_context ioc;
  ThinDriverConfig config = fake_oracle::hr_thin_config();
  std::string out;
  auto body = [&]() -> Task<void> {
    ConnectRequest request = fake_oracle::hr_connect_request(fake.port());
    auto opened = co_await fake_oracle::open_hr_thin_driver(request, config);
    if (!opened) {
      out = "ERR " + opened.error().message();
      co_return;
    }
    DriverPtr d = *opened;
    auto res = co_await d->execute(sql);
    co_await d->close();
    if (!res || !res->is_rows()) {
      out = "ERR " + (res ? std::string("no rows") : res.error().message());
      co_return;
    }
    const QueryResult& q = *res->rows();
    std::string names = "[";
    // Writes the names without escaping, in the same layout as the npm script's success line, so
    // the test can compare the two strings directly.
    for (std::size_t i = 0; i < q.columns.size(); ++i) names += (i ? ",\"" : "\"") + q.columns[i].name + "\"";
    std::string rows;
    // Appends rows 0 up to size as JSON array text.
    q.rows.append_text(rows, 0, q.rows.size());
    out = "OK {\"names\":" + names + "],\"rows\":[" + rows + "]}";
  };
  asio::co_spawn(ioc, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  return out;
}

// Runs every call on one session of the npm client; one parsed answer line per call.
std::vector<JsonValue> oracledb_answers(std::uint16_t port, const std::vector<fake_oracle::FixtureCall>& calls) {
  // Each call becomes an object with sql and binds; an absent bind becomes JSON null.
  JsonValue list = JsonValue::array();
  for (const auto& c : calls) {
    JsonValue binds = JsonValue::array();
    for (const auto& b : c.binds) binds.as_array().push_back(b ? JsonValue::string(*b) : JsonValue::null());
    JsonValue call = JsonValue::object();
    call.set("sql", JsonValue::string(c.sql));
    call.set("binds", std::move(binds));
    list.as_array().push_back(std::move(call));
  }
  // The script reads the calls from this temp file by path.
  const std::string file = ::testing::TempDir() + "/oracle_fixture_calls.json";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    const std::string text = write_json(list);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::string cmd = "cd '" + kOracledbDir + "' && TZ=UTC timeout 60 node answers.js " + std::to_string(port) +
                          " hr '" + std::string(fake_oracle::kHrPassword) + "' '" + file + "' 2>&1";
  std::vector<JsonValue> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // Returning an empty vector makes the caller's count assertion report "no answers".
  if (!p) return out;
  std::string line;
  std::array<char, 65536> buf{};
  while (std::fgets(buf.data(), int(buf.size()), p)) {
    line += buf.data();
    // Pieces are gathered until a newline ends the line; a final line without a newline is
    // dropped.
    if (line.empty() || line.back() != '\n') continue;
    auto v = parse_json(line);
    // An unparsable line is kept as a string so the answer count still lines up and the failure
    // message can show it.
    out.push_back(v ? std::move(*v) : JsonValue::string(line));
    line.clear();
  }
  ::pclose(p);
  return out;
}

}  // namespace

class ThinAgainstOracledb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kOracledbDir + "/node_modules/oracledb"))
      GTEST_SKIP() << "the npm test client is not installed (scripts/setup installs it)";
  }
};

// The independent client reads the fixture's answers as we do: rows past its first fetch come
// through fetch calls, ours in the one execute.
TEST_F(ThinAgainstOracledb, same_rows_for_the_fixture_statements) {
  auto script = fake_oracle::hr_script("hr120");
  // All three tests give the fake listener these same settings before serving the npm client.
  script.oob = false;
  script.nsi_flags = 0x04;
  fake_oracle::FakeListener fake(script);
  for (std::string sql : {std::string(fake_oracle::kBigSql), std::string("SELECT id, name FROM emp"),
                          std::string(kOracleSchemaListSql)}) {
    // The npm answer is taken as the reference; our result must equal it as text.
    const std::string theirs = oracledb_query(fake.port(), sql);
    ASSERT_EQ(theirs.rfind("OK ", 0), 0u) << sql << ": " << theirs;
    EXPECT_EQ(our_rows(fake, sql), theirs) << sql;
  }
  // The unknown table has to come back as an Oracle error carrying its code.
  const std::string wrong = oracledb_query(fake.port(), "SELECT * FROM missing");
  EXPECT_NE(wrong.find("ORA-00942"), std::string::npos) << wrong;
}

// The statements whose answers carry every shown type (CLOB through the define request, the
// zoned timestamps among them): the npm client reads the same values from the same bytes.
TEST_F(ThinAgainstOracledb, same_values_for_every_column_type) {
  auto script = fake_oracle::hr_script("hr");
  script.oob = false;
  script.nsi_flags = 0x04;
  fake_oracle::FakeListener fake(script);
  for (std::string sql : {std::string(fake_oracle::kMixedSql), std::string("SELECT * FROM EMP")}) {
    // exact asks the script for the raw values that compare_cell checks one by one.
    const std::string theirs_line = oracledb_query(fake.port(), sql, true);
    ASSERT_EQ(theirs_line.rfind("OK ", 0), 0u) << sql << ": " << theirs_line;
    // Drops the "OK " prefix before parsing the JSON.
    auto theirs = parse_json(theirs_line.substr(3));
    ASSERT_TRUE(theirs) << theirs_line;
    auto ours = our_result(fake, sql);
    ASSERT_TRUE(ours) << sql << ": " << ours.error();
    // These lookups assume a success line always holds both "names" and "rows".
    const auto& names = theirs->find("names")->as_array();
    const auto& rows = theirs->find("rows")->as_array();
    ASSERT_EQ(names.size(), ours->columns.size()) << sql;
    ASSERT_EQ(rows.size(), ours->rows.size()) << sql;
    for (std::size_t c = 0; c < names.size(); ++c) EXPECT_EQ(names[c].as_string(), ours->columns[c].name) << sql;
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < names.size(); ++c) {
        const std::string diff = compare_cell(ours->columns[c], ours->rows[r].cell(c), rows[r].as_array()[c]);
        EXPECT_EQ(diff, "") << sql << " row " << r << " column " << ours->columns[c].name << " ("
                            << ours->columns[c].data_type << "): theirs " << write_json(rows[r].as_array()[c]);
      }
  }
}

// Every answer of the fixture the tests rely on (each statement it answers, with its binds)
// reads the same through the npm client and through ours: the same columns, rows and values,
// the same row counts and the same failures.
TEST_F(ThinAgainstOracledb, every_fixture_answer_reads_the_same) {
  auto script = fake_oracle::hr_script("hr");
  script.oob = false;
  script.nsi_flags = 0x04;
  fake_oracle::FakeListener fake(script);
  auto calls = fake_oracle::fixture_calls("hr");
  // A lost-session error ends the npm client's session: those answers come last.
  std::stable_partition(calls.begin(), calls.end(),
                        [](const fake_oracle::FixtureCall& c) { return c.sql != fake_oracle::kKilledSql; });
  const auto theirs = oracledb_answers(fake.port(), calls);
  // Needs one answer per call, because answers are matched to calls by index.
  ASSERT_EQ(theirs.size(), calls.size()) << (theirs.empty() ? std::string("no answers") : write_json(theirs.back()));

  asio::io_context ioc;
  auto body = [&]() -> Task<void> {
    // Uses thin_connect rather than the driver so that each call can pass its binds and statement
    // options.
    auto opened = co_await thin_connect(fake_oracle::hr_connect_request(fake.port()), fake_oracle::hr_thin_config());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      co_return;
    }
    oracle_thin::ThinConnection& conn = **opened;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      const JsonValue& t = theirs[i];
      std::vector<oracle_thin::OracleValue> binds;
      for (const auto& b : call.binds) binds.push_back(b ? oracle_thin::OracleValue::string(*b) : oracle_thin::OracleValue::null());
      ResultRows cells;
      // cells is declared inside the loop, so every call fetches into an empty row set.
      oracle_thin::StatementOptions options{10001, false, &cells, oracle_thin::CellStyle{'T', true, true}};
      auto ours = co_await oracle_thin::thin_connection_run(conn, call.sql, std::move(binds), options);
      const std::string what = call.sql.substr(0, 80);
      if (const JsonValue* code = t.find("error")) {
        if (ours) {
          ADD_FAILURE() << what << ": ours succeeded, theirs " << write_json(t);
        } else {
          // The error code ours reports in a must equal the client's number for the error.
          EXPECT_EQ(std::to_string(ours.error().a), code->number()) << what << ": " << ours.error().text();
        }
        continue;
      }
      if (!ours) {
        ADD_FAILURE() << what << ": ours " << ours.error().text() << ", theirs " << write_json(t).substr(0, 200);
        continue;
      }
      if (const JsonValue* affected = t.find("affected")) {
        EXPECT_FALSE(ours->is_query) << what;
        // A null count means the client reported none, so the row count is checked only when it is
        // present.
        if (!affected->is_null()) {
          EXPECT_EQ(std::to_string(ours->result.row_count), affected->number()) << what;
        }
        continue;
      }
      // The shown column list is used when it is non-empty, otherwise the result's own columns.
      const auto& shown = ours->shown.empty() ? ours->result.columns : ours->shown;
      const auto& names = t.find("names")->as_array();
      const auto& rows = t.find("rows")->as_array();
      // When the shapes differ the cell loop is skipped, since indexing by the npm answer's sizes
      // would go out of range.
      if (names.size() != shown.size() || rows.size() != cells.size()) {
        ADD_FAILURE() << what << ": " << shown.size() << " columns and " << cells.size() << " rows, theirs "
                      << names.size() << " and " << rows.size();
        continue;
      }
      for (std::size_t c = 0; c < names.size(); ++c) EXPECT_EQ(names[c].as_string(), shown[c].name) << what;
      for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < names.size(); ++c) {
          // Builds a Column from the SQL type name so compare_cell's DATE and TIMESTAMP check
          // applies.
          const Column col{shown[c].name, std::string(oracle_thin::oracle_type_sql_name(shown[c].oracle_type)), true};
          const std::string diff = compare_cell(col, cells[r].cell(c), rows[r].as_array()[c]);
          EXPECT_EQ(diff, "") << what << " row " << r << " column " << col.name << " (" << col.data_type
                              << "): theirs " << write_json(rows[r].as_array()[c]).substr(0, 200);
        }
    }
    // The connection is closed only after all calls, using the configured close times.
    co_await oracle_thin::thin_connection_close(conn, fake_oracle::hr_thin_config().close_times);
  };
  asio::co_spawn(ioc, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}
