#pragma once

// Records that travel with the jar reply events: actions, wants, plans and the speech chunk limits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pimlet {

// One action: normally a single action letter, with an optional target.
struct ReplyAction {
  std::u16string code;
  std::optional<std::u16string> target;

  bool operator==(const ReplyAction&) const = default;
};

// Something the companion would like to do later (the reply's WANT line).
struct ReplyWant {
  std::u16string code;
  std::u16string target;
  std::u16string trigger;

  bool operator==(const ReplyWant&) const = default;
};

// The actions of a finished reply.
struct ReplyPlan {
  ReplyAction first;
  std::optional<std::vector<ReplyAction>> rest;  // all actions, only when there are two or more
  std::optional<std::u16string> lines;           // the action section's text
  std::uint64_t offset = 0;                      // where the action section starts in the body
  std::uint8_t from_lines = 0;

  bool operator==(const ReplyPlan&) const = default;
};

// Limits of the speech chunks; every caller passes 170, 9 and 4.
struct SpeechChunkLimits {
  std::uint64_t max_units = 170;   // window in UTF-16 units inside which a break is looked for
  std::uint64_t early_words = 9;   // words before an early first break
  std::uint64_t clause_words = 4;  // fewest words before a clause break
};

}  // namespace pimlet
