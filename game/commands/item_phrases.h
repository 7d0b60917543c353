#pragma once

// Item phrases of the player: the arguments of a give or drop request, talk of what the companion
// carries, the item named in "give me the apple you re holding", the item of an inventory question, a
// claim that the companion carries something, "go over to the berries and eat them", and a ban on eating.

#include <array>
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

struct InventoryClaim {
  // Articles and "with you" tails removed, trimmed, never empty.
  std::u16string item;
  bool speaks_of_carrying = false;
  bool insists = false;
};

const js_text::Rule& give_me_count_rule();
const js_text::Rule& companion_holding_rule();
const js_text::Rule& companion_pack_rule();
const std::array<const js_text::Rule*, 4>& carried_item_rules();
const js_text::Rule& generic_item_name_rule();
const js_text::Rule& item_word_rule();
const js_text::Rule& fun_phrase_rule();
const js_text::Rule& inventory_question_rule();
const js_text::Rule& item_question_rule();
const js_text::Rule& with_you_tail_rule();
const js_text::Rule& leading_article_rule();
const js_text::Rule& request_opener_rule();
const js_text::Rule& carry_idiom_rule();
const js_text::Rule& generic_items_rule();
const js_text::Rule& weapons_rule();
const js_text::Rule& question_opener_rule();
const js_text::Rule& doubt_rule();
const js_text::Rule& you_carry_rule();
const js_text::Rule& on_you_tail_rule();
const js_text::Rule& leading_article_space_rule();
const js_text::Rule& non_item_opener_rule();
const js_text::Rule& then_command_rule();
const js_text::Rule& carry_verb_rule();
const js_text::Rule& pack_word_rule();
const js_text::Rule& insisting_opener_rule();
const js_text::Rule& check_pack_rule();
const js_text::Rule& go_to_and_eat_rule();
const js_text::Rule& negated_eating_rule();
const js_text::Rule& not_supposed_to_eat_rule();
std::vector<const js_text::Rule*> item_phrase_rules();

// {"targetName", then "itemCount" for two or more, or "allItems": true for a plural name without a count}.
Json item_count_arguments(std::u16string_view utterance, std::u16string_view phrase, std::u16string_view name);
bool mentions_companion_inventory(std::u16string_view text);
std::optional<std::u16string> carried_item_name(std::u16string_view text);
bool mentions_item_word(std::u16string_view text);
// "item" for a question about everything, the item asked about, or empty for no inventory question.
std::u16string inventory_question_item(std::u16string_view text);
std::optional<InventoryClaim> parse_inventory_claim(std::u16string_view text);
std::optional<std::u16string> go_to_and_eat_target(std::u16string_view text);
bool is_negated_eating(std::u16string_view text);

}  // namespace pimlet::game
