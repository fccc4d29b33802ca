/*
 * Tests the encrypted secrets vault: unlocking a lockable vault with a 32-byte master key, reading
 * and writing secrets through its store handle, and the file it saves. That file is a 16-byte
 * header (magic and 12-byte nonce), then an AES-256-GCM ciphertext, then a 16-byte tag. The
 * fixture gives each test a fresh temporary directory and puts the vault file in a data
 * subdirectory that does not exist yet, so the first save must create it. Helpers make keys, read
 * and write raw files and seal any payload, letting tests damage files, feed bad payloads, make
 * saves fail, run concurrent threads and decrypt the file with Python's cryptography package.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <cstring>

#include <openssl/evp.h>

#include "lumvex/core/secrets_vault.hpp"

using namespace lumvex;
namespace fs = std::filesystem;

namespace {

// Deterministic key: byte i is seed + i, wrapping at 256, so a test can rebuild the same key from
// its seed.
MasterKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return MasterKey(k);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Seals any plaintext the way the file format does, to craft files the writer never makes.
Bytes seal(std::string_view plain, const MasterKey& key) {
  // Layout: 4-byte magic, 12-byte nonce, ciphertext as long as the plaintext, then a 16-byte tag;
  // 9 bytes of plaintext give 41 bytes.
  Bytes out(16 + plain.size() + 16);
  std::memcpy(out.data(), "QDB1", 4);
  // Nonce bytes are i * 7 for i from 0 to 11, fixed so every crafted file is reproducible.
  for (int i = 0; i < 12; ++i) out[4 + i] = static_cast<std::uint8_t>(i * 7);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), out.data() + 4);
  // With a null output buffer, this call takes the whole 16-byte header as additional
  // authenticated data, so a changed magic or nonce also fails the tag check.
  EVP_EncryptUpdate(c, nullptr, &len, out.data(), 16);
  EVP_EncryptUpdate(c, out.data() + 16, &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM emits no extra bytes at the end, so writing at 16 + len stays inside the buffer.
  EVP_EncryptFinal_ex(c, out.data() + 16 + len, &len);
  // The tag goes right after the ciphertext, into the last 16 bytes.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16 + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

class SecretsVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the name keeps concurrent test runs from sharing a directory.
    dir = fs::temp_directory_path() / ("lumvex-vault-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    // The data subdirectory is not created here, so the vault itself must make it on the first
    // save.
    path = dir / "data" / "secrets.enc";
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored before removal so that a changed mode cannot block cleanup;
    // errors land in ec and are ignored.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  // Replaces the fixture's vault with a new one unlocked at path with key_of(seed) and returns its
  // store handle. The vault member is kept so tests can lock it later.
  std::shared_ptr<SecretStore> unlocked(std::uint8_t seed = 1) {
    vault = lockable_vault_new();
    auto r = unlock_secrets_vault(vault, path, key_of(seed));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return lockable_vault_handle(vault);
  }
  // Counts files in the data directory whose names start with ".tmp"; tests expect none after a
  // save succeeds or fails.
  std::size_t temp_files() const {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with(".tmp")) ++n;
    return n;
  }
  fs::path dir, path;
  LockableVaultPtr vault;
};

}  // namespace

TEST_F(SecretsVaultTest, fresh_directory_unlocks_empty_and_creates_the_file_on_first_write) {
  auto store = unlocked();
  // Unlocking a missing file succeeds with an empty map, and nothing is written until a secret is
  // set.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(store->get_secret("db:1")->has_value());
  ASSERT_TRUE(store->set_secret("k", "v"));
  // {"k":"v"} is 9 bytes; the file adds magic, nonce and tag.
  EXPECT_EQ(fs::file_size(path), 9u + 32u);
  // Only the owner read and write bits may be set on the file.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(store->get_secret("k")->value().str(), "v");
}

TEST_F(SecretsVaultTest, contents_survive_lock_and_unlock) {
  auto store = unlocked();
  ASSERT_TRUE(store->set_secret("a", "1"));
  ASSERT_TRUE(store->set_secret("b", "two \xE2\x80\x94 \"quoted\""));
  ASSERT_TRUE(store->remove_secret("a"));
  // Removing a key that was never set still succeeds.
  ASSERT_TRUE(store->remove_secret("never-there"));
  lockable_vault_lock(vault);
  EXPECT_TRUE(lockable_vault_is_locked(vault));
  // While the vault is locked, every operation through the old handle fails with Locked. It works
  // again after a new unlock with the same key, so the handle follows the vault.
  EXPECT_EQ(store->get_secret("b").error(), AppError(errors::Locked{}));
  EXPECT_EQ(store->set_secret("b", "x").error(), AppError(errors::Locked{}));
  EXPECT_EQ(store->remove_secret("b").error(), AppError(errors::Locked{}));
  ASSERT_TRUE(unlock_secrets_vault(vault, path, key_of(1)));
  EXPECT_FALSE(store->get_secret("a")->has_value());
  EXPECT_EQ(store->get_secret("b")->value().str(), "two \xE2\x80\x94 \"quoted\"");
}

TEST_F(SecretsVaultTest, wrong_key_and_damaged_files_give_the_right_error_and_keep_the_vault_locked) {
  auto store = unlocked();
  ASSERT_TRUE(store->set_secret("k", "v"));
  Bytes good = read_file(path);
  using K = SecretsVaultError::Kind;
  // Each damage works on a copy of the good file. Only a broken magic or a file shorter than 32
  // bytes is a format error; anything else reaches decryption and fails the tag. Byte 5 lies in
  // the nonce, byte 17 in the ciphertext, and a bare 32-byte header has an empty ciphertext.
  struct Case {
    const char* what;
    std::function<Bytes(Bytes)> damage;
    K want;
  } cases[] = {
      {"magic", [](Bytes b) { b[0] ^= 1; return b; }, K::InvalidFormat},
      {"nonce", [](Bytes b) { b[5] ^= 1; return b; }, K::DecryptionFailed},
      {"ciphertext", [](Bytes b) { b[17] ^= 1; return b; }, K::DecryptionFailed},
      {"tag", [](Bytes b) { b.back() ^= 1; return b; }, K::DecryptionFailed},
      {"truncated to 31", [](Bytes b) { b.resize(31); return b; }, K::InvalidFormat},
      {"bare header", [](Bytes b) { b.resize(32); return b; }, K::DecryptionFailed},
  };
  for (const auto& c : cases) {
    write_file(path, c.damage(good));
    auto v = lockable_vault_new();
    auto r = unlock_secrets_vault(v, path, key_of(1));
    // Each failed unlock must leave its fresh vault locked.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.want) << c.what;
    EXPECT_TRUE(lockable_vault_is_locked(v));
  }
  write_file(path, good);
  auto v = lockable_vault_new();
  // The intact file opened with key_of(2) must fail decryption with the exact message checked
  // below.
  auto r = unlock_secrets_vault(v, path, key_of(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Decryption failed \xE2\x80\x94 wrong master key or corrupted file");
  EXPECT_TRUE(lockable_vault_is_locked(v));
}

TEST_F(SecretsVaultTest, payloads_that_are_not_a_map_of_texts_are_refused) {
  using K = SecretsVaultError::Kind;
  // An array, a non-text value, trailing text, non-JSON and empty text are each sealed validly, so
  // only the decrypted payload is at fault, and each gives Payload.
  for (std::string payload : {"[1,2]", "{\"a\":1}", "{\"a\":\"b\"} x", "not json", ""}) {
    auto r = read_vault_file(seal(payload, key_of(1)), key_of(1));
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(r.error().kind, K::Payload) << payload;
  }
  // A repeated name is accepted and the later value wins; whitespace after the object is allowed.
  auto dup = read_vault_file(seal("{\"a\":\"1\",\"a\":\"2\"} \n", key_of(1)), key_of(1));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->at("a").str(), "2");
}

TEST_F(SecretsVaultTest, two_saves_use_fresh_nonces) {
  auto store = unlocked();
  ASSERT_TRUE(store->set_secret("k", "v"));
  Bytes first = read_file(path);
  ASSERT_TRUE(store->set_secret("k", "v"));
  Bytes second = read_file(path);
  // The same map saved twice gives different bytes, so each save draws a new nonce, and both files
  // still decrypt.
  EXPECT_NE(first, second);
  EXPECT_EQ(read_vault_file(first, key_of(1))->at("k").str(), "v");
  EXPECT_EQ(read_vault_file(second, key_of(1))->at("k").str(), "v");
}

TEST_F(SecretsVaultTest, a_failed_save_leaves_file_and_memory_unchanged) {
  auto store = unlocked();
  ASSERT_TRUE(store->set_secret("k", "old"));
  Bytes before = read_file(path);
  // A file-size limit makes the write of the new temp file fail, even for root.
  struct rlimit old_limit{};
  // The current limit is saved so it can be put back before any assertion, so a failing check
  // cannot leave the process limited.
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignoring it makes
  // the write return an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old_limit;
  // 8 bytes is below the 32 header and tag bytes that any vault file needs.
  tiny.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto r = store->set_secret("k", "new");
  // The remove also saves the file, so it must fail the same way.
  auto r2 = store->remove_secret("k");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  ASSERT_FALSE(r2);
  EXPECT_NE(r.error().debug_string().find("secrets vault save: I/O error: "), std::string::npos);
  EXPECT_EQ(read_file(path), before);
  // Memory still holds the old value, so a map change is dropped when its save fails.
  EXPECT_EQ(store->get_secret("k")->value().str(), "old");
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(SecretsVaultTest, a_failed_save_into_a_vanished_parent_that_cannot_be_made_keeps_memory) {
  auto store = unlocked();
  ASSERT_TRUE(store->set_secret("k", "old"));
  Bytes before = read_file(path);
  // Replace the data directory by a plain file: the save cannot create its temp file.
  fs::remove_all(path.parent_path());
  // A plain file now stands at the data directory's path.
  write_file(path.parent_path(), Bytes{'x'});
  auto r = store->set_secret("k", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "INTERNAL_ERROR");
  EXPECT_EQ(store->get_secret("k")->value().str(), "old");
  // With the blocking file gone, the next save must create the directory again. Its map still has
  // k = old, so the failed set left nothing behind.
  fs::remove(path.parent_path());
  // And once the directory can be made again, the next save recreates it.
  ASSERT_TRUE(store->set_secret("k2", "v"));
  auto back = read_vault_file(read_file(path), key_of(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("k").str(), "old");
  (void)before;
}

TEST_F(SecretsVaultTest, concurrent_operations_leave_a_file_matching_the_final_map) {
  auto store = unlocked();
  std::vector<std::thread> threads;
  // Eight threads, each with its own seeded generator, run 1000 random sets, removes or gets over
  // 16 keys.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 1000; ++i) {
        std::string key = "k" + std::to_string(rng() % 16);
        switch (rng() % 3) {
          case 0: ASSERT_TRUE(store->set_secret(key, "v" + std::to_string(t) + "-" + std::to_string(i))); break;
          case 1: ASSERT_TRUE(store->remove_secret(key)); break;
          default: ASSERT_TRUE(store->get_secret(key)); break;
        }
      }
    });
  for (auto& th : threads) th.join();
  auto on_disk = read_vault_file(read_file(path), key_of(1));
  ASSERT_TRUE(on_disk);
  // After all threads have joined, each of the 16 keys must be on disk exactly when it is in
  // memory, with the same value.
  for (int k = 0; k < 16; ++k) {
    std::string key = "k" + std::to_string(k);
    auto mem = store->get_secret(key);
    ASSERT_TRUE(mem);
    auto it = on_disk->find(key);
    ASSERT_EQ(mem->has_value(), it != on_disk->end()) << key;
    if (it != on_disk->end()) {
      EXPECT_EQ(mem->value().str(), it->second.str());
    }
  }
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(SecretsVaultTest, file_decrypts_with_an_independent_implementation) {
  // Skipped when python3 or its cryptography package is missing.
  if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0) GTEST_SKIP() << "python3-cryptography missing";
  auto store = unlocked(7);
  ASSERT_TRUE(store->set_secret("pg:conn-1", "p@ss \"w\" \xC3\xA9"));
  ASSERT_TRUE(store->set_secret("ai:key", "sk-123"));
  std::string key_hex;
  auto key = key_of(7);
  // The key in hex, passed as the script's second argument.
  for (std::size_t i = 0; i < 32; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", key.data()[i]);
    key_hex += b;
  }
  std::string script = dir.string() + "/check.py";
  {
    std::ofstream py(script);
    // The script splits the file the way seal builds it: magic data[:4], nonce data[4:16],
    // ciphertext and tag data[16:], with the 16-byte header as associated data. The last assert
    // requires compact JSON, with no space after ',' or ':'.
    py << "import json,sys\n"
          "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
          "data=open(sys.argv[1],'rb').read()\n"
          "assert data[:4]==b'QDB1'\n"
          "plain=AESGCM(bytes.fromhex(sys.argv[2])).decrypt(data[4:16],data[16:],data[:16])\n"
          "m=json.loads(plain.decode())\n"
          "assert m=={'pg:conn-1':'p@ss \"w\" \\u00e9','ai:key':'sk-123'}, m\n"
          "assert plain.startswith(b'{\"') and b'\", \"' not in plain and b'\": \"' not in plain\n";
  }
  std::string cmd = "python3 " + script + " " + path.string() + " " + key_hex;
  // Exit status 0 means every assertion in the script passed.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}
