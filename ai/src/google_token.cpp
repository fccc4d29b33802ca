#include "lumvex/ai/google_token.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "text.hpp"

extern char** environ;

namespace lumvex::ai {

namespace {
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
constexpr std::size_t kMaxTokenAnswer = 64u << 10;

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string s;
  for (const auto& x : scopes) s += (s.empty() ? "" : " ") + x;
  return s;
}

struct Token {
  SecretString value;
  std::chrono::system_clock::time_point expires;
};

// Reads {"access_token", "expires_in"} of a token answer.
std::expected<Token, std::string> read_token_answer(std::string_view body, const Clock& clock) {
  auto doc = parse_json(body);
  if (!doc) return std::unexpected("Token answer is not JSON: " + doc.error().message());
  const JsonValue* tok = doc->find("access_token");
  if (!tok || !tok->is_string() || tok->as_string().empty()) return std::unexpected(std::string("Token answer has no access_token"));
  long long secs = 3600;
  if (const JsonValue* e = doc->find("expires_in"); e && e->is_number()) {
    try {
      secs = std::stoll(e->number());
    } catch (...) {
      secs = 0;
    }
  }
  return Token{SecretString(tok->as_string()), clock.wall_now() + std::chrono::seconds(secs)};
}

// The shared part: a cache over a fetch, one fetch per scope set at a time not enforced.
class CachingSource : public AccessTokenProvider {
 public:
  explicit CachingSource(GoogleAuthOptions o) : opts_(std::move(o)) {
    auto h = opts_.http;
    if (h.total_timeout.count() == 0) h.total_timeout = std::chrono::seconds(30);
    http_ = std::make_shared<const http::AsyncHttpClient>(h);
  }
  Task<std::expected<SecretString, std::string>> get_access_token(std::vector<std::string> scopes) const override {
    const std::string key = join_scopes(scopes);
    {
      std::lock_guard g(m_);
      auto now = opts_.clock->wall_now();
      for (const auto& [k, t] : cache_)
        if (k == key && t.expires - std::chrono::seconds(60) > now) co_return t.value;
    }
    auto fresh = co_await fetch(scopes);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    SecretString value = fresh->value;
    std::lock_guard g(m_);
    for (auto& [k, t] : cache_)
      if (k == key) {
        t = std::move(*fresh);
        co_return value;
      }
    cache_.emplace_back(key, std::move(*fresh));
    co_return value;
  }

 protected:
  virtual Task<std::expected<Token, std::string>> fetch(std::vector<std::string> scopes) const = 0;

  Task<std::expected<Token, std::string>> exchange(http::AsyncRequest req) const {
    auto sent = co_await http_->send(std::move(req));
    if (!sent) co_return std::unexpected("Token request failed: " + sent.error().description);
    const int status = sent->status();
    auto body = co_await sent->read_all(kMaxTokenAnswer);
    if (!body) co_return std::unexpected("Token request failed: " + body.error().description);
    if (status < 200 || status > 299)
      co_return std::unexpected("Token endpoint answered " + std::to_string(status));
    co_return read_token_answer(*body, *opts_.clock);
  }

  GoogleAuthOptions opts_;
  http::AsyncHttpClientPtr http_;
  mutable std::mutex m_;
  mutable std::vector<std::pair<std::string, Token>> cache_;
};

http::AsyncRequest form_post(std::string url, std::string body) {
  http::AsyncRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = std::move(body);
  return r;
}

class ServiceAccountSource final : public CachingSource {
 public:
  ServiceAccountSource(GoogleAuthOptions o, std::string email, std::string key_id, SecretString pem, std::string token_uri)
      : CachingSource(std::move(o)), email_(std::move(email)), key_id_(std::move(key_id)), pem_(std::move(pem)),
        token_uri_(std::move(token_uri)) {}

 protected:
  Task<std::expected<Token, std::string>> fetch(std::vector<std::string> scopes) const override {
    auto jwt = assertion(join_scopes(scopes));
    if (!jwt) co_return std::unexpected(std::move(jwt.error()));
    auto req = form_post(token_uri_, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                                         form_encode(jwt->view()));
    co_return co_await exchange(std::move(req));
  }

 private:
  std::expected<SecretString, std::string> assertion(const std::string& scope) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(opts_.clock->wall_now().time_since_epoch()).count();
    JsonValue header = JsonValue::object();
    header.set("alg", JsonValue::string("RS256"));
    header.set("typ", JsonValue::string("JWT"));
    if (!key_id_.empty()) header.set("kid", JsonValue::string(key_id_));
    JsonValue claims = JsonValue::object();
    claims.set("iss", JsonValue::string(email_));
    claims.set("scope", JsonValue::string(scope));
    claims.set("aud", JsonValue::string(token_uri_));
    claims.set("iat", JsonValue::integer(now));
    claims.set("exp", JsonValue::integer(now + 3600));
    std::string signing_input = base64_encode(write_json(header), Base64Alphabet::UrlSafe, Base64Padding::Unpadded) + "." +
                                base64_encode(write_json(claims), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    BIO* bio = BIO_new_mem_buf(pem_.view().data(), static_cast<int>(pem_.size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!pkey) return std::unexpected(std::string("Service account private key cannot be read"));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig;
    std::size_t len = 0;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) return std::unexpected(std::string("Service account key cannot sign"));
    return SecretString(signing_input + "." + base64_encode(sig, Base64Alphabet::UrlSafe, Base64Padding::Unpadded));
  }

  std::string email_;
  std::string key_id_;
  SecretString pem_;
  std::string token_uri_;
};

class AuthorizedUserSource final : public CachingSource {
 public:
  AuthorizedUserSource(GoogleAuthOptions o, std::string client_id, SecretString secret, SecretString refresh, std::string uri)
      : CachingSource(std::move(o)), client_id_(std::move(client_id)), secret_(std::move(secret)),
        refresh_(std::move(refresh)), token_uri_(std::move(uri)) {}

 protected:
  Task<std::expected<Token, std::string>> fetch(std::vector<std::string>) const override {
    auto req = form_post(token_uri_, "grant_type=refresh_token&client_id=" + form_encode(client_id_) +
                                         "&client_secret=" + form_encode(secret_.view()) +
                                         "&refresh_token=" + form_encode(refresh_.view()));
    co_return co_await exchange(std::move(req));
  }

 private:
  std::string client_id_;
  SecretString secret_;
  SecretString refresh_;
  std::string token_uri_;
};

class MetadataSource final : public CachingSource {
 public:
  MetadataSource(GoogleAuthOptions o, std::string host) : CachingSource(std::move(o)), host_(std::move(host)) {}

 protected:
  Task<std::expected<Token, std::string>> fetch(std::vector<std::string> scopes) const override {
    http::AsyncRequest r;
    r.method = "GET";
    std::string list;
    for (const auto& s : scopes) list += (list.empty() ? "" : ",") + form_encode(s);
    r.url = "http://" + host_ + "/computeMetadata/v1/instance/service-accounts/default/token?scopes=" + list;
    r.headers = {{"Metadata-Flavor", "Google"}};
    co_return co_await exchange(std::move(r));
  }

 private:
  std::string host_;
};

// Runs argv without a shell, at most `limit` and `max_out` bytes of standard output.
// Runs argv without a shell and returns what it printed. The limit covers the whole run:
// a child still running at the deadline (even one that closed its output) is killed with
// its process group and reaped, so no caller waits past it.
std::expected<std::string, std::string> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                                    std::size_t max_out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own: the tool runs helpers that must go with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected("cannot run " + argv[0]);
  }
  // A descriptor that turns readable when the child exits (the C library's wrapper lacks C linkage).
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool failed = false;
  bool reading = true;
  bool reaped = false;
  int status = 0;
  while (reading || !reaped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), exited >= 0 ? left.count() : 50));
    // Without a process descriptor the exit is looked for every 50 ms.
    pollfd p[2] = {{reading ? fds[0] : -1, POLLIN, 0}, {reaped ? -1 : exited, POLLIN, 0}};
    if (poll(p, 2, wait_ms) < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    if (reading && p[0].revents != 0) {
      char buf[4096];
      const ssize_t got = read(fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        reading = false;
      } else {
        out.append(buf, static_cast<std::size_t>(got));
        if (out.size() > max_out) {
          failed = true;
          break;
        }
      }
    }
    if (!reaped && (exited < 0 || p[1].revents != 0)) reaped = waitpid(pid, &status, WNOHANG) == pid;
  }
  close(fds[0]);
  if (failed) {
    kill(-pid, SIGKILL);  // the child's group: helpers holding its output go too
    if (!reaped) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (exited >= 0) close(exited);
  if (failed) return std::unexpected(std::string("gcloud did not finish in time or wrote too much"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("gcloud failed"));
  return out;
}

class GcloudSource final : public AccessTokenProvider {
 public:
  GcloudSource(std::string path, std::chrono::milliseconds limit) : path_(std::move(path)), limit_(limit) {}
  Task<std::expected<SecretString, std::string>> get_access_token(std::vector<std::string>) const override {
    std::vector<std::string> argv{path_, "auth", "print-access-token", "--quiet"};
    auto job = [argv, limit = limit_] { return run_capture(argv, limit, 64u << 10); };
    auto out = co_await run_blocking(std::move(job));
    if (!out) co_return std::unexpected(std::move(out.error()));
    auto t = text::trim(*out);
    if (t.empty()) co_return std::unexpected(std::string("gcloud printed no token"));
    co_return SecretString(t);
  }

 private:
  std::string path_;
  std::chrono::milliseconds limit_;
};

std::expected<std::string, std::string> member_text(const JsonValue& doc, std::string_view name) {
  const JsonValue* v = doc.find(name);
  if (!v) return std::unexpected("missing member `" + std::string(name) + "`");
  if (!v->is_string()) return std::unexpected("member `" + std::string(name) + "` is not a string");
  return v->as_string();
}

std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::expected<AccessTokenProviderPtr, std::string> from_credentials_json(std::string_view json, GoogleAuthOptions o) {
  auto doc = parse_json(json);
  if (!doc) return std::unexpected(doc.error().message());
  if (const JsonValue* t = doc->find("type"); t && t->is_string() && t->as_string() == "authorized_user")
    return authorized_user_token_source(json, std::move(o));
  return service_account_token_source(json, std::move(o));
}
}  // namespace

std::expected<AccessTokenProviderPtr, std::string> service_account_token_source(std::string_view key_json,
                                                                                GoogleAuthOptions options) {
  auto doc = parse_json(key_json);
  // The reader's message gives the position only, never the key text.
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(std::string("expected an object at line 1 column 1"));
  if (const JsonValue* t = doc->find("type"); t && (!t->is_string() || t->as_string() != "service_account"))
    return std::unexpected(std::string("member `type` is not \"service_account\""));
  auto email = member_text(*doc, "client_email");
  if (!email) return std::unexpected(email.error());
  auto pem = member_text(*doc, "private_key");
  if (!pem) return std::unexpected(pem.error());
  std::string key_id;
  if (auto k = member_text(*doc, "private_key_id")) key_id = *k;
  std::string uri(kDefaultTokenUri);
  if (auto u = member_text(*doc, "token_uri")) uri = *u;
  return std::make_shared<ServiceAccountSource>(std::move(options), std::move(*email), std::move(key_id),
                                                SecretString(std::move(*pem)), std::move(uri));
}

std::expected<AccessTokenProviderPtr, std::string> authorized_user_token_source(std::string_view json,
                                                                               GoogleAuthOptions options) {
  auto doc = parse_json(json);
  if (!doc) return std::unexpected(doc.error().message());
  auto id = member_text(*doc, "client_id");
  if (!id) return std::unexpected(id.error());
  auto secret = member_text(*doc, "client_secret");
  if (!secret) return std::unexpected(secret.error());
  auto refresh = member_text(*doc, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  std::string uri(kDefaultTokenUri);
  if (auto u = member_text(*doc, "token_uri")) uri = *u;
  return std::make_shared<AuthorizedUserSource>(std::move(options), std::move(*id), SecretString(std::move(*secret)),
                                                SecretString(std::move(*refresh)), std::move(uri));
}

AccessTokenProviderPtr metadata_token_source(std::string host, GoogleAuthOptions options) {
  return std::make_shared<MetadataSource>(std::move(options), std::move(host));
}

AccessTokenProviderPtr gcloud_token_source(std::string absolute_path, std::chrono::milliseconds limit) {
  return std::make_shared<GcloudSource>(std::move(absolute_path), limit);
}

std::string find_on_path(std::string_view path_env, std::string_view name) {
  std::size_t start = 0;
  while (start <= path_env.size()) {
    auto end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view dir = path_env.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(p)) return p.string();
  }
  return {};
}

Task<std::expected<AccessTokenProviderPtr, std::string>> discover_google_credentials(const EnvReader& env,
                                                                                   GoogleAuthOptions options) {
  if (auto path = first_env_value(env, {"GOOGLE_APPLICATION_CREDENTIALS"})) {
    auto job = [p = *path] { return read_small_file(p); };
    auto body = co_await run_blocking(std::move(job));
    if (!body) co_return std::unexpected("Cannot read credentials file named by GOOGLE_APPLICATION_CREDENTIALS");
    co_return from_credentials_json(*body, options);
  }
  std::filesystem::path config_dir;
  if (auto appdata = first_env_value(env, {"APPDATA"}))
    config_dir = *appdata;
  else if (auto xdg = first_env_value(env, {"XDG_CONFIG_HOME"}))
    config_dir = *xdg;
  else if (auto home = first_env_value(env, {"HOME"}))
    config_dir = std::filesystem::path(*home) / ".config";
  if (!config_dir.empty()) {
    auto file = config_dir / "gcloud" / "application_default_credentials.json";
    auto job = [file] { return read_small_file(file); };
    auto body = co_await run_blocking(std::move(job));
    if (body) co_return from_credentials_json(*body, options);
  }
  std::string host = first_env_value(env, {"GCE_METADATA_HOST"}).value_or("169.254.169.254");
  {
    GoogleAuthOptions probe = options;
    probe.http.connect_timeout = std::chrono::seconds(2);
    probe.http.total_timeout = std::chrono::seconds(3);
    auto source = metadata_token_source(host, probe);
    std::vector<std::string> scopes{std::string(kCloudPlatformScope)};
    auto token = co_await source->get_access_token(std::move(scopes));
    if (token) co_return metadata_token_source(host, options);
  }
  std::string gcloud = find_on_path(first_env_value(env, {"PATH"}).value_or(""), "gcloud");
  if (gcloud.empty()) co_return std::unexpected(std::string("no Google credentials found and gcloud is not installed"));
  auto source = gcloud_token_source(gcloud);
  std::vector<std::string> scopes{std::string(kCloudPlatformScope)};
  auto token = co_await source->get_access_token(std::move(scopes));
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return source;
}

}  // namespace lumvex::ai
