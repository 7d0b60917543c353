#pragma once

// The text rules every office order passes before it is read: address words and politeness go,
// urgency is noted, repeats fold, and short forms become whole movement orders; also the parser of
// "wait until the patrol passes, then ..." orders.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game::office {

// Without anchors; embedded by the hide rules.
extern const std::u16string_view office_hide_phrase;

// Named rules, compiled once on first use. The case-sensitive ones are only applied to lower-cased text.
const js_text::Rule& office_address_prefix();
const js_text::Rule& office_urgency_suffix();
const js_text::Rule& office_hide_tail();
const js_text::Rule& office_hide_clause();
const js_text::Rule& office_wait_address_prefix();
const js_text::Rule& office_wait_request_prefix();
const js_text::Rule& office_conditional_wait();
const js_text::Rule& office_spoken_number();
const js_text::Rule& office_spoken_letter();

using WordMap = std::map<std::u16string, std::u16string, std::less<>>;
const WordMap& number_words();
const WordMap& letter_words();

struct NormalisedInstruction {
  std::u16string text;
  bool urgent = false;
};

NormalisedInstruction normalise_instruction(std::u16string_view clause);

struct ConditionalWait {
  std::u16string subject;
  std::u16string event;
  std::optional<std::u16string> then;
};

std::optional<ConditionalWait> parse_conditional_wait(std::u16string_view text);

// Every U+2019 as an apostrophe.
std::u16string straighten_apostrophes(std::u16string_view text);

// Every match replaced by the map's value for its group 1. Throws std::out_of_range for a group text the
// map lacks, which the rules given to it cannot produce.
std::u16string replace_by_word_map(std::u16string_view text, const js_text::Rule& rule, const WordMap& map);

// The first match replaced by the text, in place; nothing changes without a match.
void replace_first_in_place(std::u16string& text, const js_text::Rule& rule, std::u16string_view replacement);

}  // namespace pimlet::game::office
