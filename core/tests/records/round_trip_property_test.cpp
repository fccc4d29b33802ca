// Random stored documents: write, read back, compare, write again.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "lumvex/core/records/stored.hpp"

namespace lumvex {
namespace {

// Produces random records from a fixed seed, so any failing seed can be replayed exactly.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // True half the time, through pick(2).
  bool coin() { return pick(2) == 0; }
  // Uniform over 0 to n-1. n must be at least 1, because n - 1 wraps around when n is zero.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // Joins 0 to 7 pieces chosen from quote, backslash, slash, control characters, 2-, 3- and 4-byte
  // UTF-8 sequences and JSON punctuation, so the writers' escaping is exercised in every string
  // field.
  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                                    "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "{", "]", ","};
    std::string s;
    for (std::size_t i = pick(8); i > 0; --i) s += pieces[pick(pieces.size())];
    return s;
  }
  template <class T>
  std::optional<T> maybe(T v) {
    // Present or absent with equal chance.
    return coin() ? std::optional<T>(std::move(v)) : std::nullopt;
  }
  // Half the time a value under 1000, otherwise all 64 bits, so both small and full-width numbers
  // appear.
  std::uint64_t u64() { return coin() ? pick(1000) : rng64(); }
  // Narrows by truncation: small values survive unchanged and large ones wrap.
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u64()); }
  // Retries until the value is finite. Non-finite coordinates are written as null and read back as
  // NaN, and NaN never compares equal, so they would fail the equality check.
  double real() {
    for (;;) {
      // Picks 0..2000, subtracts 1000 and divides by 8, giving multiples of 0.125 from -125 to
      // 125. For example, a pick of 3 gives -997/8 = -124.625, which is exact in binary. The other
      // branch reinterprets 64 random bits as a double.
      const double d = coin() ? static_cast<double>(static_cast<std::int64_t>(pick(2001)) - 1000) / 8
                              : std::bit_cast<double>(rng64());
      if (std::isfinite(d)) return d;
    }
  }
  // Below depth 4 any of six kinds may come, including arrays and objects. From depth 4 on only
  // cases 0 to 3 are picked, all of them scalars, so recursion always stops.
  JsonValue value(int depth = 0) {
    switch (depth > 3 ? pick(4) : pick(6)) {
      case 0: return JsonValue();
      case 1: return JsonValue::boolean(coin());
      case 2: {
        // Number texts that must survive as written: a trailing zero, an exponent form, negative
        // zero, a tiny exponent and integers too large for 64 bits.
        static const std::vector<std::string> nums = {"0", "-1", "1.50", "1E+2", "123456789012345678901234567890",
                                                      "-0.0", "2e-300", "18446744073709551616"};
        return JsonValue::number_text(nums[pick(nums.size())]);
      }
      case 3: return JsonValue::string(text());
      case 4: {
        JsonValue::Array a;
        for (std::size_t i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return JsonValue::array(std::move(a));
      }
      default: {
        JsonValue o = JsonValue::object();
        for (std::size_t i = pick(4); i > 0; --i) o.set(text(), value(depth + 1));
        return o;
      }
    }
  }
  // Returns the value of a randomly chosen entry of an enum item table.
  template <class E, std::size_t N>
  E of(const std::array<json::EnumItem<E>, N>& items) {
    return items[pick(N)].value;
  }

  // Picks one of the four driver variants, with each optional member present or absent on its own.
  AdvancedOptions options() {
    switch (pick(4)) {
      case 0: return {PostgresAdvancedOptions{maybe(of(kTargetSessionAttrsItems)), maybe(of(kLoadBalanceHostsItems)), maybe(u32())}};
      case 1: return {MysqlAdvancedOptions{maybe(of(kLoadBalanceHostsItems)), maybe(u32())}};
      case 2:
        return {MssqlAdvancedOptions{maybe(text()), maybe(u32()), maybe(coin()), maybe(coin()), maybe(coin()),
                                     maybe(of(kMssqlAuthModeItems))}};
      default:
        return {OracleAdvancedOptions{maybe(coin()), maybe(u32()), maybe(text()), maybe(of(kOracleDriverModeItems)),
                                      maybe(coin()), maybe(of(kProxyTlsVerifyItems)), maybe(text())}};
    }
  }
  SavedConnection connection() {
    SavedConnection c;
    c.id = text();
    c.name = text();
    c.database_type = text();
    c.host = text();
    c.port = maybe(u16());
    c.database = text();
    c.username = text();
    // Only the has_password flag is generated; the record holds no password text.
    c.has_password = coin();
    if (coin()) c.advanced_options = options();
    c.ssl_mode = maybe(of(kSslModeItems));
    if (coin()) {
      c.hosts.emplace();
      for (std::size_t i = pick(3); i > 0; --i) c.hosts->push_back(HostEntry{text(), maybe(u16())});
    }
    c.created_at = text();
    c.updated_at = text();
    c.source = of(kConnectionSourceItems);
    if (coin()) c.vault = VaultBinding{text(), text(), text(), of(kVaultRecordTypeItems), coin()};
    c.vqm_record_uid = maybe(text());
    c.record_type_override = maybe(of(kVaultRecordTypeItems));
    return c;
  }
  UiState ui() {
    UiState u;
    u.current_schema = maybe(text());
    if (coin()) u.selected_table = SelectedTable{text(), text()};
    u.sidebar_open = coin();
    u.active_tab = text();
    return u;
  }
  Profile profile() {
    Profile p;
    p.settings = ProfileSettings{text(), text(), text(), text(), u32(), u32(), coin(), u32(), coin(), maybe(text()),
                                 static_cast<std::uint32_t>(pick(1441))};
    p.ui = ui();
    p.ai = AISettings{maybe(text()), maybe(text()), maybe(text()), maybe(text()), coin(), coin(), coin(), maybe(u64())};
    for (std::size_t i = pick(4); i > 0; --i) p.saved_connections.push_back(connection());
    for (std::size_t i = pick(3); i > 0; --i)
      p.vault_descriptors.push_back(VaultDescriptor{text(), text(), maybe(text()), maybe(text()), text()});
    p.storage_vault_id = maybe(text());
    p.storage_folder_uid = maybe(text());
    p.storage_record_type_default = maybe(of(kVaultRecordTypeItems));
    return p;
  }
  Workspace workspace() {
    Workspace w;
    w.schema_version = u32();
    w.version = u64();
    for (std::size_t i = pick(3); i > 0; --i) {
      Scratchpad s{text(), text(), {}, text(), text()};
      for (std::size_t j = pick(3); j > 0; --j) {
        std::optional<JsonValue> result;
        if (coin()) result = value();
        if (result && result->is_null()) result.reset();  // null reads back as not set
        // The cell result is moved in, because result is not used after this push.
        s.cells.push_back(ScratchpadCell{text(), of(kCellTypeItems), text(), std::move(result), maybe(u64())});
      }
      w.scratchpads.push_back(std::move(s));
    }
    for (std::size_t i = pick(3); i > 0; --i) {
      GraphState g;
      for (std::size_t j = pick(3); j > 0; --j) g.node_positions[text()] = NodePosition{real(), real()};
      if (coin()) g.viewport = Viewport{real(), real(), real()};
      w.graph[text()] = std::move(g);
    }
    w.query_editor = maybe(text());
    if (coin()) w.ui_state = ui();
    if (coin()) {
      w.query_tabs.emplace();
      for (std::size_t i = pick(3); i > 0; --i) w.query_tabs->push_back(QueryTab{text(), text(), text(), maybe(text())});
    }
    if (coin()) {
      w.ai = value();
      // As with cell results, a generated null would read back as unset and fail the equality
      // check, so it is cleared.
      if (w.ai->is_null()) w.ai.reset();
    }
    return w;
  }

 private:
  // Joins two 32-bit draws into one 64-bit value, one shifted into the high half.
  std::uint64_t rng64() { return (static_cast<std::uint64_t>(rng_()) << 32) | rng_(); }
  std::mt19937 rng_;
};

// For 300 seeds, writes each profile and workspace in compact and pretty form, reads it back,
// compares the records, and writes again to check that the text is unchanged.
TEST(StoredDocumentsProperty, write_read_write_is_stable) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    Gen g(seed);
    const Profile p = g.profile();
    for (bool pretty : {false, true}) {
      const std::string t1 = write_profile_json(p, pretty);
      auto back = read_profile_json(t1);
      // Shows the seed, the error and the text written, so the failing case can be reproduced.
      ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().message() << "\n" << t1;
      EXPECT_EQ(*back, p) << "seed " << seed;
      // The second write must give the same bytes as the first, so writing after reading is
      // stable.
      EXPECT_EQ(write_profile_json(*back, pretty), t1) << "seed " << seed;
    }
    const Workspace w = g.workspace();
    for (bool pretty : {false, true}) {
      const std::string t1 = write_workspace_json(w, pretty);
      auto back = read_workspace_json(t1);
      ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().message() << "\n" << t1;
      EXPECT_EQ(*back, w) << "seed " << seed;
      EXPECT_EQ(write_workspace_json(*back, pretty), t1) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace lumvex
