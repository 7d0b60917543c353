#include "game/actions/action_catalog.h"

namespace pimlet::game::actions {

// Why each entry looks as it does:
//
// | entry                        | target      | why                                                                  |
// |------------------------------|-------------|----------------------------------------------------------------------|
// | dog_follow, dog_wait,        | none        | the eight alias actions: no parameters, or their aliases are dropped |
// | dog_come_here, dog_sit_wait, |             |                                                                      |
// | dog_teleport_to_player,      |             |                                                                      |
// | dog_spawn, dog_despawn,      |             |                                                                      |
// | dog_sneak                    |             | semantic "mode_change", mode "sneak": what a stealth request asks for|
// | dog_stop, dog_sit,           | none        | stance changes; a target on them is refused by the binder            |
// | dog_stop_sneak, dog_praise,  |             |                                                                      |
// | dog_scold, dog_comment_...   |             |                                                                      |
// | dog_go_to                    | required    | "run" comes from the binder's own addition; distance limits keep the |
// |                              |             | companion from being sent off alone (an arrow's landing may be far)  |
// | dog_fetch, dog_pick_up       | required    | item actions; reachable targets only; "item" engagements fetch       |
// | dog_eat                      | required    | only what is in front of the companion                               |
// | dog_loot                     | required    | a container or corpse; loot mode, types and disposition are checked  |
// | dog_give_item, dog_drop_...  | optional    | the carried item, named or by type; needs something carried          |
// | dog_use                      | optional    | a lever or a potion; a named target must resolve                     |
// | dog_sniff, dog_investigate,  | optional /  | look-around actions; a named target must resolve; the arrow limit    |
// | dog_observe, dog_point,      | required    | lets the companion check where the player's arrow struck             |
// | dog_mark_target              |             |                                                                      |
// | dog_lead_player, dog_guard   | optional    | lead to an exit or guard a spot or the player                        |
// | dog_attack                   | required    | "hostile" engagements; must exist and be attackable; never at a tame |
// |                              |             | or innocent creature (temperament refusal)                           |
// | dog_chase                    | required    | "animal" engagements                                                 |
// | dog_cover_player             | required    | semantic "protect": the threat the companion stands against          |
// | dog_warn_enemy, dog_bark     | req. / opt. | growl at an enemy; bark at anything or nothing                       |
// | dog_emote, dog_play_anim...  | none        | body language with its own arguments                                 |
// | dog_wait_for_clear           | none        | the office game's wait; the binder adds its target and robot         |
// | dog_observe                  | (added)     | the binder adds its optional target                                  |
std::string_view shipped_action_catalog_text() {
  return R"json({
 "version": 1,
 "actions": [
  {"id": "dog_follow", "semantic": "follow", "parameters": [],
   "aliases": ["follow", "follow me", "come with me", "come along", "heel", "stay close", "stick with me"]},
  {"id": "dog_wait", "semantic": "wait", "parameters": [],
   "aliases": ["wait", "stay", "hold on", "wait there", "stay there", "hold it"]},
  {"id": "dog_come_here", "semantic": "come_here", "parameters": [],
   "aliases": ["come", "come here", "to me", "over here", "here boy"]},
  {"id": "dog_teleport_to_player", "semantic": "teleport_to_player", "parameters": [],
   "aliases": ["catch up", "teleport to me", "warp to me"]},
  {"id": "dog_spawn", "semantic": "spawn_companion", "parameters": [],
   "aliases": ["come out", "appear", "show yourself"]},
  {"id": "dog_despawn", "semantic": "despawn_companion", "parameters": [],
   "aliases": ["go home", "disappear", "vanish"]},
  {"id": "dog_sneak", "semantic": "mode_change", "mode": "sneak", "parameters": [],
   "aliases": ["sneak", "be sneaky", "crouch", "stealth mode", "keep low"]},
  {"id": "dog_sit_wait", "semantic": "sit_wait", "parameters": [],
   "aliases": ["sit and wait", "sit and stay", "sit and wait here"]},
  {"id": "dog_stop", "semantic": "stop", "parameters": []},
  {"id": "dog_sit", "semantic": "sit", "parameters": []},
  {"id": "dog_stop_sneak", "semantic": "unsneak", "parameters": []},
  {"id": "dog_praise", "semantic": "praise", "parameters": []},
  {"id": "dog_scold", "semantic": "scold", "parameters": []},
  {"id": "dog_comment_on_location", "semantic": "comment", "parameters": []},
  {"id": "dog_go_to", "semantic": "go_to",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "preconditions": ["target_exists"],
   "maxCommandDistanceUnits": 4200, "maxArrowImpactCommandDistanceUnits": 5600},
  {"id": "dog_fetch", "semantic": "fetch",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "engagementMatches": ["item"],
   "preconditions": ["target_exists", "target_reachable"],
   "maxCommandDistanceUnits": 4200},
  {"id": "dog_pick_up", "semantic": "pick_up",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "preconditions": ["target_exists", "target_reachable"],
   "maxCommandDistanceUnits": 4200},
  {"id": "dog_eat", "semantic": "eat",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "preconditions": ["target_exists", "target_reachable"],
   "maxCommandDistanceUnits": 2800},
  {"id": "dog_loot", "semantic": "loot",
   "parameters": [{"name": "targetId", "type": "entity", "required": true},
                  {"name": "lootMode", "type": "string", "enum": ["all", "types"]},
                  {"name": "lootTypes", "type": "string"},
                  {"name": "lootDisposition", "type": "string", "enum": ["carry"]}],
   "preconditions": ["target_exists", "target_reachable"],
   "maxCommandDistanceUnits": 4200},
  {"id": "dog_give_item", "semantic": "give_item",
   "parameters": [{"name": "targetId", "type": "entity", "required": false},
                  {"name": "targetName", "type": "string"},
                  {"name": "itemTypes", "type": "string"},
                  {"name": "allMatches", "type": "boolean"},
                  {"name": "allItems", "type": "boolean"},
                  {"name": "itemCount", "type": "integer"}],
   "preconditions": ["carrying_item"]},
  {"id": "dog_drop_object", "semantic": "drop_object",
   "parameters": [{"name": "targetId", "type": "entity", "required": false},
                  {"name": "targetName", "type": "string"},
                  {"name": "itemTypes", "type": "string"},
                  {"name": "allMatches", "type": "boolean"},
                  {"name": "allItems", "type": "boolean"},
                  {"name": "itemCount", "type": "integer"}],
   "preconditions": ["carrying_item"]},
  {"id": "dog_use", "semantic": "use",
   "parameters": [{"name": "targetId", "type": "entity", "required": false}],
   "namedTargetMustResolve": true, "maxCommandDistanceUnits": 4200},
  {"id": "dog_sniff", "semantic": "sniff",
   "parameters": [{"name": "targetId", "type": "entity", "required": false}],
   "namedTargetMustResolve": true,
   "maxCommandDistanceUnits": 4200, "maxArrowImpactCommandDistanceUnits": 5600},
  {"id": "dog_investigate", "semantic": "inspect",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "preconditions": ["target_exists"],
   "maxCommandDistanceUnits": 4200, "maxArrowImpactCommandDistanceUnits": 5600},
  {"id": "dog_observe", "semantic": "observe", "namedTargetMustResolve": true},
  {"id": "dog_point", "semantic": "point",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "preconditions": ["target_exists"]},
  {"id": "dog_mark_target", "semantic": "mark_target",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "preconditions": ["target_exists"]},
  {"id": "dog_lead_player", "semantic": "lead",
   "parameters": [{"name": "targetId", "type": "entity", "required": false}],
   "namedTargetMustResolve": true},
  {"id": "dog_guard", "semantic": "guard",
   "parameters": [{"name": "targetId", "type": "entity", "required": false}],
   "namedTargetMustResolve": true},
  {"id": "dog_attack", "semantic": "attack",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "engagementMatches": ["hostile"],
   "preconditions": ["target_exists", "target_attackable"],
   "refusalPolicy": {"kind": "temperament", "reason": "Pimlet will not bite a friend",
     "rules": [{"targetTagsAny": ["innocent", "pet", "child"], "emotion": "affection", "threshold": 0,
                "reason": "Pimlet will not hurt a harmless creature", "risk": "harm_innocent"}]}},
  {"id": "dog_chase", "semantic": "chase",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "engagementMatches": ["animal"],
   "preconditions": ["target_exists"],
   "maxCommandDistanceUnits": 4200},
  {"id": "dog_cover_player", "semantic": "protect",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "preconditions": ["target_exists"]},
  {"id": "dog_warn_enemy", "semantic": "warn",
   "parameters": [{"name": "targetId", "type": "entity", "required": true}],
   "preconditions": ["target_exists"]},
  {"id": "dog_bark", "semantic": "bark",
   "parameters": [{"name": "targetId", "type": "entity", "required": false}]},
  {"id": "dog_emote", "semantic": "body_emote",
   "parameters": [{"name": "emote", "type": "string", "required": true},
                  {"name": "durationMs", "type": "integer"},
                  {"name": "lookAtPlayer", "type": "boolean"}]},
  {"id": "dog_play_animation", "semantic": "play_animation",
   "parameters": [{"name": "animation", "type": "string", "required": true}]},
  {"id": "dog_wait_for_clear", "semantic": "wait_for_clear", "parameters": []}
 ]
})json";
}

}  // namespace pimlet::game::actions
