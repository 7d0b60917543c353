#pragma once

// What the player says that is not an order: questions about the companion's wellbeing, its name and
// what it has brought, bare acknowledgements, emotional bids (grief, guilt, fear, thanks, warmth,
// farewell...) and object phrases of "give me ..." that name no item ("a hug", "your honest opinion").

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/js_rule.h"

namespace pimlet::game {

struct EmotionalBid {
  bool matched = true;
  std::u16string topic;
  std::u16string type;
  // The utterance also carries an order ("thanks for that. drop it").
  bool explicitCommand = false;
};

struct EmotionalBidRow {
  const js_text::Rule* rule;
  std::u16string_view topic;
  std::u16string_view type;
};

const js_text::Rule& wellbeing_question_rule();
const js_text::Rule& identity_question_rule();
const js_text::Rule& what_did_you_bring_rule();
const js_text::Rule& what_have_you_brought_rule();
const js_text::Rule& backchannel_rule();
const js_text::Rule& if_you_say_so_rule();
// 24 rows, tried in order; the first that matches decides.
std::span<const EmotionalBidRow> emotional_bid_table();
// Void a gratitude, warmth or farewell row ("i will never thank you", "no thanks").
const std::vector<js_text::Rule>& bid_negation_rules();
const js_text::Rule& object_blank_run_rule();
const js_text::Rule& trailing_call_word_rule();
const js_text::Rule& abstract_object_rule();
const js_text::Rule& opinion_object_rule();
const js_text::Rule& knowledge_object_rule();
std::vector<const js_text::Rule*> conversation_matcher_rules();

// These take the normalised words.
bool is_wellbeing_question(std::u16string_view text);
bool is_identity_question(std::u16string_view text);
bool is_delivery_question(std::u16string_view text);
bool is_backchannel(std::u16string_view text);
// Takes the utterance as spoken and normalises it itself.
std::optional<EmotionalBid> match_emotional_bid(std::u16string_view spoken);
// Takes the object text cut out of "give me ...".
bool is_abstract_object_phrase(std::u16string_view object);

}  // namespace pimlet::game
