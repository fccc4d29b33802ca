#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "fake_s3_server.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/storage/config.hpp"
#include "lumvex/storage/s3.hpp"
#include "s3_client.hpp"
#include "test_support.hpp"

namespace lumvex::storage {
namespace {
using testing::internal_message;
using testing::bytes;
using testing::FakeS3Server;
using testing::map_env;
using testing::run;


std::map<std::string, std::string> aws_env(const FakeS3Server& server) {
  return {{"AWS_ACCESS_KEY_ID", testing::kAccessKey},
          {"AWS_SECRET_ACCESS_KEY", testing::kSecretKey},
          {"AWS_REGION", testing::kRegion},
          {"AWS_ENDPOINT_URL_S3", server.endpoint()},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
}

std::shared_ptr<S3Storage> make_storage(const std::map<std::string, std::string>& env, std::string bucket,
                                        std::string prefix, std::optional<std::string> region = std::nullopt) {
  auto client = s3detail::S3Client::from_environment(region, map_env(env));
  return std::make_shared<S3Storage>(S3Settings{std::move(bucket), std::move(prefix), std::nullopt}, client);
}

class S3StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeS3Server();
    ASSERT_TRUE(server_->running()) << "the fake S3 server did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->running());
    server_->control("/__control/reset");
  }
  std::shared_ptr<S3Storage> storage(std::string prefix = "p") const {
    return make_storage(aws_env(*server_), "bucket", std::move(prefix));
  }
  static std::string object_info(const std::string& key) {
    return server_->control("/__control/object?bucket=bucket&key=" + s3detail::uri_encode(key, false));
  }

  static FakeS3Server* server_;
};
FakeS3Server* S3StorageTest::server_ = nullptr;

TEST_F(S3StorageTest, writes_below_the_prefix_as_json_and_reads_back) {
  auto s = storage("team/data/");
  EXPECT_EQ(s->description(), "s3://bucket/team/data");
  auto sink = std::make_shared<log::CaptureSink>();
  log::set_filter("info,lumvexdb_storage::s3=debug");
  log::add_sink(sink);
  auto w = run(s->write("ws/a.json", bytes("{\"x\":1}")));
  auto d = run(s->delete_key("ws/never.json"));
  log::remove_sink(sink);
  log::set_filter("info");
  ASSERT_TRUE(w) << internal_message(w.error());
  ASSERT_TRUE(d) << internal_message(d.error());

  EXPECT_EQ(object_info("team/data/ws/a.json"), R"({"exists": true, "size": 7, "content_type": "application/json"})");
  EXPECT_EQ(run(s->read("ws/a.json")).value(), bytes("{\"x\":1}"));
  EXPECT_TRUE(run(s->exists("ws/a.json")).value());

  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "S3: wrote object");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].value, "\"team/data/ws/a.json\"");
  EXPECT_EQ(records[0].fields[1].value, "7");
  EXPECT_EQ(records[1].message, "S3: deleted object");
  EXPECT_EQ(records[1].fields[0].value, "\"team/data/ws/never.json\"");
}

TEST_F(S3StorageTest, missing_and_empty_objects_are_told_apart) {
  auto s = storage();
  EXPECT_EQ(run(s->read("never.json")).value(), std::nullopt);
  EXPECT_FALSE(run(s->exists("never.json")).value());
  ASSERT_TRUE(run(s->write("empty.json", Bytes{})));
  auto r = run(s->read("empty.json")).value();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(run(s->exists("empty.json")).value());
  ASSERT_TRUE(run(s->delete_key("empty.json")));
  EXPECT_EQ(run(s->read("empty.json")).value(), std::nullopt);
}

TEST_F(S3StorageTest, object_keys_follow_the_prefix_rules) {
  struct Case {
    const char* prefix;
    const char* key;
    const char* object;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"", "ws/a.json", "ws/a.json", "s3://bucket"},
      {"///", "ws/a.json", "ws/a.json", "s3://bucket"},
      {"team/data/", "ws/a.json", "team/data/ws/a.json", "s3://bucket/team/data"},
      {"/x", "k", "/x/k", "s3://bucket//x"},
      {"p", "/k", "p//k", "s3://bucket/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto s = storage(c.prefix);
    EXPECT_EQ(s->object_key(c.key), c.object);
    EXPECT_EQ(s->description(), c.description);
    ASSERT_TRUE(run(s->write(c.key, bytes("v"))));
    EXPECT_NE(object_info(c.object).find("\"exists\": true"), std::string::npos);
    EXPECT_EQ(run(s->read(c.key)).value(), bytes("v"));
  }
}

TEST_F(S3StorageTest, keys_with_reserved_characters_survive_signing) {
  auto s = storage();
  const std::vector<std::string> keys = {"ws/a b+c%25=&?.json", "ws/\xc3\xbc\xe2\x82\xac.json", "ws/x/../y",
                                         "ws/./z", "ws/~tilde*(1)!'"};
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    auto w = run(s->write(k, bytes(k)));
    ASSERT_TRUE(w) << internal_message(w.error());
    EXPECT_EQ(run(s->read(k)).value(), bytes(k));
  }
  auto listed = run(s->list("ws/")).value();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>(keys.begin(), keys.end()));
}

TEST_F(S3StorageTest, large_documents_upload_whole) {
  auto s = storage();
  Bytes big(3 * 1024 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 % 251);
  auto w = run(s->write("ws/big.json", big));
  ASSERT_TRUE(w) << internal_message(w.error());
  EXPECT_EQ(run(s->read("ws/big.json")).value(), big);
}

TEST_F(S3StorageTest, long_listings_are_read_page_by_page) {
  server_->control("/__control/seed?bucket=bucket&prefix=p/big/&count=2500", "POST");
  server_->control("/__control/seed?bucket=bucket&prefix=p/bigger&count=3", "POST");
  auto s = storage();
  auto keys = run(s->list("big/"));
  ASSERT_TRUE(keys) << internal_message(keys.error());
  ASSERT_EQ(keys->size(), 2500u);
  EXPECT_EQ(keys->front(), "big/00000");
  EXPECT_EQ(keys->back(), "big/02499");
  EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end()));
  EXPECT_EQ(server_->control("/__control/stats"), R"({"GET": 3})");

  EXPECT_EQ(run(s->list("")).value().size(), 2503u);
}

TEST_F(S3StorageTest, object_named_like_the_prefix_lists_as_the_empty_key) {
  auto s = storage("p");
  ASSERT_TRUE(run(s->write("", bytes("root"))));
  ASSERT_TRUE(run(s->write("a", bytes("a"))));
  auto keys = run(s->list("")).value();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"", "a"}));
}

TEST_F(S3StorageTest, delete_prefix_stops_at_the_first_failed_delete) {
  auto s = storage();
  for (const char* k : {"dp/a", "dp/b", "dp/c-deny-delete", "dp/d", "keep/e"}) ASSERT_TRUE(run(s->write(k, bytes(k))));
  auto r = run(s->delete_prefix("dp/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(internal_message(r.error()), "S3 delete 'p/dp/c-deny-delete': service error");
  EXPECT_EQ(server_->control("/__control/keys?bucket=bucket"), R"(["p/dp/c-deny-delete", "p/dp/d", "p/keep/e"])");
}

TEST_F(S3StorageTest, service_errors_carry_the_operation_key_and_class) {
  auto s = storage();
  struct Case {
    const char* name;
    std::function<std::optional<AppError>()> op;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exists denied", [&] { auto r = run(s->exists("deny-all")); return r ? std::nullopt : std::optional(r.error()); },
       "S3 exists 'p/deny-all': service error"},
      {"read denied", [&] { auto r = run(s->read("deny-all")); return r ? std::nullopt : std::optional(r.error()); },
       "S3 read 'p/deny-all': service error"},
      {"write denied",
       [&] { auto r = run(s->write("deny-all", bytes("x"))); return r ? std::nullopt : std::optional(r.error()); },
       "S3 write 'p/deny-all': service error"},
      {"unreadable listing",
       [&] { auto r = run(s->list("badxml/")); return r ? std::nullopt : std::optional(r.error()); },
       "S3 list 'p/badxml/': response error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.op();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(internal_message(*e), c.message);
  }
}

TEST_F(S3StorageTest, missing_bucket_reads_as_absent_but_writes_fail) {
  auto s = make_storage(aws_env(*server_), "no-such-bucket", "");
  EXPECT_EQ(run(s->read("k")).value(), std::nullopt);
  EXPECT_FALSE(run(s->exists("k")).value());
  auto w = run(s->write("k", bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(internal_message(w.error()), "S3 write 'k': service error");
  auto l = run(s->list(""));
  ASSERT_FALSE(l);
  EXPECT_EQ(internal_message(l.error()), "S3 list '': service error");
}

TEST_F(S3StorageTest, a_wrong_secret_is_refused_by_the_signature_check) {
  auto env = aws_env(*server_);
  env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret";
  auto w = run(make_storage(env, "bucket", "")->write("k", bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(internal_message(w.error()), "S3 write 'k': service error");
}

TEST_F(S3StorageTest, missing_credentials_or_region_fail_before_sending) {
  auto no_creds = aws_env(*server_);
  no_creds.erase("AWS_ACCESS_KEY_ID");
  no_creds["HOME"] = "/nonexistent";
  auto no_region = aws_env(*server_);
  no_region.erase("AWS_REGION");
  no_region["HOME"] = "/nonexistent";
  for (const auto& env : {no_creds, no_region}) {
    auto w = run(make_storage(env, "bucket", "")->write("k", bytes("x")));
    ASSERT_FALSE(w);
    EXPECT_EQ(internal_message(w.error()), "S3 write 'k': failed to construct request");
  }
  EXPECT_EQ(server_->control("/__control/stats"), "{}");
  // The configured region stands in for a missing one.
  EXPECT_TRUE(run(make_storage(no_region, "bucket", "", std::string(testing::kRegion))->write("k", bytes("x"))));
}

TEST_F(S3StorageTest, shared_credentials_file_is_read_for_the_profile) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() / "credentials") << "[default]\naws_access_key_id = wrong\naws_secret_access_key = wrong\n\n"
                                            << "[work]\naws_access_key_id = " << testing::kAccessKey
                                            << "\naws_secret_access_key = " << testing::kSecretKey << "\n";
  std::ofstream(tmp.path() / "config") << "[profile work]\nregion = " << testing::kRegion << "\n";
  auto env = aws_env(*server_);
  env.erase("AWS_ACCESS_KEY_ID");
  env.erase("AWS_SECRET_ACCESS_KEY");
  env.erase("AWS_REGION");
  env["AWS_SHARED_CREDENTIALS_FILE"] = (tmp.path() / "credentials").string();
  env["AWS_CONFIG_FILE"] = (tmp.path() / "config").string();
  env["AWS_PROFILE"] = "work";
  auto w = run(make_storage(env, "bucket", "")->write("k", bytes("x")));
  EXPECT_TRUE(w) << internal_message(w.error());
}

TEST(S3StorageAlone, a_stopped_server_is_a_dispatch_failure) {
  FakeS3Server server;
  ASSERT_TRUE(server.running());
  auto s = make_storage(aws_env(server), "bucket", "p");
  ASSERT_TRUE(run(s->write("k", bytes("x"))));
  server.stop();
  struct Case {
    const char* name;
    std::optional<AppError> error;
    const char* message;
  };
  auto err = [](auto r) { return r ? std::nullopt : std::optional<AppError>(r.error()); };
  const std::vector<Case> cases = {
      {"write", err(run(s->write("k", bytes("x")))), "S3 write 'p/k': dispatch failure"},
      {"read", err(run(s->read("k"))), "S3 read 'p/k': dispatch failure"},
      {"exists", err(run(s->exists("k"))), "S3 exists 'p/k': dispatch failure"},
      {"delete", err(run(s->delete_key("k"))), "S3 delete 'p/k': dispatch failure"},
      {"list", err(run(s->list("ws/"))), "S3 list 'p/ws/': dispatch failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.error.has_value());
    EXPECT_EQ(internal_message(*c.error), c.message);
  }
}

TEST(S3StorageAlone, container_credentials_with_a_session_token) {
  FakeS3Server server({"--session-token", "session-token-value", "--container-token", "container-auth"});
  ASSERT_TRUE(server.running());
  std::map<std::string, std::string> env = {{"AWS_REGION", testing::kRegion},
                                            {"AWS_ENDPOINT_URL_S3", server.endpoint()},
                                            {"AWS_EC2_METADATA_DISABLED", "true"},
                                            {"HOME", "/nonexistent"},
                                            {"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.endpoint() + "/creds"},
                                            {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}};
  auto s = make_storage(env, "bucket", "");
  auto w = run(s->write("k", bytes("x")));
  ASSERT_TRUE(w) << internal_message(w.error());
  EXPECT_EQ(run(s->read("k")).value(), bytes("x"));

  env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "wrong";
  auto refused = run(make_storage(env, "bucket", "")->write("k", bytes("x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(internal_message(refused.error()), "S3 write 'k': failed to construct request");
}

TEST(S3StorageAlone, container_uri_over_plain_http_must_be_loopback) {
  std::map<std::string, std::string> env = {{"AWS_REGION", testing::kRegion},
                                            {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"},
                                            {"AWS_EC2_METADATA_DISABLED", "true"},
                                            {"HOME", "/nonexistent"},
                                            {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}};
  auto w = run(make_storage(env, "bucket", "")->write("k", bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(internal_message(w.error()), "S3 write 'k': failed to construct request");
}

// Sets process environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(S3StorageAlone, selected_and_built_from_the_process_environment) {
  FakeS3Server server;
  ASSERT_TRUE(server.running());
  auto vars = aws_env(server);
  vars.erase("AWS_REGION");
  vars["LUMVEXDB_STORAGE"] = "s3";
  vars["LUMVEXDB_S3_BUCKET"] = "bucket";
  vars["LUMVEXDB_S3_PREFIX"] = "env/";
  vars["LUMVEXDB_S3_REGION"] = testing::kRegion;
  ScopedEnv scoped(vars);
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  auto backend = create_storage_backend(storage_config_from_env());
  log::remove_sink(sink);
  ASSERT_TRUE(backend) << internal_message(backend.error());
  EXPECT_EQ((*backend)->description(), "s3://bucket/env");
  EXPECT_TRUE(sink->contains("Storage: initializing S3..."));
  EXPECT_TRUE(sink->contains("Storage: S3 ready"));
  auto w = run((*backend)->write("ws/a.json", bytes("{}")));
  ASSERT_TRUE(w) << internal_message(w.error());
  EXPECT_EQ(server.control("/__control/keys?bucket=bucket"), R"(["env/ws/a.json"])");
}

}  // namespace
}  // namespace lumvex::storage
