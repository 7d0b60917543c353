#pragma once

// Cleaning of model reply text: the twenty reply rules and two reply texts on UTF-16 text (the jar reply
// parser, the memory store's observation text and the game reply parser use them), and the functions
// over the numbered native rules on UTF-8 text that the brain uses to clean the history it keeps and to
// tell whether a finished reply has anything to deliver.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/js_rule.h"

namespace pimlet {

namespace reply_rules {

inline constexpr int rule_count = 20;
inline constexpr int entry_count = 22;

// Entries 0..19 are rule patterns, 20 the action-word table ("<letter> <word>[|<word>]" per line) and 21
// the plan-error message.
std::u16string text(int entry);
bool caseless(int rule);

// The twenty rules, compiled once on first use (16-bit, no Unicode mode).
const std::vector<js_text::Rule>& compile();

js_text::Match find(int rule, std::u16string_view view, std::size_t start);
// Every match removed; an empty match throws std::logic_error "Empty stream replacement".
std::u16string strip_all(int rule, std::u16string_view view);

// Leading noise, speaker labels and a header line skipped; while streaming (final false) a first line
// without its line break is left for later.
std::u16string_view trim_head(std::u16string_view view, bool final);
// True while the text could still turn into something trim_head removes.
bool head_pending(std::u16string_view view);
// Asterisk spans: an emphasised word keeps its text, a stage direction goes, and so does an unclosed
// span unless it holds several words of speech.
std::u16string strip_spans(std::u16string_view view);

}  // namespace reply_rules

// "bull**" and its kin become the word itself, in the writer's case; while streaming (finished false) a
// starred word at the very end is held back from its first star on.
std::u16string restore_starred_profanity(std::u16string_view text, bool finished);

// Leaked training phrases and the interruption mark removed; while streaming, a tail that may still grow
// into one of them is held back.
std::u16string strip_leaked_phrases(std::u16string_view text, bool finished);
// The same; `human_turn` tells whether the model went on to write the human's turn, which was cut off.
std::u16string strip_leaked_phrases(std::u16string_view text, bool finished, bool& human_turn);
// Whether the text ends in a word that a following blank could join to, or end, a leaked phrase.
bool leaked_phrase_open(std::u16string_view text);

// Native rules 0, then 1, then 0 again removed.
std::string strip_native_rules_0_1(std::string_view text);

struct NativeRuleFlags {
  bool rule_flag = false;   // native rule 14 matches the text after strip_native_rules_0_1
  bool end_signal = false;  // native rule 15 or 16 matches that text, or native rule 2 the raw text
};
NativeRuleFlags native_rule_flags(std::string_view text);

// The reply before the model started writing the human's turn (native rule 2), or all of it.
std::string cut_at_native_rule2(std::string_view text);

// The text the brain keeps in its history: speech cleaned of leaked phrases and native rules 3 and 4, the
// action section from native rule 5 on kept as it is.
std::string clean_reply_for_history(std::string_view text);

// True when the reply has neither speech nor an action to deliver.
bool reply_is_blank(std::string_view text);

// The chat's name for the blank test.
inline bool clean_chat_reply(std::string_view text) { return reply_is_blank(text); }

}  // namespace pimlet
