#pragma once
#include <memory>
#include <string>

#include "support/fake_server.hpp"
#include "support/google_fakes.hpp"

namespace lumvex::ai::testing {

// The answers both our providers and the independent clients read from the fake.
inline constexpr std::string_view kScenarioText = "H\xC3\xA9llo";  // "Héllo", split inside "é" on the wire
inline constexpr std::string_view kScenarioToken = "scenario-token";

// Chat completions (JSON and SSE), Messages (JSON and SSE), the token endpoint and the
// metadata server, chosen by path and by "stream" in the body.
// `audience` is the JWT "aud" the token endpoint requires.
FakeServer::Handler scenario_handler(std::shared_ptr<TestServiceAccount> account, std::string audience);

}  // namespace lumvex::ai::testing
