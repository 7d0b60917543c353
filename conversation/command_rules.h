#pragma once

// The command rules: how the human's words are read for a direct command (stop, roll over, turn
// around), for "play dead", and for the repairs of a reply's plan; and the three command texts (target
// aliases, the no-target words of L and M, and one fixed phrase).

#include <optional>
#include <string>
#include <string_view>

#include "conversation/reply_records.h"
#include "text/js_rule.h"

namespace pimlet {

namespace command_rules {

inline constexpr int rule_count = 21;
inline constexpr int entry_count = 34;

inline constexpr int target_aliases = 21;   // "alias:target|alias:target|..."
inline constexpr int no_target_words = 22;  // "word|word|..."
inline constexpr int fixed_phrase = 23;

// Entries 0..20 are rule patterns, 21..33 texts.
std::u16string text(int entry);
bool caseless(int rule);
// Compiled once on first use (16-bit, no Unicode mode).
js_text::Match find(int rule, std::u16string_view view, std::size_t start);
bool matches(int rule, std::u16string_view view);

}  // namespace command_rules

// Trimmed, A to Z lower-cased, white space collapsed and the noise rules applied. Throws
// std::length_error "Action input limit exceeded" past 65,536 units.
std::u16string normalize_command_text(std::u16string_view words);

// C, T or A (no target) from the human's words, or nothing.
std::optional<ReplyAction> command_from_words(std::u16string_view words);

// The answer to "play dead": Y when the companion trusts enough and is neither afraid nor irritated,
// else N; nothing for other words.
std::optional<ReplyAction> answer_play_dead(std::u16string_view words, double trust, double fear, double irritation);

}  // namespace pimlet
