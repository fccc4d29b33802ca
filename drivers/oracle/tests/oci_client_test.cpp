#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "freed_memory/freed_memory.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle/oci_client.hpp"
#include "lumvex/oracle/oic_detect.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace fs = std::filesystem;

namespace {

const fs::path kRoot = LUMVEX_FAKE_CLNTSH_ROOT;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A script and a call log of the fake client library, in a private folder.
struct FakeSession {
  explicit FakeSession(const std::string& script) {
    char tmpl[] = "/tmp/orafac-oci.XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "script.json") << script;
    ::setenv("LUMVEX_FAKE_CLNTSH_SCRIPT", (dir / "script.json").c_str(), 1);
    ::setenv("LUMVEX_FAKE_CLNTSH_LOG", (dir / "calls.log").c_str(), 1);
  }
  ~FakeSession() {
    ::unsetenv("LUMVEX_FAKE_CLNTSH_SCRIPT");
    ::unsetenv("LUMVEX_FAKE_CLNTSH_LOG");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string calls() const { return slurp(dir / "calls.log"); }
  fs::path dir;
};

std::shared_ptr<OciLibrary> good_library() {
  auto lib = load_oci_library(kRoot / "fake_clntsh_good");
  EXPECT_TRUE(lib) << (lib ? "" : lib.error().full_text);
  return lib ? *lib : nullptr;
}

TEST(OciLibraryLoad, MissingClientVariantsGiveDpi1047) {
  for (const char* variant : {"empty", "text", "fake_clntsh_nobreak", "fake_clntsh_v10", "no-such-folder"}) {
    auto lib = load_oci_library(kRoot / variant);
    ASSERT_FALSE(lib) << variant;
    EXPECT_EQ(lib.error().kind, OracleClientError::Kind::Dpi);
    EXPECT_NE(lib.error().full_text.find("DPI-1047"), std::string::npos) << lib.error().full_text;
  }
  EXPECT_NE(load_oci_library(kRoot / "fake_clntsh_nobreak").error().message.find("OCIBreak"), std::string::npos);
  EXPECT_NE(load_oci_library(kRoot / "fake_clntsh_v10").error().message.find("version 10"), std::string::npos);
  EXPECT_FALSE(load_oci_library("relative/folder"));
  EXPECT_TRUE(load_oci_library(kRoot / "fake_clntsh_good"));
}

constexpr const char* kScript = R"({
  "statements": [
    {"sql": "SELECT N, S, D FROM T WHERE K = :1", "type": "select",
     "columns": [{"name": "N", "type": "NUMBER", "precision": 10, "scale": 2},
                 {"name": "S", "type": "VARCHAR2", "size": 20},
                 {"name": "D", "type": "BINARY_DOUBLE"}],
     "rows": [[".5", "x", "1e3"], [null, null, "-.25"], ["42", "", null]]},
    {"sql": "SELECT R, C FROM LOBS", "type": "select",
     "columns": [{"name": "R", "type": "RAW", "size": 4}, {"name": "C", "type": "CLOB"}],
     "rows": [["00ff10", "CLOB_PLACEHOLDER"]]},
    {"sql": "UPDATE T SET N = 1", "type": "update", "row_count": 3},
    {"sql": "SELECT * FROM MISSING", "type": "select",
     "error": {"code": 942, "message": "ORA-00942: table or view does not exist"}},
    {"sql": "SELECT SLOW FROM DUAL", "type": "select", "block": true, "columns": [{"name": "SLOW"}]}
  ]})";

std::string script_with_clob(std::size_t n) {
  std::string s = kScript;
  return s.replace(s.find("CLOB_PLACEHOLDER"), 16, std::string(n, 'c'));
}

TEST(OracleClientOnFake, TypedReadsNullsLobsAndCounts) {
  FakeSession fake(script_with_clob(100 * 1024));
  auto lib = good_library();
  ASSERT_TRUE(lib);
  OciClient c(lib);
  ASSERT_TRUE(c.connect("scott", SecretString("tiger"), "//db1:1521/ORCL"));
  std::vector<OracleBind> binds{std::string("k1")};
  auto r = c.query("SELECT N, S, D FROM T WHERE K = :1", binds);
  ASSERT_TRUE(r) << r.error().full_text;
  ASSERT_EQ(r->columns.size(), 3u);
  EXPECT_EQ(r->columns[0].name, "N");
  EXPECT_EQ(r->columns[0].type_text, "NUMBER(10,2)");
  EXPECT_EQ(r->columns[1].type_text, "VARCHAR2(20)");
  EXPECT_EQ(r->columns[2].type_text, "BINARY_DOUBLE");
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0][0].as_f64(), 0.5);
  EXPECT_EQ(r->rows[0][0].as_text(), ".5");
  EXPECT_EQ(r->rows[0][2].as_f64(), 1000.0);
  EXPECT_TRUE(r->rows[1][0].is_null());
  EXPECT_FALSE(r->rows[1][0].as_f64());
  EXPECT_EQ(r->rows[1][2].as_f64(), -0.25);
  EXPECT_EQ(r->rows[2][0].as_i64(), 42);
  EXPECT_EQ(r->rows[2][0].as_i32(), 42);
  EXPECT_EQ(r->rows[2][1].as_text(), "");
  EXPECT_FALSE(r->rows[0][0].as_i64());  // .5 is not an integer
  EXPECT_EQ(c.query("SELECT N, S, D FROM T WHERE K = :1", binds, 1)->rows.size(), 1u);

  auto lobs = c.query("SELECT R, C FROM LOBS");
  ASSERT_TRUE(lobs);
  EXPECT_EQ(lobs->rows[0][0].as_bytes(), (Bytes{0x00, 0xff, 0x10}));
  EXPECT_EQ(lobs->rows[0][1].as_text()->size(), 100u * 1024);

  EXPECT_EQ(c.prepare("UPDATE T SET N = 1"), StatementKind::Update);
  EXPECT_EQ(c.prepare("SELECT R, C FROM LOBS"), StatementKind::Select);
  EXPECT_EQ(c.execute("UPDATE T SET N = 1"), 3u);
  ASSERT_TRUE(c.commit());
  ASSERT_TRUE(c.rollback());
  auto missing = c.query("SELECT * FROM MISSING");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().ora_code, 942);
  EXPECT_EQ(missing.error().kind, OracleClientError::Kind::Oci);
  EXPECT_EQ(missing.error().message, "ORA-00942: table or view does not exist");
  c.close();
  EXPECT_FALSE(c.is_open());
  EXPECT_FALSE(c.query("SELECT R, C FROM LOBS"));
  EXPECT_FALSE(c.commit());
  EXPECT_FALSE(c.break_call());

  std::string calls = fake.calls();
  EXPECT_NE(calls.find("OCIEnvNlsCreate charset=873"), std::string::npos);
  EXPECT_NE(calls.find("OCIServerAttach //db1:1521/ORCL"), std::string::npos);
  EXPECT_NE(calls.find("NLS_NUMERIC_CHARACTERS = '.,'"), std::string::npos);
  EXPECT_NE(calls.find("NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS'"), std::string::npos);
  EXPECT_NE(calls.find("OCIBindByPos2 1=k1"), std::string::npos);
  EXPECT_NE(calls.find("OCITransCommit"), std::string::npos);
  EXPECT_NE(calls.find("OCITransRollback"), std::string::npos);
  EXPECT_NE(calls.find("OCISessionEnd"), std::string::npos);
  EXPECT_EQ(calls.find("tiger"), std::string::npos);
}

// Every value is read through a buffer of 32 KiB (text) or 16 MiB (LOB and LONG); the library
// cuts a longer one to it with a mere warning, which must not pass for the value.
TEST(OracleClientOnFake, ValuesLongerThanTheirBufferFailTheQuery) {
  struct Case {
    const char* type;
    std::size_t length;
    bool fits;
  } cases[] = {
      {"CLOB", 16u << 20, true},
      {"CLOB", (16u << 20) + 1, false},
      {"VARCHAR2", 32768, true},
      {"VARCHAR2", 32769, false},
  };
  auto lib = good_library();
  ASSERT_TRUE(lib);
  for (const auto& c : cases) {
    FakeSession fake(std::string(R"({"statements": [{"sql": "SELECT V FROM T", "type": "select", "columns": [{"name": "V", "type": ")") +
                     c.type + R"("}], "rows": [[{"fill": "x", "length": )" + std::to_string(c.length) + "}]]}]}");
    OciClient client(lib);
    ASSERT_TRUE(client.connect("scott", SecretString("tiger"), "//db1:1521/ORCL"));
    auto r = client.query("SELECT V FROM T");
    if (c.fits) {
      ASSERT_TRUE(r) << c.type << " " << c.length << ": " << r.error().full_text;
      ASSERT_EQ(r->rows.size(), 1u);
      EXPECT_EQ(r->rows[0][0].as_text()->size(), c.length);
    } else {
      ASSERT_FALSE(r) << c.type << " " << c.length << " came back cut, as if it were the whole value";
      EXPECT_EQ(r.error().ora_code, 1406);
      EXPECT_NE(r.error().message.find("V holds more than the"), std::string::npos) << r.error().message;
    }
    client.close();
  }
}

// The server writes dates and timestamps as text in the session's forms: a zoned timestamp in
// its zone's own clock time with the offset, as thin mode shows it.
TEST(OracleClientOnFake, ConnectAsksForZonedTimestampsInTheirZonesTime) {
  FakeSession fake(kScript);
  auto lib = good_library();
  ASSERT_TRUE(lib);
  OciClient c(lib);
  ASSERT_TRUE(c.connect("scott", SecretString("tiger"), "//db1:1521/ORCL"));
  EXPECT_NE(fake.calls().find("NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM'"), std::string::npos)
      << fake.calls();
  c.close();
}

// The password goes to the library from the caller's own cleansing string; no copy of it is
// freed with the password still in it.
TEST(OracleClientOnFake, ConnectLeavesNoUncleansedPasswordCopy) {
  if (!lumvex::testing::freed_memory_watch_available()) GTEST_SKIP() << "the sanitizer owns operator delete";
  FakeSession fake(kScript);
  auto lib = good_library();
  ASSERT_TRUE(lib);
  OciClient c(lib);
  const std::string password = "a-password-long-enough-for-the-heap";
  {
    lumvex::testing::FreedSecretWatch watch(password);
    const SecretString secret(password);
    ASSERT_TRUE(c.connect("scott", secret, "//db1:1521/ORCL"));
    EXPECT_FALSE(watch.found()) << "a copy of the password was freed uncleansed";
    // The library was handed the caller's own string, not a copy that could outlive it.
    char at[32];
    std::snprintf(at, sizeof at, "%p", static_cast<const void*>(secret.view().data()));
    EXPECT_NE(fake.calls().find(std::string("OCIAttrSet password at ") + at), std::string::npos) << fake.calls();
  }
  c.close();
}

TEST(OracleClientOnFake, ConnectErrorAndBreak) {
  {
    FakeSession fake(R"({"connect": {"error": {"code": 1017, "message": "ORA-01017: invalid username/password"}}})");
    OciClient c(good_library());
    auto r = c.connect("scott", SecretString("bad"), "//db1:1521/ORCL");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ora_code, 1017);
    EXPECT_FALSE(c.is_open());
  }
  FakeSession fake(kScript);
  OciClient c(good_library());
  ASSERT_TRUE(c.connect("scott", SecretString("tiger"), "//db1:1521/ORCL"));
  auto start = std::chrono::steady_clock::now();
  std::thread breaker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(c.break_call());
  });
  auto r = c.query("SELECT SLOW FROM DUAL");
  breaker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ora_code, 1013);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_NE(fake.calls().find("OCIReset"), std::string::npos);
  EXPECT_TRUE(c.execute("UPDATE T SET N = 1"));  // usable after the break
}

// The probe runs once per process, so each case runs in a child of its own.
int in_child(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(OracleClientProbe, FromTheConfiguredFolderOnly) {
  EXPECT_EQ(in_child([] {
              auto sink = std::make_shared<log::CaptureSink>();
              log::set_filter("debug");
              log::add_sink(sink);
              bool present = instant_client_present();
              return !present && sink->contains("Oracle Instant Client not detected");
            }),
            0);
  EXPECT_EQ(in_child([] {
              set_instant_client_dir(kRoot / "fake_clntsh_good");
              return instant_client_present() && instant_client_present();
            }),
            0);
  for (const char* variant : {"empty", "text"})
    EXPECT_EQ(in_child([variant] {
                set_instant_client_dir(kRoot / variant);
                return !instant_client_present();
              }),
              0)
        << variant;
}

TEST(OracleClientProbe, EightThreadsLoadOnce) {
  EXPECT_EQ(in_child([] {
              auto sink = std::make_shared<log::CaptureSink>();
              log::set_filter("debug");
              log::add_sink(sink);
              set_instant_client_dir(kRoot / "fake_clntsh_good");
              std::vector<std::thread> ts;
              std::atomic<int> yes{0};
              for (int i = 0; i < 8; ++i) ts.emplace_back([&] { yes += instant_client_present(); });
              for (auto& t : ts) t.join();
              int probes = 0;
              for (const auto& r : sink->records()) probes += r.message == "Oracle Instant Client detected via dlopen";
              return yes == 8 && probes == 1;
            }),
            0);
}

}  // namespace

#include "lumvex/oracle/oci_thick.hpp"

namespace {

TEST(OracleThickCalls, ConnectAndSchemaThroughTheFake) {
  FakeSession fake(R"({"statements": [{"sql": "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') AS s FROM DUAL",
    "type": "select", "columns": [{"name": "S"}], "rows": [["app"]]}]})");
  auto connect = oci_thick_connect_call(kRoot / "fake_clntsh_good");
  auto conn = connect("scott", SecretString("tiger"), "//db1:1521/ORCL");
  ASSERT_TRUE(conn);
  EXPECT_EQ(oci_current_schema(*conn).schema, "app");
  conn->reset();
  EXPECT_NE(fake.calls().find("OCISessionEnd"), std::string::npos);  // the last owner closed it
  auto missing = oci_thick_connect_call(kRoot / "empty")("scott", SecretString("tiger"), "//db1:1521/ORCL");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full_text.find("DPI-1047"), std::string::npos);
}

}  // namespace
