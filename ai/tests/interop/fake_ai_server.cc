// The test fake as a program, for the independent clients: prints its port, writes a
// service-account key file into the folder given, and serves until standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "support/scenarios.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_ai_server <folder>\n");
    return 2;
  }
  using namespace lumvex::ai::testing;
  FakeServer fake;
  auto account = std::make_shared<TestServiceAccount>();
  const std::string token_uri = fake.base_url() + "/token";
  {
    std::ofstream key(std::string(argv[1]) + "/service-account.json");
    key << account->key_json(token_uri);
  }
  // The independent signer always names Google's token URL as the audience.
  fake.set_handler(scenario_handler(account, "https://oauth2.googleapis.com/token"));
  std::printf("%u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
