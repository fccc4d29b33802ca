#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/postgres/postgres_driver.hpp"

extern "C" char** environ;

namespace lumvex::postgres {

void clear_libpq_environment() {
  // Names first: unsetenv rewrites the array being walked.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PG")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

}  // namespace lumvex::postgres
