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
#include "fake_server.hpp"
#include "test_pki.hpp"

using namespace lumvex::mssql;
using namespace lumvex::mssql::fake;

namespace {

// 10 mixed columns: int, bigint, nvarchar, varchar, float, decimal, datetime2, bit, money, guid.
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
  add("at", kDateTime2N, 0, 7);
  add("flag", kBitN, 1);
  add("price", kMoneyN, 8);
  add("uid", kGuid, 16);
  for (std::size_t i = 0; i < n; ++i) {
    Decimal d;
    d.magnitude = 1000 + i;
    d.scale = 2;
    Guid g;
    for (int k = 0; k < 16; ++k) g.b[k] = static_cast<std::uint8_t>(i + k);
    s.rows.push_back(RowValues{std::int32_t(i), std::int64_t(i) * 1000003, std::string("name-") + std::to_string(i),
                               std::string("C") + std::to_string(i % 997), double(i) / 7.0, d,
                               DateTime2{Date{738000 + std::uint32_t(i % 1000)}, Time{123456789ull * (i % 600), 7}},
                               bool(i % 2), Money{std::int64_t(i) * 12345}, g});
  }
  FakeReply r;
  r.sets.push_back(std::move(s));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  FakeScript s;
  std::uint16_t port = 0;
  std::string ca_out, status_file;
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
    else if (a == "--rows") s.replies["SELECT * FROM bench"] = bench_rows(std::stoul(next()));
    else if (a == "--status-file") status_file = next();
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
