#pragma once
// The session behind a ThinConnection: its state under an asynchronous mutex, held for a
// whole request/response exchange. Kept apart because the mutex brings in the async headers.
#include "lumvex/core/async/mutex.hpp"
#include "lumvex/oracle_thin/connection_state.hpp"

namespace lumvex::oracle_thin {

struct ThinSession {
  explicit ThinSession(ThinConnectionState s) : state(std::move(s)) {}
  async::AsyncMutex mutex;
  ThinConnectionState state;
};

}  // namespace lumvex::oracle_thin
