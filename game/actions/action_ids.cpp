/*
 * Holds the pairs of semantic step names and game action ids, fixed at compile time, and looks
 * them up in both directions by scanning the pairs in order and returning the first exact match.
 */
#include "game/actions/action_ids.h"

namespace pimlet::game {

// constinit fixes the table at compile time, so code that runs during static initialization can
// read it. The "none" pair has an empty id; because semantic_name rejects empty ids, lookup by id
// can never return "none".
constinit const ActionIdTable action_id_table{{{
    {u"none", ""},
    {u"wait_clear", "dog_wait_for_clear"},
    {u"stop", "dog_stop"},
    {u"follow", "dog_follow"},
    {u"stay", "dog_wait"},
    {u"sit", "dog_sit"},
    {u"come", "dog_come_here"},
    {u"go", "dog_go_to"},
    {u"fetch", "dog_fetch"},
    {u"pick_up", "dog_pick_up"},
    {u"give", "dog_give_item"},
    {u"drop", "dog_drop_object"},
    {u"loot", "dog_loot"},
    {u"eat", "dog_eat"},
    {u"use", "dog_use"},
    {u"sniff", "dog_sniff"},
    {u"investigate", "dog_investigate"},
    {u"observe", "dog_observe"},
    {u"point", "dog_point"},
    {u"mark", "dog_mark_target"},
    {u"lead", "dog_lead_player"},
    {u"attack", "dog_attack"},
    {u"chase", "dog_chase"},
    {u"guard", "dog_guard"},
    {u"cover", "dog_cover_player"},
    {u"warn", "dog_warn_enemy"},
    {u"sneak", "dog_sneak"},
    {u"unsneak", "dog_stop_sneak"},
    {u"bark", "dog_bark"},
    {u"emote", "dog_emote"},
    {u"comment", "dog_comment_on_location"},
    {u"teleport", "dog_teleport_to_player"},
    {u"spawn", "dog_spawn"},
    {u"despawn", "dog_despawn"},
    {u"praise", "dog_praise"},
    {u"scold", "dog_scold"},
    {u"animation", "dog_play_animation"},
    {u"sit_wait", "dog_sit_wait"},
}}};

// The comparison is exact and case-sensitive, so u"stay" gives "dog_wait" but u"Stay" gives
// nullopt.
std::optional<std::string_view> ActionIdTable::game_action_id(std::u16string_view name) const {
  for (const ActionIdPair& pair : pairs_) {
    if (pair.name == name) return pair.id;
  }
  return std::nullopt;
}

std::optional<std::u16string_view> ActionIdTable::semantic_name(std::string_view id) const {
  // This check must stay ahead of the loop because the "none" pair's id is empty; without it an
  // empty id would resolve to u"none".
  if (id.empty()) return std::nullopt;
  for (const ActionIdPair& pair : pairs_) {
    if (pair.id == id) return pair.name;
  }
  return std::nullopt;
}

}  // namespace pimlet::game
