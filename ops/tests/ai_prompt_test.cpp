/*
 * Checks the system prompt text from build_system_prompt and build_base_prompt: each engine's
 * section sizes (within ten percent), the byte-identical prefix shared by the chat and autonomous
 * forms, the length formula for the role paragraph, and which mode strings select which prompt.
 * section_sizes splits a prompt into its headed sections, so sizes can be checked without pinning
 * the exact wording.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "lumvex/ops/ai/prompt.hpp"

namespace lumvex::ops {
namespace {

// The prompt cut at each "## " heading that opens a paragraph.
std::map<std::string, std::size_t> section_sizes(const std::string& prompt) {
  // Each key is a heading line. Each value runs from its "## " to the next "\n\n## " or to the end
  // of the prompt, so the last section also takes any trailing context. A repeated heading keeps
  // the later size.
  std::map<std::string, std::size_t> out;
  std::size_t pos = prompt.find("\n\n## ");
  while (pos != std::string::npos) {
    // Skips the two newlines so the section starts at its "##".
    const auto start = pos + 2;
    auto next = prompt.find("\n\n## ", start);
    // If the heading has no newline after it, find returns npos and substr takes the rest of the
    // prompt.
    auto heading = prompt.substr(start, prompt.find('\n', start) - start);
    out[heading] = (next == std::string::npos ? prompt.size() : next) - start;
    pos = next;
  }
  return out;
}

// Allows ten percent of want either way: want 394 accepts 355 to 433. A heading absent from the
// map reads as 0 through operator[], so it fails here instead of being skipped.
void expect_near_size(std::size_t got, std::size_t want, const std::string& what) {
  EXPECT_LE(std::abs(static_cast<double>(got) - static_cast<double>(want)), want * 0.10) << what << ": " << got;
}

TEST(SystemPrompt, SectionSizesPerEngineAndMode) {
  struct Case {
    std::string name;
    std::string heading;
    std::size_t size;
  };
  const Case engines[] = {
      {"SQLite", "## SQLite schema inspection (use these exact queries)", 394},
      {"SQL Server", "## SQL Server schema inspection (use these exact queries)", 891},
      {"PostgreSQL", "## PostgreSQL schema inspection (use these exact queries)", 720},
      {"MySQL", "## MySQL schema inspection (use these exact queries)", 648},
      {"Oracle", "## Oracle schema inspection (use these exact queries)", 1731},
  };
  for (const auto& e : engines) {
    const auto chat = build_system_prompt(e.name, "chat", "CTX");
    const auto agent = build_system_prompt(e.name, "autonomous", "CTX");
    // The appended heading gives the chat prompt one more section after Response format, and
    // Response format still carries the "\n\nCTX" context.
    auto s = section_sizes(chat + "\n\n## end");
    expect_near_size(s[e.heading], e.size, e.heading);
    expect_near_size(s["## Scope \u2014 read this first"], 2718, "scope");
    expect_near_size(s["## Security rules (non-negotiable)"], 652, "security");
    expect_near_size(s["## Charts and visualizations"], 1192, "charts");
    expect_near_size(s["## Response format"] - 5, 351, "response format");  // less "\n\nCTX"
    auto a = section_sizes(agent);
    // The autonomous section comes last, so it too ends with the 5 bytes of "\n\nCTX".
    expect_near_size(a["## Autonomous mode"] - 5, 3926, "autonomous");
    // The first four sections are the same bytes in both forms.
    const auto cut = chat.find("\n\n## Response format");
    ASSERT_NE(cut, std::string::npos);
    // cut + 2 keeps the blank line before the heading inside the compared prefix.
    EXPECT_EQ(agent.substr(0, cut + 2), chat.substr(0, cut + 2)) << e.name;
    // 18 is the length of "## Autonomous mode", so this checks that the autonomous section starts
    // exactly where Response format stood in chat.
    EXPECT_EQ(agent.substr(cut + 2, 18), "## Autonomous mode");
    // The role paragraph: 676 fixed bytes around four copies of the name.
    const auto role_end = chat.find("\n\n## ");
    // The text before the first heading; for SQLite this is 676 + 4 * 6 = 700 bytes.
    EXPECT_EQ(chat.substr(0, role_end).size(), 676 + 4 * e.name.size()) << e.name;
    EXPECT_TRUE(chat.ends_with("\n\nCTX"));
  }
}

TEST(SystemPrompt, ModesAndNames) {
  const std::string explain =
      "You are a SQL expert. Explain the given SQL query in plain English.\n"
      "Break down what each part does, describe the joins, filters, and output.\n"
      "Use clear, concise language. Format your explanation with markdown.";
  EXPECT_EQ(explain.size(), 208u);
  // Explain mode ignores the engine name entirely and joins the context after a blank line.
  for (auto name : {"PostgreSQL", "MySQL", "anything"}) EXPECT_EQ(build_system_prompt(name, "explain", "C"), explain + "\n\nC");
  const auto chat = build_system_prompt("MySQL", "chat", "");
  // Mode matching is exact and case-sensitive: only "explain" and "autonomous" differ, so every
  // other string, including the empty one, falls back to chat.
  for (auto mode : {"Explain", "AUTONOMOUS", "agent", ""}) EXPECT_EQ(build_system_prompt("MySQL", mode, ""), chat) << mode;
  // An empty context still leaves the separating blank line.
  EXPECT_TRUE(chat.ends_with("\n\n"));
  const auto redshift = build_system_prompt("Amazon Redshift", "chat", "");
  // An engine with no inspection section leaves an empty slot, which gives two blank lines before
  // Scope.
  EXPECT_NE(redshift.find("the first time.\n\n\n\n## Scope"), std::string::npos);
  const auto mssql = build_base_prompt("SQL Server");
  std::size_t n = 0;
  // Advancing one byte past each match counts every occurrence.
  for (auto p = mssql.find("SQL Server"); p != std::string::npos; p = mssql.find("SQL Server", p + 1)) ++n;
  EXPECT_EQ(n, 5u);  // four in the role paragraph, one in the section heading
}

}  // namespace
}  // namespace lumvex::ops
