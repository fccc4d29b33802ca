/*
 * Test support that starts the Python fake vault as a child process and talks to its HTTPS control
 * endpoints. Child runs a command with its stdout piped back to the parent and reads it line by
 * line. FakeVault is built lazily as a singleton: it makes a temp directory, starts the script
 * there, then reads a PORT line followed by a SERVICE line. It also re-exports the service-file
 * environment variable on every get(), and control() and get() send JSON to /control/ endpoints,
 * verified with the certificate the script left in that directory. ScopedEnv saves and restores
 * one environment variable, and ScriptedRandom replays fixed bytes as a RandomSource.
 */
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lumvex/core/http/blocking_client.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include <optional>

// environ is handed to posix_spawnp so the child inherits whatever environment the test has set at
// spawn time.
extern char** environ;

namespace lumvex::vault_sdk::testing {

// A child process whose standard output is read line by line.
class Child {
 public:
  // The pipe's write end becomes the child's fd 1 and the read end is closed in the child, so only
  // the parent reads. A failed pipe aborts the test binary. A failed spawn leaves pid_ at -1, and
  // reads then hit EOF at once because the parent closes its write end.
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    // The strings stay owned by the caller's vector; the const_cast only meets posix_spawnp's
    // signature, and args[0] is looked up through PATH.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  // SIGTERM and then a blocking waitpid reap the child before its pipe is closed.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_) std::fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Returns one line with trailing CR/LF stripped, or an empty string on EOF or with no stream. A
  // line longer than 1023 bytes comes back in pieces.
  std::string read_line() {
    char buf[1024] = {0};
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// The fake vault service of fake_vault.py, started once per test binary. Creating it
// points LUMVEXDB_VAULT_SERVICE_FILE at the file it wrote.
class FakeVault {
 public:
  // The function-local static starts the script on the first call and tears it down at exit. Each
  // call re-exports the service file, since a test may have pointed the variable elsewhere.
  static FakeVault& get() {
    static FakeVault v;
    v.use();
    return v;
  }
  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& service_file() const { return service_; }
  std::string ca_file() const { return dir_ + "/vault-cert.pem"; }
  // Makes the fake's service file the current one (tests of their own may swap it).
  void use() const { ::setenv("LUMVEXDB_VAULT_SERVICE_FILE", service_.c_str(), 1); }

  // Posts arg as JSON to /control/<what> over HTTPS, checking the server against the script's
  // certificate. A reply that does not parse becomes a default JsonValue.
  JsonValue control(const std::string& what, const JsonValue& arg = JsonValue::object()) const {
    std::string body = write_json(arg);
    http::BlockingRequest req;
    req.method = "POST";
    req.url = "https://localhost:" + std::to_string(port_) + "/control/" + what;
    req.ca_file = ca_file();
    req.headers = {"Content-Type: application/json"};
    req.body = reinterpret_cast<const std::uint8_t*>(body.data());
    req.body_size = body.size();
    return parse(http::blocking_perform(req).body);
  }
  JsonValue get(const std::string& what) const {
    http::BlockingRequest req;
    req.url = "https://localhost:" + std::to_string(port_) + "/control/" + what;
    req.ca_file = ca_file();
    return parse(http::blocking_perform(req).body);
  }
  JsonValue transcript() const { return get("transcript"); }
  JsonValue state() const { return get("state"); }
  void reset() const { control("reset"); }
  // A fresh one-time token ("US:<key>" unless another prefix is given).
  std::string token(const std::string& prefix = "US") const {
    JsonValue arg = JsonValue::object();
    arg.set("prefix", JsonValue::string(prefix));
    return control("token", arg).find("token")->as_string();
  }
  // responses_json is spliced as raw text into {"responses": ...}, so it must itself be valid
  // JSON.
  void script(const std::string& responses_json) const {
    auto v = parse_json("{\"responses\":" + responses_json + "}");
    control("script", *v);
  }
  void flags(const std::string& json) const { control("flags", *parse_json(json)); }
  void seed(const std::string& json) const { control("seed", *parse_json(json)); }

 private:
  // mkdtemp fills the XXXXXX in place, and the script writes its files into that directory. The
  // port and service path are read from the first two stdout lines, in that order.
  // LUMVEX_VAULT_PYTHON3 and LUMVEX_VAULT_TEST_DIR must be defined as macros wherever this header
  // is compiled.
  FakeVault() {
    char tmpl[] = "/tmp/fake-vault.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    child_ = std::make_unique<Child>(std::vector<std::string>{
        LUMVEX_VAULT_PYTHON3, std::string(LUMVEX_VAULT_TEST_DIR) + "/fake_vault.py", "--dir", dir_});
    std::string line = child_->read_line();
    // For example, "PORT 8443" gives substr(5) = "8443". port_ stays 0 if the line has another
    // form.
    if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
    line = child_->read_line();
    if (line.starts_with("SERVICE ")) service_ = line.substr(8);
  }
  // The child is destroyed first, so the script stops before its directory is removed. The
  // error_code overload keeps remove_all from throwing.
  ~FakeVault() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static JsonValue parse(const std::string& s) {
    auto v = parse_json(s);
    return v ? *v : JsonValue();
  }

  std::string dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string service_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied now, because setenv may invalidate
  // the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it had none before.
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A random source that plays back given bytes, then zeros.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Bytes past the end of the script come out as 0. calls_ counts fill() calls, not bytes.
  void fill(std::uint8_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) out[i] = pos_ < bytes_.size() ? bytes_[pos_++] : 0;
    calls_++;
  }
  int calls() const { return calls_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  int calls_ = 0;
};

}  // namespace lumvex::vault_sdk::testing
