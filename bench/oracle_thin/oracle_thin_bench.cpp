// Logon crypto, handshake plus logon against the loopback fake, and chunked-string reads.
#include <benchmark/benchmark.h>

#include "fake_listener/fake_listener.hpp"
#include "fake_listener/wire.hpp"
#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/buffer/write.hpp"
#include "lumvex/oracle_thin/messages/auth.hpp"
#include "thin_client.hpp"

using namespace lumvex::oracle_thin;

namespace {

// A 12c phase-one reply with the iteration counts servers use by default.
SharedBytes phase_one_reply() {
  fake_oracle::Out o;
  o.be16(0).u8(8).ub(5);
  o.pair("AUTH_SESSKEY", std::string(64, 'A'));
  o.pair("AUTH_VFR_DATA", "EB4FDEC478FB7C7CBFBBAC57BA3EF22C", 18453);
  o.pair("AUTH_PBKDF2_CSK_SALT", "00112233445566778899AABBCCDDEEFF");
  o.pair("AUTH_PBKDF2_VGEN_COUNT", "4096");
  o.pair("AUTH_PBKDF2_SDER_COUNT", "3");
  return std::make_shared<const Bytes>(o.b);
}

void BM_Logon12cClientCrypto(benchmark::State& state) {
  const auto reply = phase_one_reply();
  const auto caps = new_protocol_capabilities();
  HostFacts facts;
  for (auto _ : state) {
    auto m = new_auth_message("hr", lumvex::SecretString("Epsilon#12c"), facts);
    if (!parse_auth_response(m, reply)) state.SkipWithError("phase one failed");
    auto two = write_auth_request(m, caps, true);
    benchmark::DoNotOptimize(two);
  }
}
BENCHMARK(BM_Logon12cClientCrypto)->Unit(benchmark::kMillisecond);

void BM_HandshakeAndLogonAgainstFake(benchmark::State& state) {
  fake_oracle::Script script;
  script.accounts["hr"] = {"Epsilon#12c", 18453, "EB4FDEC478FB7C7CBFBBAC57BA3EF22C"};
  fake_oracle::FakeListener fake(script);
  ConnectParams p;
  p.host = "127.0.0.1";
  p.port = fake.port();
  p.service = "FREEPDB1";
  p.user = "hr";
  p.password = lumvex::SecretString("Epsilon#12c");
  for (auto _ : state) {
    auto s = testing::connect_and_logon(fake.port(), p);
    if (!s || !testing::logoff(*s)) state.SkipWithError("logon failed");
  }
}
BENCHMARK(BM_HandshakeAndLogonAgainstFake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkedStringRead(benchmark::State& state) {
  Bytes value(std::size_t(state.range(0)), 0x5A);
  WriteBuffer w;
  (void)w.write_bytes_with_length(ByteView(value));
  const SharedBytes image = w.freeze();
  for (auto _ : state) {
    ReadBuffer r(image);
    auto v = r.read_bytes_with_length();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChunkedStringRead)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
