#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <stdexcept>

#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/storage_repo.hpp"

namespace lumvex::sdk {
namespace {

EVP_MAC* siphash_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

std::uint64_t siphash13_zero_key(std::string_view data) {
  static const unsigned char kKey[16] = {0};
  static const unsigned char kTail = 0xFF;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(siphash_mac());
  if (!ctx) throw std::runtime_error("SipHash is not available");
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 8> out{};
  std::size_t out_len = 0;
  bool ok = EVP_MAC_init(ctx, kKey, sizeof kKey, params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_update(ctx, &kTail, 1) == 1 && EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok || out_len != 8) throw std::runtime_error("SipHash failed");
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

std::uint64_t profile_content_hash(const Profile& p) { return siphash13_zero_key(write_profile_json(p)); }
ContentPrint profile_content_print(const Profile& p) {
  const std::string text = write_profile_json(p);
  return {siphash13_zero_key(text), text.size()};
}
std::uint64_t workspace_content_hash(const Workspace& w) { return siphash13_zero_key(write_workspace_json(w)); }
std::uint64_t text_content_hash(std::string_view text) { return siphash13_zero_key(text); }

}  // namespace lumvex::sdk
