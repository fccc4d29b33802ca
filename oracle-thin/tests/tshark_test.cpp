/*
 * Checks that Wireshark's TNS dissector reads the client's CONNECT packet, and a hand-built
 * ACCEPT, with the same values the client itself uses. The test is skipped unless tshark and
 * text2pcap exist in /usr/bin. dissect writes the packet as a hex dump, text2pcap wraps it in one
 * TCP segment, and tshark prints the requested fields joined by '|'.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lumvex/oracle_thin/messages/connect.hpp"

using namespace lumvex::oracle_thin;
namespace fs = std::filesystem;

namespace {

bool have(const char* tool) {
  return fs::exists(std::string("/usr/bin/") + tool);
}

// Discards stderr and strips trailing newlines; if popen fails, the result is empty.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  std::array<char, 4096> buf{};
  while (p && std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string fmt_offset(std::size_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "%06zx", i);
  return b;
}

// The fields Wireshark's TNS dissector reads from one TCP segment carrying `packet`.
std::string dissect(const Bytes& packet, bool to_listener, const std::string& fields) {
  // One directory per process, removed once tshark has read it.
  const fs::path dir = fs::temp_directory_path() / ("lumvex-tns-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream hex(dir / "in.txt");
    for (std::size_t i = 0; i < packet.size(); ++i) {
      // A new line with a six-digit hex offset every 16 bytes, the dump format text2pcap reads.
      if (i % 16 == 0) hex << (i ? "\n" : "") << fmt_offset(i);
      char b[8];
      std::snprintf(b, sizeof b, " %02x", packet[i]);
      hex << b;
    }
    hex << "\n";
  }
  // Port 1521 marks the listener side, so its place in source,destination sets which way the
  // segment travels.
  const std::string ports = to_listener ? "40000,1521" : "1521,40000";
  run("text2pcap -T " + ports + " '" + (dir / "in.txt").string() + "' '" + (dir / "out.pcap").string() + "'");
  const std::string out = run("tshark -r '" + (dir / "out.pcap").string() + "' -T fields -E separator='|' " + fields);
  fs::remove_all(dir);
  return out;
}

}  // namespace

TEST(WiresharkDissector, reads_our_connect_and_a_golden_accept_the_same_way) {
  if (!have("tshark") || !have("text2pcap")) GTEST_SKIP() << "tshark is not installed";
  ConnectParams p;
  p.host = "dbhost";
  p.port = 1521;
  p.service = "ORCLPDB1";
  p.sdu = 100000;
  auto m = new_connect_message(p);
  ASSERT_TRUE(m);
  const Bytes connect = write_connect_packet(*m).connect;
  // The dissector's 16-bit SDU field reads 65535 even though 100000 was asked for.
  EXPECT_EQ(dissect(connect, true, "-e tns.version -e tns.compat_version -e tns.sdu_size -e tns.connect_data"),
            "319|300|65535|" + m->connect_descriptor);

  // An ACCEPT of version 317 with SDU 8192 in both its 16-bit and 32-bit fields.
  Bytes accept = {0, 36, 0, 0, 2, 0, 0, 0, 0x01, 0x3D, 0x04, 0x01, 0x20, 0x00, 0xFF, 0xFF, 0x01, 0x00};
  // Padded with zeros to the 36 bytes the header announces.
  accept.resize(36, 0);
  accept[8 + 24 + 2] = 0x20;
  auto parsed = packet_from_bytes(std::make_shared<const Bytes>(accept));
  ASSERT_TRUE(parsed);
  auto info = parse_accept_packet(*parsed);
  ASSERT_TRUE(info) << info.error().text();
  // The dissector and parse_accept_packet must agree on both the version and the SDU.
  EXPECT_EQ(dissect(accept, false, "-e tns.version -e tns.sdu_size"),
            std::to_string(info->version) + "|" + std::to_string(info->sdu));
}
