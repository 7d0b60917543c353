#pragma once

// Target hints: how the planner should find what a command is about (the item in the player's hand, what
// the player points or looks at, the entity last talked about, a named entity nearby), the ladder that
// chooses between them, and the target of "take down the wolf" and "take it out".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

using Json = nlohmann::ordered_json;

struct TakeDownTarget {
  // it, that, this, them, him or her.
  std::optional<std::u16string> reference;
  std::optional<std::u16string> name;
};

const std::u16string& held_object_words();
const std::u16string& pointed_object_words();

const js_text::Rule& held_item_rule();
const js_text::Rule& hand_side_rule();
const js_text::Rule& pointing_rule();
const js_text::Rule& looking_rule();
const js_text::Rule& report_request_rule();
const js_text::Rule& clause_pronoun_rule();
const js_text::Rule& clause_conjunction_rule();
const js_text::Rule& trailing_conjunction_rule();
const js_text::Rule& leading_greeting_rule();
const js_text::Rule& leading_address_rule();
const js_text::Rule& leading_request_rule();
const js_text::Rule& trailing_courtesy_rule();
const js_text::Rule& take_down_rule();
const js_text::Rule& take_out_rule();
std::vector<const js_text::Rule*> referent_rules();

// {"text" (null when absent), "kind", "strategy"}.
Json make_target_hint(std::optional<std::u16string> text, std::u16string_view kind, std::u16string_view strategy);
std::optional<Json> held_item_referent(std::u16string_view utterance);
// The held item, else what is pointed at, else what is looked at.
std::optional<Json> deictic_referent(std::u16string_view utterance);
// The first that applies: a deictic phrase in the text, the pronoun, the name (with the caller's kind and
// strategy), the ready hint, else whatever the player looks at or faces.
Json referent_hint(std::u16string_view deictic_text, std::optional<std::u16string> name,
                   std::optional<std::u16string> pronoun, std::optional<Json> ready, std::u16string_view kind,
                   std::u16string_view strategy);

// The first of it, them, him, her, em, as written.
std::optional<std::u16string> first_object_pronoun(std::u16string_view text);
std::optional<std::u16string> pronoun_after_markers(std::u16string_view utterance,
                                                    const std::vector<std::u16string_view>& markers);
// "go over to the tree and then tell me what you see": the tree.
std::optional<Json> report_request_target(std::u16string_view utterance,
                                          const std::vector<std::u16string_view>& markers);
// "bite the wolf because it is hurting me": the wolf.
std::optional<Json> clause_target_hint(std::u16string_view utterance, const std::vector<std::u16string_view>& markers);
// A deictic phrase, else the pronoun, else the name as a nearby entity.
Json deictic_or_nearby_hint(std::u16string_view utterance, std::optional<std::u16string> name,
                            std::optional<std::u16string> pronoun);
std::optional<TakeDownTarget> take_down_target(std::u16string_view utterance);

}  // namespace pimlet::game
