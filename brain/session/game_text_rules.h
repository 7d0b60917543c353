#pragma once

// The brain's side of the game reply format: action lines "ACT:<code>:<target>[:<JSON object>]", then a
// "SAY:" line with the speech. 25 numbered game text rules (8-bit PCRE2 in UTF mode, interpreter only)
// and the repairs, rewrites and checks built on them. Text is UTF-8; offsets are bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pimlet::llama {

inline constexpr int game_rule_count = 25;

// The whole match and groups 1 to 3. A group that took no part, and every pair of a failed match, is
// (0, 0), so it reads as an empty text at offset 0.
struct GameRuleMatch {
  bool matched = false;
  std::array<std::pair<std::uint64_t, std::uint64_t>, 4> groups{};
};

// The stored pattern of rule 0..24 and whether it is caseless.
std::string_view game_rule_pattern(int number);
bool game_rule_caseless(int number);

// First match of rule `number` at or after `start`. Throws std::out_of_range for a number above 24,
// std::runtime_error "Game rule compilation failed" when the set cannot be built (the next call tries
// again) and "Game rule match failed" for any PCRE2 error.
GameRuleMatch find_game_rule(int number, std::string_view subject, std::size_t start);

// The pieces between the matches of rule 19 (an empty piece before a match is kept; the rest after the
// last match only when not empty).
std::vector<std::string_view> split_action_lines(std::string_view text);

// Actions glued with ';' on one line become one line each (a ';' inside a JSON string or braces stays).
std::string split_action_list(std::string_view text);

// Appends the replacement of one match of rule 2..10 to out.
void game_rule_replacement(int number, std::string_view subject, const GameRuleMatch& match, std::string& out);

// The fixed repairs of rules 2..10 and 21..24 (after split_action_list when the text holds a ';').
std::string apply_game_rules(std::string_view text);

// "ACT_N_player" and "ACT : N : player" become "ACT:N:player" where "ACT" starts a word.
std::string normalize_act_prefixes(std::string_view text);

// Mode 0 returns the text unchanged; 1 normalises and repairs; 2 (the office game) also moves action
// lines written after the speech in front of it.
std::string rewrite_game_reply(std::string_view text, int mode);

// True when the reply is not acceptable as a game reply.
bool game_reply_rejected(std::string_view text);

// Puts the speech of a reply that begins with an action line on its own "SAY:" line and drops trailing
// "ACT:N:" lines after the speech.
std::string repair_say_line(std::string_view text);

// One complete JSON object, with JavaScript number forms (NaN, Infinity, hexadecimal, leading zeros)
// accepted as numbers.
bool is_json_object_text(std::string_view text);

}  // namespace pimlet::llama
