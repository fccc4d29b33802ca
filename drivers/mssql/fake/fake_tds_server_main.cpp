// The scripted TDS test server as a program, for outside clients and the acceptance
// script. Prints "listening on 127.0.0.1:<port>" once ready; stops on SIGINT/SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "catalog.hpp"
#include "ddl.hpp"
#include "fake_server.hpp"
#include "test_pki.hpp"

using namespace lumvex::mssql;
using namespace lumvex::mssql::fake;

namespace {

// 10 mixed columns: int, bigint, nvarchar, varchar, float, decimal, datetime, bit, money,
// varbinary (datetime and varbinary rather than datetime2 and guid, which bsqldb cannot print).
FakeReply bench_rows(std::size_t n) {
  using namespace lumvex::mssql::tds;
  FakeResultSet s;
  auto add = [&](std::string name, std::uint8_t type, std::uint32_t len, std::uint8_t scale = 0, std::uint8_t prec = 0) {
    ColumnDesc c;
    c.name = std::move(name);
    c.type.type = type;
    c.type.max_len = len;
    c.type.scale = scale;
    c.type.precision = prec;
    c.type.collation.info = 0x00D00409;
    c.type.collation.sort_id = 52;
    c.flags = 1;
    s.columns.push_back(c);
  };
  add("id", kIntN, 4);
  add("big", kIntN, 8);
  add("name", kNVarChar, 100);
  add("code", kBigVarChar, 20);
  add("score", kFltN, 8);
  add("amount", kDecimalN, 17, 2, 18);
  add("at", kDateTimN, 8);
  add("flag", kBitN, 1);
  add("price", kMoneyN, 8);
  add("tag", kBigVarBinary, 16);
  for (std::size_t i = 0; i < n; ++i) {
    Decimal d;
    d.magnitude = 1000 + i;
    d.scale = 2;
    Bytes tag(16);
    for (int k = 0; k < 16; ++k) tag[k] = static_cast<std::uint8_t>(i + k);
    s.rows.push_back(RowValues{std::int32_t(i), std::int64_t(i) * 1000003, std::string("name-") + std::to_string(i),
                               std::string("C") + std::to_string(i % 997), double(i) / 7.0, d,
                               DateTime{45000 + std::int32_t(i % 1000), std::uint32_t(300 * (i % 86400))},
                               bool(i % 2), Money{std::int64_t(i) * 12345}, tag});
  }
  FakeReply r;
  r.sets.push_back(std::move(s));
  return r;
}

tds::ColumnDesc typed(std::string name, std::uint8_t type, std::uint32_t len) {
  tds::ColumnDesc c;
  c.name = std::move(name);
  c.type.type = type;
  c.type.max_len = len;
  c.flags = 1;
  return c;
}

// One NVARCHAR(MAX) value of `bytes` bytes on the wire (UTF-16), sent in chunks of a packet's
// payload, the way a server streams a long value.
FakeReply long_value(std::size_t bytes) {
  tds::ColumnDesc c;
  c.name = "big";
  c.type.type = tds::kNVarChar;
  c.type.max_len = 0xFFFF;
  c.type.plp = true;
  c.type.collation.info = 0x00D00409;
  c.type.collation.sort_id = 52;
  c.flags = 1;
  std::string text(bytes / 2, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  FakeReply r = single_value("big", std::move(text), c);
  r.plp_chunk = 4088;
  return r;
}

// Answers whose counts and lengths sit at the limits of their fields, each under its own
// statement text ("SELECT TOP 1 * FROM hostile_<name>").
void add_hostile_answers(FakeScript& s) {
  auto raw = [&](const std::string& name, tds::Bytes b) {
    FakeReply r;
    r.raw = std::move(b);
    s.replies["SELECT TOP 1 * FROM hostile_" + name] = r;
  };
  auto column = [](tds::Writer& w, std::uint8_t type, std::uint16_t len, bool collation) {
    w.le32(0);
    w.le16(1);
    w.u8(type);
    w.le16(len);
    if (collation) {
      w.le32(0x00D00409);
      w.u8(52);
    }
    w.b_varchar("v");
  };
  // 65,535 columns declared (the count field's limit, read as "no description"), and 65,534.
  for (std::size_t n : {std::size_t{65534}, std::size_t{65535}}) {
    tds::Writer w;
    w.out = n == 0xFFFF ? tds::Bytes{0x81, 0xFF, 0xFF} : int_columns(n);
    tds::write_done(w, 0xFD, 0, 0);
    raw("columns_" + std::to_string(n), w.out);
  }
  // A PLP value that claims 2^62 bytes, and one whose chunk claims 4 GiB and ends at once.
  {
    tds::Writer w;
    w.u8(0x81);
    w.le16(1);
    column(w, tds::kNVarChar, 0xFFFF, true);
    w.u8(0xD1);
    w.le64(std::uint64_t{1} << 62);
    w.le32(4);
    w.bytes(tds::Bytes{'a', 0, 'b', 0});
    w.le32(0);
    tds::write_done(w, 0xFD, 0, 1);
    raw("plp_total", w.out);
  }
  {
    tds::Writer w;
    w.u8(0x81);
    w.le16(1);
    column(w, tds::kBigVarBinary, 0xFFFF, false);
    w.u8(0xD1);
    w.le64(~1ull);
    w.le32(0xFFFFFFFF);
    w.bytes(tds::Bytes(100, 0x5A));
    raw("plp_chunk", w.out);
  }
  // A sql_variant and a TEXT value that claim 4 GiB.
  {
    tds::Writer w;
    w.u8(0x81);
    w.le16(1);
    w.le32(0);
    w.le16(1);
    w.u8(tds::kSsVariant);
    w.le32(8016);
    w.b_varchar("v");
    w.u8(0xD1);
    w.le32(0xFFFFFFFF);
    w.bytes(tds::Bytes(64, 1));
    raw("variant", w.out);
  }
  // Token bodies at the 16-bit length limit: an ENVCHANGE and an INFO of 65,535 bytes.
  {
    tds::Writer w;
    w.u8(0xE3);
    w.le16(0xFFFF);
    w.u8(1);
    w.u8(0xFF);
    w.bytes(tds::Bytes(0xFFFF - 2, 0x41));
    w.u8(0xAB);
    w.le16(0xFFFF);
    w.bytes(tds::Bytes(0xFFFF, 0x42));
    tds::write_done(w, 0xFD, 0, 0);
    raw("lengths16", w.out);
  }
  // 4,096 NVARCHAR(4000) columns with 255-character names, and rows filling every one.
  {
    tds::Writer w;
    w.u8(0x81);
    w.le16(4096);
    const std::string name(255, 'n');
    for (int i = 0; i < 4096; ++i) {
      w.le32(0);
      w.le16(1);
      w.u8(tds::kNVarChar);
      w.le16(8000);
      w.le32(0x00D00409);
      w.u8(52);
      w.b_varchar(name);
    }
    for (int r = 0; r < 3; ++r) {
      w.u8(0xD1);
      for (int i = 0; i < 4096; ++i) {
        w.le16(8000);
        w.bytes(tds::Bytes(8000, 0x41 + (i % 2)));
      }
    }
    tds::write_done(w, 0xFD, tds::kDoneCount, 3);
    raw("wide_values", w.out);
  }
  // 4,096 NULL columns in 100,000 rows: far more rows than any limit keeps.
  {
    FakeReply r = null_rows(4096, 100000);
    s.replies["SELECT TOP 1 * FROM hostile_wide_nulls"] = r;
  }
}

FakeReply counted(std::uint64_t n) {
  FakeReply r;
  r.count = n;
  return r;
}

// A small table for browsing and editing: [dbo].[orders] (id int identity key, name nvarchar(100)).
void add_orders_answers(FakeScript& s) {
  using namespace lumvex::mssql::tds;
  FakeReply tables;
  tables.sets.push_back(FakeResultSet{
      {nvarchar_column("tname"), nvarchar_column("ttype"), typed("row_estimate", kIntN, 8), typed("size_bytes", kIntN, 8)},
      {{std::string("orders"), std::string("BASE TABLE"), std::int64_t{12}, std::int64_t{16384}}}});
  s.replies[std::string(catalog_sql::kTables)] = tables;
  FakeReply cols;
  cols.sets.push_back(FakeResultSet{{nvarchar_column("cname"), nvarchar_column("ctype"), nvarchar_column("nullable"),
                                     nvarchar_column("cdefault"), int_column("is_pk")},
                                    {{std::string("id"), std::string("int"), std::string("NO"), Value{}, std::int32_t{1}},
                                     {std::string("name"), std::string("nvarchar"), std::string("YES"), Value{},
                                      std::int32_t{0}}}});
  s.replies[std::string(catalog_sql::kColumns)] = cols;
  // The six DDL reads: existence, columns, key, and no unique, foreign or check constraints.
  s.replies[std::string(ddl_sql::kQueries[0])] = single_value("x", std::int32_t{1}, int_column("x"));
  FakeReply ddl_cols;
  ddl_cols.sets.push_back(FakeResultSet{
      {nvarchar_column("col_name"), nvarchar_column("type_name"), typed("max_length", kIntN, 2),
       typed("num_precision", kIntN, 1), typed("num_scale", kIntN, 1), typed("is_nullable", kBitN, 1),
       typed("is_identity", kBitN, 1), typed("ident_seed", kIntN, 8), typed("ident_incr", kIntN, 8),
       nvarchar_column("default_def")},
      {{std::string("id"), std::string("int"), std::int16_t{4}, std::uint8_t{10}, std::uint8_t{0}, false, true,
        std::int64_t{1}, std::int64_t{1}, Value{}},
       {std::string("name"), std::string("nvarchar"), std::int16_t{200}, std::uint8_t{0}, std::uint8_t{0}, true, false,
        Value{}, Value{}, Value{}}}});
  s.replies[std::string(ddl_sql::kQueries[1])] = ddl_cols;
  FakeReply pk;
  pk.sets.push_back(FakeResultSet{{nvarchar_column("pk_name"), nvarchar_column("col_name")},
                                  {{std::string("PK_orders"), std::string("id")}}});
  s.replies[std::string(ddl_sql::kQueries[2])] = pk;
  // Page 2 of a filtered table, and its count.
  FakeReply count = single_value("cnt", std::int64_t{3000000000}, typed("cnt", kIntN, 8));
  s.replies["SELECT COUNT_BIG(*) AS cnt FROM [dbo].[orders] WHERE [id] > 5"] = count;
  FakeReply page;
  page.sets.push_back(FakeResultSet{{int_column("id"), nvarchar_column("name")},
                                    {{std::int32_t{8}, std::string("eighth")}, {std::int32_t{9}, std::string("ninth")}}});
  s.replies["SELECT * FROM [dbo].[orders] WHERE [id] > 5 ORDER BY [id] ASC OFFSET 2 ROWS FETCH NEXT 2 ROWS ONLY"] =
      page;
  s.replies["SET NOCOUNT OFF; INSERT INTO [dbo].[orders] ([name]) VALUES (N'new')"] = counted(1);
  s.replies["SET NOCOUNT OFF; UPDATE [dbo].[orders] SET [name] = N'x' WHERE [id] = 1"] = counted(1);
  s.replies["SET NOCOUNT OFF; UPDATE [dbo].[orders] SET [name] = N'x' WHERE [id] = 99"] = counted(0);
  s.replies["SET NOCOUNT OFF; DELETE FROM [dbo].[orders] WHERE [id] = 1"] = counted(1);
  // Session state across statements, a write inside a WITH, and a statement stuck on a lock.
  s.replies["SELECT * INTO #t FROM x"] = counted(2);
  s.replies["SELECT TOP (1001) * FROM #t"] = single_value("n", std::int32_t{5}, int_column("n"));
  s.replies["WITH c AS (SELECT 1 AS a) INSERT INTO t SELECT * FROM c"] = counted(1);
  FakeReply stall;
  stall.stall = true;
  s.replies["SELECT TOP (1001) n FROM locked"] = stall;
}

// One line per request, per connection in arrival order: "<conn> batch <reset> <text>",
// "<conn> rpc <text>", "<conn> attentions <n>"; a line end in a text is written as a backslash and n.
void write_request_log(const std::string& path, const std::vector<Recorded>& rec) {
  auto flat = [](std::string t) {
    std::string out;
    for (char c : t) {
      if (c == '\n') out += "\\n";
      else if (c != '\r') out += c;
    }
    return out;
  };
  std::ofstream f(path + ".tmp", std::ios::trunc);
  for (std::size_t i = 0; i < rec.size(); ++i) {
    for (std::size_t b = 0; b < rec[i].batches.size(); ++b)
      f << i << " batch " << (b < rec[i].resets.size() && rec[i].resets[b] ? 1 : 0) << " " << flat(rec[i].batches[b])
        << "\n";
    for (const auto& r : rec[i].rpc_statements) f << i << " rpc " << flat(r) << "\n";
    f << i << " attentions " << rec[i].attentions << "\n";
  }
  f.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  FakeScript s;
  std::uint16_t port = 0;
  std::string ca_out, status_file, log_file;
  TestPki pki = test_pki();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--pki") pki = load_or_create_pki(next());
    else if (a == "--tls" || a == "--wrong-cert") {
      s.cert_pem = a == "--tls" ? pki.server_cert_pem : pki.wrong_cert_pem;
      s.key_pem = a == "--tls" ? pki.server_key_pem : pki.wrong_key_pem;
    } else if (a == "--ca-out") ca_out = next();
    else if (a == "--require-encryption") s.require_encryption = true;
    else if (a == "--user") s.user = next();
    else if (a == "--password") s.password = next();
    else if (a == "--ntlm-domain") s.ntlm_domain = next();
    else if (a == "--ntlm-user") s.ntlm_user = next();
    else if (a == "--ntlm-password") s.ntlm_password = next();
    else if (a == "--token") s.token = next();
    else if (a == "--route") {
      std::string v = next();
      auto colon = v.rfind(':');
      s.route = std::pair<std::string, std::uint16_t>{v.substr(0, colon),
                                                      static_cast<std::uint16_t>(std::stoi(v.substr(colon + 1)))};
    } else if (a == "--silent") s.fault = Fault::Silent;
    else if (a == "--endless-login-info") s.fault = Fault::EndlessLoginInfo;
    else if (a == "--rows") s.replies["SELECT * FROM bench"] = bench_rows(std::stoul(next()));
    else if (a == "--value-mib") {
      // Read as "SELECT TOP 1 big FROM value" by the server and the bench, and by pytds.
      FakeReply v = long_value(std::stoul(next()) << 20);
      s.replies["SELECT TOP 1 big FROM value"] = v;
      s.replies["SELECT big FROM value"] = v;
    } else if (a == "--wide") {
      std::size_t cols = std::stoul(next());
      s.replies["SELECT TOP 1 * FROM wide"] = null_rows(cols, std::stoul(next()));
    } else if (a == "--hostile") add_hostile_answers(s);
    else if (a == "--status-file") status_file = next();
    else if (a == "--log") log_file = next();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  {
    FakeReply endless = single_value("n", std::int32_t{7}, int_column(""));
    endless.endless = true;
    s.replies["SELECT n FROM forever"] = endless;
    s.replies["SELECT 42 AS answer"] = single_value("answer", std::int32_t{42}, int_column(""));
    // One catalogue answer and a million-row stream, read by outside clients too.
    FakeReply schemas;
    schemas.sets.push_back(FakeResultSet{{nvarchar_column("schema_name")}, {{std::string("dbo")}, {std::string("sales")}}});
    s.replies[std::string(catalog_sql::kSchemas)] = schemas;
    FakeReply million = single_value("n", std::int32_t{7}, int_column("n"));
    million.repeat_rows = 1000000;
    s.replies["SELECT n FROM million"] = million;
    // Texts that carry their own TOP reach the server as written.
    s.replies["SELECT TOP 100000000 n FROM million"] = million;
    s.replies["SELECT TOP 1 42 AS answer"] = single_value("answer", std::int32_t{42}, int_column("answer"));
    add_orders_answers(s);
    // Shows an outside client's typed parameters as this server decoded them.
    FakeReply echo;
    echo.echo_params = true;
    s.replies["SELECT @a AS echo"] = echo;
    s.replies["SELECT N'h\xc3\xa9llo' AS greeting"] =
        single_value("greeting", std::string("h\xc3\xa9llo"), nvarchar_column(""));
  }
  if (!ca_out.empty()) std::ofstream(ca_out, std::ios::trunc) << pki.ca_pem;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  FakeServer server(s, port);
  std::printf("listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);
  std::thread status;
  std::atomic<bool> done{false};
  if (!status_file.empty()) {
    status = std::thread([&] {
      while (!done.load()) {
        {
          auto rec = server.connections();
          std::size_t logins = 0;
          for (const auto& r : rec) logins += r.logged_in ? 1 : 0;
          std::ofstream(status_file + ".tmp", std::ios::trunc)
              << "accepted=" << server.accepted() << " open=" << server.open_connections() << " logins=" << logins
              << " tls=" << (rec.empty() ? 0 : rec.back().tls) << " sni=" << (rec.empty() ? "" : rec.back().sni)
              << "\n";
        }
        std::rename((status_file + ".tmp").c_str(), status_file.c_str());
        if (!log_file.empty()) write_request_log(log_file, server.connections());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  int sig = 0;
  sigwait(&set, &sig);
  done = true;
  if (status.joinable()) status.join();
  server.stop();
  return 0;
}
