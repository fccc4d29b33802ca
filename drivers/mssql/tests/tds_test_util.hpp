#pragma once
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/input_queue.hpp"
#include "tds/token_reader.hpp"

namespace lumvex::mssql::testing {

// Runs one task to its end on a private I/O context.
template <class T>
T run_task(Task<T> t) {
  lumvex::TestContext io;
  std::optional<T> out;
  auto body = [&]() -> Task<void> { out.emplace(co_await std::move(t)); };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// What a token reader made of a byte stream handed to it `piece` bytes at a time.
struct ReadBack {
  std::vector<tds::Token> tokens;
  std::vector<tds::RowValues> rows;  // each row's values when it was read
  std::vector<bool> clipped;
  std::vector<std::vector<tds::ColumnDesc>> descriptions;
  tds::ReadStatus last = tds::ReadStatus::Done;  // NeedMore when the stream ended part-way
  std::string error;
  std::size_t most_held = 0;  // the most bytes the queue held at once
};

inline ReadBack read_tokens(std::span<const std::uint8_t> bytes, std::size_t piece = SIZE_MAX,
                            std::size_t value_limit = SIZE_MAX, std::size_t queue_cap = tds::kReplyQueueCap) {
  ReadBack out;
  InputQueue q(queue_cap);
  tds::TokenReader reader;
  reader.set_value_limit(value_limit);
  std::size_t at = 0;
  for (;;) {
    auto st = reader.next(q);
    if (st == tds::ReadStatus::Done) {
      if (std::holds_alternative<tds::RowToken>(reader.token())) {
        out.rows.push_back(reader.row().values);
        out.clipped.push_back(reader.row().clipped);
      }
      if (std::holds_alternative<tds::ColMetadata>(reader.token())) out.descriptions.push_back(reader.columns());
      out.tokens.push_back(reader.token());
      continue;
    }
    out.last = st;
    if (st == tds::ReadStatus::Malformed) {
      out.error = reader.error();
      return out;
    }
    if (at == bytes.size()) {
      if (reader.between_tokens() && q.held() == 0) out.last = tds::ReadStatus::Done;
      return out;
    }
    std::size_t n = std::min(piece, bytes.size() - at);
    if (!q.append(bytes.subspan(at, n))) {
      out.last = tds::ReadStatus::Malformed;
      out.error = "queue full";
      return out;
    }
    at += n;
    out.most_held = std::max(out.most_held, q.held());
  }
}

}  // namespace lumvex::mssql::testing
