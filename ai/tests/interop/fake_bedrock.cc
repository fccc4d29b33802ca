// The Bedrock fake as a program, for the independent client and the bench: prints its
// port and serves until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "support/bedrock_fake.hpp"

int main() {
  using namespace lumvex::ai::testing;
  FakeBedrock fake;
  fake.answer(bedrock_interop_answer);
  std::printf("%s\n", fake.endpoint().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
