// Figures for the vault SDK's hot paths, next to OpenSSL's own on this machine:
//   signing with the RFC 6979 nonce vs `openssl speed ecdsap256`,
//   AES-256-GCM at 16 KiB vs `openssl speed -evp aes-256-gcm`,
//   one request's client work (transmission key, JSON, encryption, signature, self-check),
//   decrypting and reading 1,000 records of 2 KiB (CPU time and extra peak memory).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/payloads.hpp"
#include "lumvex/vault_sdk/records.hpp"
#include "lumvex/vault_sdk/service.hpp"
#include "lumvex/vault_sdk/transport.hpp"

using namespace lumvex;
using namespace lumvex::vault_sdk;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Runs fn until `seconds` of wall time pass; operations per second.
template <class F>
double rate(double seconds, F&& fn) {
  long n = 0;
  double start = wall_seconds(), now = start;
  while (now - start < seconds) {
    for (int i = 0; i < 16; ++i) fn();
    n += 16;
    now = wall_seconds();
  }
  return static_cast<double>(n) / (now - start);
}

}  // namespace

// Child mode: reads the answer file, then decrypts and reads every record.
int decode_answer(const char* path, const char* app_key_text) {
  std::ifstream in(path, std::ios::binary);
  std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes app_key = *base64_to_bytes(app_key_text);
  long rss_before = max_rss_kib();
  double r0 = cpu_seconds();
  std::size_t read = 0;
  {
    auto map = parse_json_to_map(answer);
    for (auto& r : map_get(*map, "records")->as_array()) {
      auto rec = record_from_json(std::move(r.as_object()), app_key, std::nullopt);
      if (rec && !rec->title.empty()) ++read;
    }
  }
  double records_ms = (cpu_seconds() - r0) * 1000;
  long rss_growth = (max_rss_kib() - rss_before) * 1024;
  double ratio = static_cast<double>(rss_growth) / static_cast<double>(answer.size());
  bool ok = records_ms < 100 && read == 1000 && ratio < 4;
  std::printf("1,000 records of 2 KiB:  %9.1f ms CPU (need < 100 ms), %zu read; answer %zu bytes, extra peak %ld bytes "
              "(%.2fx, need < 4x)%s\n",
              records_ms, read, answer.size(), rss_growth, ratio, ok ? "" : " MISSED");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--decode") return decode_answer(argv[2], argv[3]);
  const char* self = argv[0];
  bool ok = true;
  // Each figure is the best of three alternating rounds: on a shared machine a single
  // round of either side is mostly noise.
  // ---- signing --------------------------------------------------------------------------
  std::smatch m;
  auto key = *generate_signing_key();
  Bytes data(190, 0x5a);
  double openssl_sign = 0, ours_sign = 0;
  for (int round = 0; round < 3; ++round) {
    std::string speed = run("openssl speed -seconds 1 ecdsap256 2>/dev/null");
    if (std::regex_search(speed, m, std::regex(R"(256 bits ecdsa \(nistp256\)\s+[\d.]+s\s+[\d.]+s\s+([\d.]+))")))
      openssl_sign = std::max(openssl_sign, std::stod(m[1]));
    ours_sign = std::max(ours_sign, rate(1.0, [&] {
      auto s = sign_request(data, key);
      if (!s) std::abort();
      data[0]++;
    }));
  }
  std::printf("sign P-256 (RFC 6979):   %10.0f /s   openssl speed ecdsap256: %10.0f /s   ratio %.2f (need >= 0.40)\n",
              ours_sign, openssl_sign, openssl_sign > 0 ? ours_sign / openssl_sign : 0.0);
  if (openssl_sign > 0 && ours_sign < 0.4 * openssl_sign) ok = false;

  // ---- AES-256-GCM at 16 KiB ------------------------------------------------------------
  double openssl_gcm_kbs = 0, ours_gcm_kbs = 0;  // openssl reports 1000s of bytes per second
  Bytes key32(32, 3), block(16384, 0x11);
  for (int round = 0; round < 3; ++round) {
    std::string gcm = run("openssl speed -seconds 1 -bytes 16384 -evp aes-256-gcm 2>/dev/null");
    if (std::regex_search(gcm, m, std::regex(R"(\n(?:aes|AES)-256-(?:gcm|GCM)\s+([\d.]+)k)")))
      openssl_gcm_kbs = std::max(openssl_gcm_kbs, std::stod(m[1]));
    double boxes = rate(1.0, [&] {
      auto b = encrypt_aes_gcm(block, key32);
      if (!b) std::abort();
    });
    ours_gcm_kbs = std::max(ours_gcm_kbs, boxes * 16384 / 1000);
  }
  std::printf("AES-256-GCM 16 KiB:      %10.0f kB/s openssl speed -evp:      %10.0f kB/s ratio %.2f (need >= 0.90)\n",
              ours_gcm_kbs, openssl_gcm_kbs, openssl_gcm_kbs > 0 ? ours_gcm_kbs / openssl_gcm_kbs : 0.0);
  if (openssl_gcm_kbs > 0 && ours_gcm_kbs < 0.9 * openssl_gcm_kbs) ok = false;

  // ---- one request's client work --------------------------------------------------------
  char dir_tmpl[] = "/tmp/vault-bench.XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  auto service_key = *generate_signing_key();
  std::string service_path = dir + "/service.json";
  std::ofstream(service_path) << "{\"public_keys\": {\"10\": \"" << bytes_to_url_safe_str(public_key_to_sec1(service_key))
                              << "\"}, \"client_id_label\": \"0123456789abcdef0123456789abcdef\"}";
  setenv("LUMVEXDB_VAULT_SERVICE_FILE", service_path.c_str(), 1);
  std::string private_text = bytes_to_base64(*generate_private_key_der());
  GetPayload payload{client_version(), std::string(88, 'c'), std::nullopt, std::vector<std::string>{"uid-1", "uid-2"},
                     std::nullopt, std::nullopt};
  auto one_request = [&] {
    auto tk = generate_transmission_key("10");
    auto json = payload_to_json(payload);
    auto body = encrypt_aes_gcm(reinterpret_cast<const std::uint8_t*>(json->data()), json->size(), tk->key.bytes());
    Bytes signed_bytes = tk->encrypted_key;
    signed_bytes.insert(signed_bytes.end(), body->begin(), body->end());
    auto k = private_key_from_der(private_text);
    auto sig = sign_request(signed_bytes, *k);
    if (!verify_signature(signed_bytes, *sig, public_key_to_sec1(*k))) std::abort();
  };
  double c0 = cpu_seconds();
  const int kRequests = 500;
  for (int i = 0; i < kRequests; ++i) one_request();
  double per_request_ms = (cpu_seconds() - c0) / kRequests * 1000;
  std::printf("one request, client work: %9.3f ms CPU (need < 1 ms)\n", per_request_ms);
  if (per_request_ms >= 1.0) ok = false;

  // ---- 1,000 records of 2 KiB -----------------------------------------------------------
  Bytes app_key = generate_random_bytes(32);
  std::string answer;
  {
    JsonValue records = JsonValue::array();
    std::string filler(2048 - 60, 'x');
    for (int i = 0; i < 1000; ++i) {
      Bytes rk = generate_random_bytes(32);
      std::string rec = "{\"title\":\"record " + std::to_string(i) + "\",\"type\":\"login\",\"notes\":\"" + filler + "\"}";
      JsonValue o = JsonValue::object();
      o.set("recordUid", JsonValue::string(generate_uid()));
      o.set("recordKey", JsonValue::string(bytes_to_base64(*encrypt_aes_gcm(rk, app_key))));
      o.set("data", JsonValue::string(bytes_to_base64(*encrypt_aes_gcm(Bytes(rec.begin(), rec.end()), rk))));
      o.set("revision", JsonValue::integer(1));
      records.as_array().push_back(std::move(o));
    }
    JsonValue root = JsonValue::object();
    root.set("records", std::move(records));
    root.set("folders", JsonValue::array());
    answer = write_json(root);
  }
  // Decoded in a child process, so the peak memory it reports is that of reading alone.
  std::string answer_path = dir + "/answer.json";
  std::ofstream(answer_path, std::ios::binary) << answer;
  std::string report = run(std::string(self) + " --decode " + answer_path + " " + bytes_to_base64(app_key));
  std::printf("%s", report.c_str());
  if (report.find("MISSED") != std::string::npos || report.empty()) ok = false;
  std::remove(answer_path.c_str());

  std::remove(service_path.c_str());
  rmdir(dir.c_str());
  std::printf("%s\n", ok ? "all targets met" : "SOME TARGETS MISSED");
  return ok ? 0 : 1;
}
