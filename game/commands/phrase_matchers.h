#pragma once

// The fixed phrasings of the companion's everyday orders: follow me, guard, wait and stop, a plea for
// help, questions about the player's smell, read-aloud requests, use orders ("drink this") and requests
// that open with an item verb ("could you drop the bone"). Each takes the normalised words (lower case,
// single blanks) and answers one question; the classifier decides what the answer means.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

struct DirectUseRequest {
  std::u16string verb;
  // The request without its opener and courtesy tail.
  std::u16string text;
  // Absent when nothing but blanks follows the verb.
  std::optional<std::u16string> object;
};

const js_text::Rule& follow_rule();
const js_text::Rule& following_me_question_rule();
const js_text::Rule& coming_along_rule();
const js_text::Rule& lets_go_rule();
const js_text::Rule& come_with_me_rule();
const js_text::Rule& stay_close_rule();
const js_text::Rule& can_you_guard_rule();
const js_text::Rule& get_me_out_rule();
const js_text::Rule& help_me_rule();
const js_text::Rule& save_me_rule();
const js_text::Rule& i_m_hurt_rule();
const js_text::Rule& wait_alone_rule();
const js_text::Rule& wait_place_rule();
const js_text::Rule& wait_until_rule();
const js_text::Rule& dont_stop_rule();
const js_text::Rule& stop_alone_rule();
const js_text::Rule& stop_doing_rule();
const js_text::Rule& can_i_smell_rule();
const js_text::Rule& how_do_i_smell_rule();
const js_text::Rule& what_do_i_smell_like_rule();
const js_text::Rule& i_read_rule();
const js_text::Rule& what_does_it_say_rule();
const js_text::Rule& use_request_opener_rule();
const js_text::Rule& use_sequencing_rule();
const js_text::Rule& direct_use_rule();
const js_text::Rule& leading_conjunction_rule();
const js_text::Rule& item_request_opener_rule();
const js_text::Rule& carrying_question_rule();
const js_text::Rule& narrative_marker_rule();
std::vector<const js_text::Rule*> phrase_matcher_rules();

bool is_follow_request(std::u16string_view text);
bool is_guard_request(std::u16string_view text);
bool is_wait_or_stop(std::u16string_view text, const std::vector<std::u16string_view>& words);
bool is_help_plea(std::u16string_view text);
bool is_smell_self_question(std::u16string_view text);
bool is_read_request(std::u16string_view text, const std::vector<std::u16string_view>& words);
std::optional<DirectUseRequest> match_direct_use(std::u16string_view text);
// The text, past the call word, a leading "and please" and a request opener, is a phrase or begins with a
// phrase and a blank.
bool request_starts_with_phrase(std::u16string_view text, const std::vector<std::u16string_view>& phrases);
// "can you <verb>" about what the companion carries, not inside a story ("she asked can you drop it").
// The verbs are pattern text: callers pass fixed words, never the player's.
bool is_can_you_request(std::u16string_view text, const std::vector<std::u16string_view>& verbs);
std::u16string strip_please_words(const std::vector<std::u16string_view>& words);

}  // namespace pimlet::game
