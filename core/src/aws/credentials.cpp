#include "lumvex/core/aws/credentials.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

#include "lumvex/core/aws/http.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::aws {
namespace {

constexpr std::string_view kCredentialsLog = "lumvexdb_core::aws";

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> nonempty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string home_file(const EnvLookup& env, const char* override_var, const char* name) {
  if (auto v = nonempty(env, override_var)) return *v;
  auto home = nonempty(env, "HOME");
  if (!home) return {};
  return *home + "/.aws/" + name;
}

std::string profile_name(const EnvLookup& env) { return nonempty(env, "AWS_PROFILE").value_or("default"); }

// The config file names profiles "[profile x]", except "[default]".
std::string config_section(const std::string& profile) {
  return profile == "default" ? profile : "profile " + profile;
}

std::optional<std::chrono::system_clock::time_point> parse_expiration(std::string_view text) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string t(text);
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

using Loaded = std::expected<std::optional<AwsCredentials>, std::string>;

std::string load_failure(std::string_view what) { return "failed to load credentials: " + std::string(what); }

// The JSON document of the container and instance-metadata endpoints.
std::optional<AwsCredentials> parse_credentials_json(const std::string& body, const char* source) {
  auto v = parse_json(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto str = [&v](const char* k) -> std::optional<std::string> {
    const JsonValue* m = v->find(k);
    if (!m || !m->is_string()) return std::nullopt;
    return m->as_string();
  };
  auto ak = str("AccessKeyId");
  auto sk = str("SecretAccessKey");
  if (!ak || !sk || ak->empty() || sk->empty()) return std::nullopt;
  AwsCredentials c{SecretString(*ak), SecretString(*sk), std::nullopt, std::nullopt, source};
  if (auto tok = str("Token")) c.session_token = SecretString(*tok);
  if (auto exp = str("Expiration")) c.expiration = parse_expiration(*exp);
  return c;
}

std::optional<AwsCredentials> from_environment(const EnvLookup& env) {
  auto ak = nonempty(env, "AWS_ACCESS_KEY_ID");
  auto sk = nonempty(env, "AWS_SECRET_ACCESS_KEY");
  if (!ak || !sk) return std::nullopt;
  AwsCredentials c{SecretString(*ak), SecretString(*sk), std::nullopt, std::nullopt, "Environment"};
  if (auto tok = nonempty(env, "AWS_SESSION_TOKEN")) c.session_token = SecretString(*tok);
  return c;
}

std::optional<AwsCredentials> from_ini(const std::string& text, const std::string& section) {
  auto ak = ini_value(text, section, "aws_access_key_id");
  auto sk = ini_value(text, section, "aws_secret_access_key");
  if (!ak || !sk || ak->empty() || sk->empty()) return std::nullopt;
  AwsCredentials c{SecretString(*ak), SecretString(*sk), std::nullopt, std::nullopt, "ProfileFile"};
  if (auto tok = ini_value(text, section, "aws_session_token"); tok && !tok->empty()) c.session_token = SecretString(*tok);
  return c;
}

// A profile that asks for a source this chain does not speak fails loudly rather than let
// the chain go on to other sources (possibly another account).
std::optional<std::string> unsupported_setting(const std::string& text, const std::string& section) {
  for (const char* key : {"credential_process", "sso_session", "sso_start_url", "sso_account_id", "sso_role_name",
                          "sso_region", "role_arn"}) {
    if (auto v = ini_value(text, section, key); v && !v->empty()) return std::string(key);
  }
  return std::nullopt;
}

Loaded from_shared_files(const EnvLookup& env) {
  std::string profile = profile_name(env);
  std::optional<std::string> config_text;
  if (auto path = home_file(env, "AWS_CONFIG_FILE", "config"); !path.empty()) config_text = read_text_file(path);
  if (auto path = home_file(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"); !path.empty()) {
    if (auto text = read_text_file(path)) {
      if (auto c = from_ini(*text, profile)) return c;
      if (auto key = unsupported_setting(*text, profile))
        return std::unexpected(load_failure("profile " + profile + " uses " + *key + ", which is not supported"));
    }
  }
  if (config_text) {
    if (auto c = from_ini(*config_text, config_section(profile))) return c;
    if (auto key = unsupported_setting(*config_text, config_section(profile)))
      return std::unexpected(load_failure("profile " + profile + " uses " + *key + ", which is not supported"));
  }
  return std::optional<AwsCredentials>();
}

std::string xml_text(const std::string& xml, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  auto b = xml.find(open);
  if (b == std::string::npos) return {};
  b += open.size();
  auto e = xml.find(close, b);
  if (e == std::string::npos) return {};
  return xml.substr(b, e - b);
}

// AssumeRoleWithWebIdentity with the token file's text; the call itself is unsigned.
Loaded from_web_identity(const EnvLookup& env) {
  auto token_file = nonempty(env, "AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role = nonempty(env, "AWS_ROLE_ARN");
  if (!token_file || !role) return std::optional<AwsCredentials>();
  auto token_text = read_text_file(*token_file);
  if (!token_text) return std::unexpected(load_failure("web identity token file cannot be read"));
  SecretString token(trim(*token_text));
  secure_zero(token_text->data(), token_text->size());
  std::string session = nonempty(env, "AWS_ROLE_SESSION_NAME").value_or("lumvexdb-" + std::to_string(std::time(nullptr)));
  std::string url;
  if (auto ep = resolve_endpoint(env, "STS")) {
    url = *ep + "/";
  } else if (auto region = resolve_region(env)) {
    url = "https://sts." + *region + ".amazonaws.com/";
  } else {
    url = "https://sts.amazonaws.com/";
  }
  SecretString form("Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + uri_encode(*role, false) +
                    "&RoleSessionName=" + uri_encode(session, false) +
                    "&WebIdentityToken=" + uri_encode(token.view(), false));
  Bytes body(form.view().begin(), form.view().end());
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/xml"};
  req.body = &body;
  req.connect_timeout_ms = 3100;
  req.total_timeout_ms = 10000;
  HttpReply r = http_perform(req);
  secure_zero(body.data(), body.size());
  if (r.outcome != HttpReply::Outcome::Reply)
    return std::unexpected(load_failure("web identity: STS could not be reached"));
  if (r.status != 200) {
    std::string code = xml_text(r.body, "Code");
    return std::unexpected(load_failure("web identity: STS answered " + std::to_string(r.status) +
                                        (code.empty() ? "" : " " + code)));
  }
  std::string ak = xml_text(r.body, "AccessKeyId");
  std::string sk = xml_text(r.body, "SecretAccessKey");
  std::string st = xml_text(r.body, "SessionToken");
  std::string exp = xml_text(r.body, "Expiration");
  secure_zero(r.body.data(), r.body.size());
  if (ak.empty() || sk.empty()) return std::unexpected(load_failure("web identity: STS answer holds no credentials"));
  AwsCredentials c{SecretString(ak), SecretString(sk), std::nullopt, parse_expiration(exp), "WebIdentityToken"};
  if (!st.empty()) c.session_token = SecretString(st);
  secure_zero(sk.data(), sk.size());
  secure_zero(st.data(), st.size());
  return c;
}

// A full container credentials URI may use plain HTTP only towards this host or the
// container agents' link-local addresses; anything else must be HTTPS.
bool allowed_container_uri(const std::string& uri) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, uri.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    std::string s = scheme ? scheme : "";
    std::string hs = host ? host : "";
    ok = s == "https" || (s == "http" && (hs == "localhost" || hs.starts_with("127.") || hs == "[::1]" ||
                                          hs == "169.254.170.2" || hs == "169.254.170.23"));
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

std::optional<AwsCredentials> from_container(const EnvLookup& env) {
  std::string url;
  if (auto rel = nonempty(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = "http://169.254.170.2" + *rel;
  } else if (auto full = nonempty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    if (!allowed_container_uri(*full)) {
      log::warn(kCredentialsLog, "Ignoring AWS_CONTAINER_CREDENTIALS_FULL_URI: plain HTTP is allowed only to loopback");
      return std::nullopt;
    }
    url = *full;
  } else {
    return std::nullopt;
  }
  HttpRequest req;
  req.url = url;
  req.connect_timeout_ms = 2000;
  req.total_timeout_ms = 5000;
  std::optional<std::string> token;
  if (auto file = nonempty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    if (auto t = read_text_file(*file)) token = trim(*t);
  } else if (auto t = nonempty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    token = *t;
  }
  SecretString auth_header;
  if (token) {
    auth_header.assign("Authorization: " + *token);
    req.headers.push_back(auth_header.str());
  }
  HttpReply r = http_perform(req);
  if (!req.headers.empty()) secure_zero(req.headers.front().data(), req.headers.front().size());
  if (r.outcome != HttpReply::Outcome::Reply || r.status != 200) return std::nullopt;
  auto c = parse_credentials_json(r.body, "EcsContainer");
  secure_zero(r.body.data(), r.body.size());
  return c;
}

std::optional<AwsCredentials> from_instance_metadata(const EnvLookup& env) {
  std::string base = nonempty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
  while (base.ends_with('/')) base.pop_back();
  HttpRequest tok;
  tok.method = "PUT";
  tok.url = base + "/latest/api/token";
  tok.headers = {"x-aws-ec2-metadata-token-ttl-seconds: 21600"};
  tok.connect_timeout_ms = 1000;
  tok.total_timeout_ms = 2000;
  HttpReply t = http_perform(tok);
  if (t.outcome != HttpReply::Outcome::Reply || t.status != 200) return std::nullopt;
  std::string token_header = "x-aws-ec2-metadata-token: " + trim(t.body);

  HttpRequest role;
  role.url = base + "/latest/meta-data/iam/security-credentials/";
  role.headers = {token_header};
  role.connect_timeout_ms = 1000;
  role.total_timeout_ms = 2000;
  HttpReply r = http_perform(role);
  if (r.outcome != HttpReply::Outcome::Reply || r.status != 200) return std::nullopt;
  std::string name = trim(r.body.substr(0, r.body.find('\n')));
  if (name.empty()) return std::nullopt;

  HttpRequest creds = role;
  creds.url = role.url + uri_encode(name, false);
  HttpReply c = http_perform(creds);
  if (c.outcome != HttpReply::Outcome::Reply || c.status != 200) return std::nullopt;
  auto out = parse_credentials_json(c.body, "Ec2InstanceMetadata");
  secure_zero(c.body.data(), c.body.size());
  return out;
}

class DefaultChain final : public CredentialProvider {
 public:
  DefaultChain(EnvLookup env, const Clock& clock) : env_(std::move(env)), clock_(clock) {}

  std::expected<AwsCredentials, std::string> credentials() override {
    std::lock_guard lk(mu_);
    auto now = clock_.wall_now();
    if (cached_ && (!cached_->expiration || *cached_->expiration - std::chrono::minutes(5) > now)) return *cached_;
    cached_.reset();
    auto r = resolve();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::unexpected(std::string("no credentials"));
    cached_ = std::move(**r);
    return *cached_;
  }

 private:
  Loaded resolve() const {
    if (auto c = from_environment(env_)) return c;
    if (auto c = from_shared_files(env_); !c || *c) return c;
    if (auto c = from_web_identity(env_); !c || *c) return c;
    if (auto c = from_container(env_)) return c;
    if (!env_true(env_, "AWS_EC2_METADATA_DISABLED")) {
      if (auto c = from_instance_metadata(env_)) return c;
    }
    return std::optional<AwsCredentials>();
  }

  EnvLookup env_;
  const Clock& clock_;
  std::mutex mu_;
  std::optional<AwsCredentials> cached_;
};

class StaticCredentials final : public CredentialProvider {
 public:
  explicit StaticCredentials(AwsCredentials c) : c_(std::move(c)) {}
  std::expected<AwsCredentials, std::string> credentials() override { return c_; }

 private:
  AwsCredentials c_;
};

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

bool env_true(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v) return false;
  std::string t = trim(*v);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "true";
}

std::optional<std::string> ini_value(const std::string& text, const std::string& section, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      in_section = trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!in_section) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (trim(std::string_view(t).substr(0, eq)) == key) return trim(std::string_view(t).substr(eq + 1));
  }
  return std::nullopt;
}

std::shared_ptr<CredentialProvider> default_credential_chain(EnvLookup env, const Clock& clock) {
  return std::make_shared<DefaultChain>(std::move(env), clock);
}

std::shared_ptr<CredentialProvider> static_credentials(AwsCredentials creds) {
  return std::make_shared<StaticCredentials>(std::move(creds));
}

std::optional<std::string> resolve_region(const EnvLookup& env) {
  if (auto r = nonempty(env, "AWS_REGION")) return r;
  if (auto r = nonempty(env, "AWS_DEFAULT_REGION")) return r;
  if (auto path = home_file(env, "AWS_CONFIG_FILE", "config"); !path.empty()) {
    if (auto text = read_text_file(path)) {
      if (auto r = ini_value(*text, config_section(profile_name(env)), "region"); r && !r->empty()) return r;
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolve_endpoint(const EnvLookup& env, std::string_view service_id) {
  if (env_true(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) return std::nullopt;
  std::string var = "AWS_ENDPOINT_URL_" + std::string(service_id);
  auto url = nonempty(env, var.c_str());
  if (!url) url = nonempty(env, "AWS_ENDPOINT_URL");
  if (!url) return std::nullopt;
  std::string base = *url;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace lumvex::aws
