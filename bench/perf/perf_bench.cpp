// build_perf_snapshot beside the command-line clients sending the same statements in one
// run (their start-up measured with SELECT 1 and subtracted): PostgreSQL 15 with 90 idle
// sessions and 5,000 pg_stat_statements entries, then MariaDB. Runs against the servers of
// scripts/services (LUMVEX_TEST_PG_*, LUMVEX_TEST_MYSQL_*).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/mysql/mysql_driver.hpp"
#include "lumvex/perf/monitor.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "scripted_driver.hpp"

extern char** environ;

namespace {

using namespace lumvex;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 15;
// The test server allows 100 connections, 3 kept for superusers; the monitor needs a few.
constexpr int kIdleSessions = 90;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a client with its output to /dev/null; milliseconds, or -1 when it failed.
double run_client(std::vector<std::string> args, const std::string& password_env, const std::string& password) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  if (!password_env.empty()) env_text.push_back(password_env + "=" + password);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms_since(start) : -1;
}

double snapshot_ms(boost::asio::io_context& io, DatabaseDriver& d) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    auto s = perf::testing::run(io, perf::build_perf_snapshot(d));
    times.push_back(ms_since(t));
    if (!s) return -1;
  }
  return median(times);
}

std::string write_script(const std::vector<std::string>& statements, const std::string& name) {
  const std::string path = "/tmp/" + name + std::to_string(::getpid()) + ".sql";
  std::ofstream out(path);
  for (const auto& s : statements) out << s << ";\n";
  return path;
}

void report(const char* what, double ours, double client, double startup) {
  const double net = client - startup;
  fmt::print("{}: build_perf_snapshot {:.2f} ms; client {:.2f} ms - start-up {:.2f} ms = {:.2f} ms; ratio {:.2f}\n",
             what, ours, client, startup, net, net > 0 ? ours / net : 0.0);
}

int postgres_part() {
  const std::string host = env("LUMVEX_TEST_PG_HOST"), port = env("LUMVEX_TEST_PG_PORT"),
                    user = env("LUMVEX_TEST_PG_USER"), password = env("LUMVEX_TEST_PG_PASSWORD"),
                    db = env("LUMVEX_TEST_PG_PERF_DATABASE").empty() ? env("LUMVEX_TEST_PG_DATABASE")
                                                                     : env("LUMVEX_TEST_PG_PERF_DATABASE");
  if (port.empty()) {
    fmt::print("no PostgreSQL configured\n");
    return 0;
  }
  const std::string conninfo = fmt::format("host={} port={} user={} password={} dbname={}", host, port, user, password, db);
  // Idle sessions and 5,000 distinct statements for pg_stat_statements.
  std::vector<PGconn*> idle;
  for (int i = 0; i < kIdleSessions; ++i) idle.push_back(PQconnectdb(conninfo.c_str()));
  PQclear(PQexec(idle[0], "SELECT pg_stat_statements_reset()"));
  for (int i = 0; i < 5000; ++i) PQclear(PQexec(idle[0], fmt::format("SELECT 1 AS bench_column_{}", i).c_str()));

  lumvex::TestContext io;
  postgres::PostgresDriverFactory factory;
  ConnectRequest r;
  r.type = DatabaseType::Postgres;
  r.host = host;
  r.port = static_cast<std::uint16_t>(std::stoi(port));
  r.username = user;
  r.password = SecretString(password);
  r.database = db;
  r.ssl_mode = SslMode::Disable;
  auto made = perf::testing::run(io, factory.create_driver(r));
  if (!made) {
    fmt::print("connect failed: {}\n", made.error().message());
    return 1;
  }
  perf::testing::RecordingDriver rec(*made);
  (void)perf::testing::run(io, perf::build_perf_snapshot(rec));
  const auto script = write_script(rec.sent, "perf_bench_pg_");
  const double ours = snapshot_ms(io, **made);
  const std::string psql = env("LUMVEX_TEST_PG_BIN").empty() ? "psql" : env("LUMVEX_TEST_PG_BIN") + "/psql";
  std::vector<double> client, startup;
  for (int i = 0; i < kRounds; ++i) {
    client.push_back(run_client({psql, "-X", "-q", "-At", "-h", host, "-p", port, "-U", user, "-d", db, "-f", script},
                                "PGPASSWORD", password));
    startup.push_back(run_client({psql, "-X", "-q", "-At", "-h", host, "-p", port, "-U", user, "-d", db, "-c",
                                  "SELECT 1"},
                                 "PGPASSWORD", password));
  }
  report("PostgreSQL (90 idle sessions, 5,000 statement entries)", ours, median(client), median(startup));
  std::remove(script.c_str());
  (void)perf::testing::run(io, (*made)->close());
  for (auto* c : idle) PQfinish(c);
  return 0;
}

int mariadb_part() {
  const std::string host = env("LUMVEX_TEST_MYSQL_HOST"), port = env("LUMVEX_TEST_MYSQL_PORT"),
                    user = env("LUMVEX_TEST_MYSQL_USER"), password = env("LUMVEX_TEST_MYSQL_PASSWORD"),
                    db = env("LUMVEX_TEST_MYSQL_DATABASE");
  if (port.empty()) {
    fmt::print("no MariaDB configured\n");
    return 0;
  }
  lumvex::TestContext io;
  mysql::MysqlDriverFactory factory;
  ConnectRequest r;
  r.type = DatabaseType::Mysql;
  r.host = host;
  r.port = static_cast<std::uint16_t>(std::stoi(port));
  r.username = user;
  r.password = SecretString(password);
  r.database = db;
  r.ssl_mode = SslMode::Disable;
  auto made = perf::testing::run(io, factory.create_driver(r));
  if (!made) {
    fmt::print("connect failed: {}\n", made.error().message());
    return 1;
  }
  perf::testing::RecordingDriver rec(*made);
  (void)perf::testing::run(io, perf::build_perf_snapshot(rec));
  const auto script = write_script(rec.sent, "perf_bench_my_");
  const double ours = snapshot_ms(io, **made);
  std::vector<double> client, startup;
  const std::string source = "source " + script;
  for (int i = 0; i < kRounds; ++i) {
    client.push_back(run_client({"mariadb", "--no-defaults", "-N", "-B", "-h", host, "-P", port, "-u", user, db, "-e",
                                 source},
                                "MYSQL_PWD", password));
    startup.push_back(run_client({"mariadb", "--no-defaults", "-N", "-B", "-h", host, "-P", port, "-u", user, db,
                                  "-e", "SELECT 1"},
                                 "MYSQL_PWD", password));
  }
  report("MariaDB", ours, median(client), median(startup));
  std::remove(script.c_str());
  (void)perf::testing::run(io, (*made)->close());
  return 0;
}

}  // namespace

int main() {
  int rc = postgres_part();
  rc |= mariadb_part();
  return rc;
}
