/*
 * Tests that a JSON service file, named by LUMVEXDB_VAULT_SERVICE_FILE, supplies the public-key
 * and region tables and steers server hostname resolution. The ServiceFile fixture writes a fresh
 * file to a temporary directory for each test, and the ServiceConfig tests check parsing and the
 * no-file case.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fake_vault.hpp"
#include "lumvex/vault_sdk/service.hpp"

namespace lumvex::vault_sdk {
namespace {

// A service file of the test's own, made current for one test.
class ServiceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/vault-service.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/service.json";
    std::ofstream(path_) << R"({"regions": {"US": "us.example.test", "EU": "eu.example.test"},
      "public_keys": {"1": "k-one", "7": "k-one", "8": "k-eight", "10": "k-ten", "18": "k-18"},
      "client_id_label": "0123456789abcdef0123456789abcdef"})";
    // The variable is set only after the file is fully written, so any lookup sees the complete
    // tables.
    env_.emplace("LUMVEXDB_VAULT_SERVICE_FILE", path_.c_str());
  }
  void TearDown() override {
    // Restoring the variable before deleting the directory means it never points at a missing
    // file.
    env_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, path_;
  std::optional<testing::ScopedEnv> env_;
};

TEST_F(ServiceFile, key_and_region_tables_match_exactly) {
  EXPECT_EQ(server_public_key_for_id("1"), server_public_key_for_id("7"));
  EXPECT_NE(server_public_key_for_id("1"), server_public_key_for_id("8"));
  EXPECT_TRUE(server_public_key_for_id("18"));
  // Ids must match a key exactly: "010" and " 10" are not normalised to "10".
  for (const char* id : {"0", "19", "010", " 10", ""}) EXPECT_FALSE(server_public_key_for_id(id)) << id;
  EXPECT_EQ(region_hostname("EU"), "eu.example.test");
  for (const char* code : {"us", "USA", ""}) EXPECT_FALSE(region_hostname(code)) << code;
}

TEST_F(ServiceFile, host_resolution) {
  struct Case {
    const char* env;                  // VQM_HOSTNAME
    std::optional<std::string> stored;  // the store's "hostname"
    const char* client;               // the client's own hostname value
    const char* expected;
  };
  // These cases show that a non-empty VQM_HOSTNAME wins, and a stored empty hostname falls back to
  // the client's value, else US. A stored URL reduces to its lowercased host, and only an exact
  // region code such as "EU" maps.
  const Case cases[] = {
      {"EU", "other.test", "", "eu.example.test"},
      {"", std::nullopt, "mine.test", "us.example.test"},
      {nullptr, std::nullopt, "mine.test", "us.example.test"},
      {nullptr, "", "mine.test", "mine.test"},
      {nullptr, "", "", "us.example.test"},
      {nullptr, "plain.example.test", "", "plain.example.test"},
      {nullptr, "host.test:8443", "", "host.test"},
      {nullptr, "https://Full.Example.Test:9/path?q=1", "", "full.example.test"},
      {nullptr, "eu", "", "eu"},
      {nullptr, "EU", "", "eu.example.test"},
      {nullptr, "httpbin.test", "", "httpbin.test"},
      {nullptr, "http://[::1]:8080/x", "", "[::1]"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("VQM_HOSTNAME", c.env);
    auto store = ConfigStorage::in_memory();
    if (c.stored) {
      EXPECT_TRUE(config_storage_set(store, ConfigKey::Hostname, *c.stored));
    }
    EXPECT_EQ(resolve_server_hostname(c.client, store), c.expected) << c.stored.value_or("(none)");
  }
}

TEST(ServiceConfig, malformed_files_are_configuration_errors) {
  // A top-level array fails with ConfigurationError, while an empty object parses.
  EXPECT_EQ(parse_service_config("[]").error().kind(), VaultSdkError::Kind::ConfigurationError);
  EXPECT_FALSE(parse_service_config(R"({"client_id_label": "short"})"));
  EXPECT_FALSE(parse_service_config(R"({"public_keys": {"1": 5}})"));
  EXPECT_TRUE(parse_service_config("{}"));
}

TEST(ServiceConfig, without_the_file_nothing_is_known) {
  testing::ScopedEnv env("LUMVEXDB_VAULT_SERVICE_FILE", nullptr);
  EXPECT_FALSE(server_public_key_for_id("10"));
  EXPECT_FALSE(region_hostname("US"));
}

}  // namespace
}  // namespace lumvex::vault_sdk
