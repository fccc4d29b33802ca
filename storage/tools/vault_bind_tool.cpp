// Binds the one-time token read from standard input and prints the stored configuration
// text that opens the vault, for scripts that start a program against the fake vault.
#include <cstdio>
#include <iostream>
#include <string>

#include "lumvex/storage/vault/client.hpp"

int main() {
  std::string token;
  std::getline(std::cin, token);
  auto bound = lumvex::storage::vault::bind_vault_token(lumvex::SecretString(token));
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", std::string(bound->config.view()).c_str());
  return 0;
}
