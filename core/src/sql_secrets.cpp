#include "lumvex/core/sql_secrets.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/sql_lexer.hpp"

namespace lumvex {
namespace {

using sql::Token;
using sql::TokenKind;

bool is_word(const Token& t, std::string_view upper_word) {
  return t.kind == TokenKind::Word && ascii_upper(t.text) == upper_word;
}

// A bare password, a string or a quoted name: what a secret after IDENTIFIED BY is written as.
bool starts_secret(const Token& t) {
  switch (t.kind) {
    case TokenKind::String:
    case TokenKind::QuotedIdent:
    case TokenKind::Number: return true;
    case TokenKind::Word: return !is_word(t, "PASSWORD");
    default: return false;
  }
}

// The tokens from k on that touch one another: a bare password such as pa#ss or 1abc lexes as
// several tokens, and all of them are the secret. Gives the index past the last one.
std::size_t secret_end(const std::vector<Token>& toks, std::size_t k) {
  std::size_t e = k + 1;
  if (toks[k].kind == TokenKind::String || toks[k].kind == TokenKind::QuotedIdent) return e;
  while (e < toks.size() && !toks[e].gap_before && toks[e].kind != TokenKind::Semicolon) ++e;
  return e;
}

}  // namespace

std::string mask_sql_secrets(std::string_view text, DatabaseType engine) {
  const auto dialects = sql::dialects_for(engine, text);
  const sql::LexResult lexed = sql::lex(text, dialects.front());
  const auto& toks = lexed.tokens;
  auto offset = [&](const Token& t) { return static_cast<std::size_t>(t.text.data() - text.data()); };
  std::vector<std::pair<std::size_t, std::size_t>> secrets;  // byte ranges, in text order
  auto add = [&](std::size_t first, std::size_t past) {
    secrets.emplace_back(offset(toks[first]), offset(toks[past - 1]) + toks[past - 1].text.size());
  };
  for (std::size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].kind != TokenKind::Word) continue;
    const std::string w = ascii_upper(toks[k].text);
    const bool identified_by = w == "BY" && k > 0 && is_word(toks[k - 1], "IDENTIFIED");
    if (!identified_by && w != "PASSWORD" && !w.ends_with("_PASSWORD")) continue;
    // Oracle writes the new password bare or quoted after IDENTIFIED BY, and ALTER USER ...
    // REPLACE old names the old one after it.
    if (identified_by && k + 1 < toks.size() && starts_secret(toks[k + 1])) {
      // IDENTIFIED BY VALUES '...' carries the password's stored hash: the string is the secret.
      if (is_word(toks[k + 1], "VALUES") && k + 2 < toks.size() && toks[k + 2].kind == TokenKind::String) {
        add(k + 2, k + 3);
        continue;
      }
      std::size_t e = secret_end(toks, k + 1);
      add(k + 1, e);
      if (e + 1 < toks.size() && is_word(toks[e], "REPLACE") && starts_secret(toks[e + 1]))
        add(e + 1, secret_end(toks, e + 1));
      continue;
    }
    for (std::size_t j = k + 1; j < toks.size() && j <= k + 4; ++j) {
      if (toks[j].kind == TokenKind::Semicolon) break;
      if (toks[j].kind == TokenKind::String || toks[j].kind == TokenKind::QuotedIdent) {
        add(j, j + 1);
        break;
      }
    }
  }
  if (secrets.empty()) return std::string(text);
  std::sort(secrets.begin(), secrets.end());
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : secrets) {
    if (begin < copied) continue;
    out.append(text.substr(copied, begin - copied));
    out += "'***'";
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace lumvex
