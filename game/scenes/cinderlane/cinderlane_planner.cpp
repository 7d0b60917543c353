/*
 * Plans a companion action for one utterance without the model. plan runs the web game's scene
 * rules first and then main_road. main_road needs the fast classifier's command kind and either a
 * bare attack or fetch, or a plain command. It then builds a world view, fills in targets, notes
 * recent facts and asks the semantic planner for a decision. Each decided step is turned into a
 * semantic name, a snapshot key and its declared arguments. A step that cannot be mapped turns the
 * whole plan into a reply, and an empty decision gives a single none step with a line saying why.
 */
#include "game/scenes/cinderlane/cinderlane_planner.h"

#include <string>
#include <utility>
#include <vector>

#include "game/actions/action_catalog.h"
#include "game/actions/action_ids.h"
#include "game/actions/cinderlane_entities.h"
#include "game/actions/command_text.h"
#include "game/actions/json_reads.h"
#include "game/actions/semantic_planner.h"
#include "game/commands/fast_intent_classifier.h"
#include "game/commands/plain_command.h"
#include "game/scenes/cinderlane/farmhouse_items_plates_gaps_rules.h"
#include "game/scenes/cinderlane/inspection_recall_rabbit_rules.h"
#include "game/world/world_view.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::cinderlane {

namespace {

using Json = nlohmann::ordered_json;
using js_text::Rule;
using js_text::member;

const Rule pointing_at_suffix_rule = Rule::from_js(u"\\s+(?:that )?i(?: am|'m) pointing at[.!?]*$", true);
// Matches an utterance that is only "attack" or "fetch", optionally after "pimlet" and "please".
// Such a bare command skips the plain-command gate.
const Rule bare_attack_fetch_rule = Rule::from_js(u"^(?:pimlet[, ]+)?(?:please )?(?:attack|fetch)[.!?]*$", true);
// Matches trailing pointing phrases, which are cut from the target hint before it is matched
// against the looked-at rabbit.
const Rule pointing_tail_rule = Rule::from_js(u"\\s+(?:over there|right there|i (?:am|m) pointing(?: at)?)$", true);
// Role words so generic that any chosen target satisfies them, so the named-actor check below is
// skipped for them.
const Rule generic_hostile_word_rule =
    Rule::from_js(u"^(?:enemy|enemies|hostile|hostiles|threat|attacker)$", true);

// The shared clarifying line for each case where no single target can be picked.
constexpr std::u16string_view which_one = u"Which one? Point to it or tell me its name.";
// A fact the player made longer ago than this no longer says what "it" is.
constexpr double fact_window_ms = 15000;

// True only for a present JSON string equal to text; a null or non-string value gives false.
bool is_string(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A null on either side counts as unequal, so a missing id never matches another missing id.
bool equal_values(const Json* a, const Json* b) { return a != nullptr && b != nullptr && *a == *b; }

// An actor counts as dead when is_false accepts its isAlive, or when health is the number 0. A
// missing or non-numeric health keeps it alive.
bool is_dead(const Json& actor) {
  const Json* health = member(&actor, "health");
  return js_text::is_false(member(&actor, "isAlive")) ||
         (health != nullptr && health->is_number() && health->get<double>() == 0);
}

// Living hostile actors of the view's normalised world, never the companion itself.
std::vector<const Json*> live_hostiles(const WorldView& view, const Json& world) {
  // The actor list is read from the view's world, while the companion id is read from the raw
  // world passed in.
  const Json* companion_id = member(member(&world, "companion"), "id");
  std::vector<const Json*> hostiles;
  for (const Json& actor : js_text::as_array(member(member(&view.world, "actors"), "nearby"))) {
    if (is_dead(actor) || !js_text::truthy(member(&actor, "isHostile"))) continue;
    const Json* id = member(&actor, "id");
    // Only a string id equal to the companion's is skipped; an actor without an id still counts as
    // a hostile.
    if (id != nullptr && id->is_string() && companion_id != nullptr && *id == *companion_id) continue;
    hostiles.push_back(&actor);
  }
  return hostiles;
}

// Picks the target of a bare "attack". A looked-at live rabbit wins first, then the hostile whose
// id equals the look target, then the player's combat target, then the sole live hostile. Example:
// with hostiles A and B, look target B and combat target A, the result is B. With two hostiles and
// no id match, the result is null.
const Json* bare_attack_target(const WorldView& view, const Json& world, const Json* look_id,
                               std::u16string_view look_text) {
  if (const Json* looked = view.find(look_text); is_live_rabbit(looked)) return looked;
  const std::vector<const Json*> hostiles = live_hostiles(view, world);
  const Json* combat_id = member(member(&world, "player"), "combatTargetEntityId");
  for (const Json* wanted : {look_id, combat_id}) {
    for (const Json* hostile : hostiles) {
      if (equal_values(member(hostile, "id"), wanted)) return hostile;
    }
  }
  return hostiles.size() == 1 ? hostiles.front() : nullptr;
}

// Returns the entity's id as stored, or JSON null when the entity or its id is missing, so
// targetId is always set.
Json id_or_null(const Json* entity) {
  const Json* id = member(entity, "id");
  return id != nullptr ? *id : Json();
}

// Maps a world entity id to the snapshot's own entry key, which is the form steps carry. It gives
// nullopt when no entry has that id, and main_road turns that into a reply.
std::optional<std::u16string> snapshot_key_of(const Snapshot& snapshot, std::string_view entity_id) {
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (is_string(member(&entry.entity, "id"), entity_id)) return js_text::to_utf16(entry.id);
  }
  return std::nullopt;
}

std::optional<CinderlanePlan> main_road(std::u16string_view utterance, const Snapshot& snapshot,
                                        const ActionCatalog& catalog) {
  const Json& world = *snapshot.world;
  // The look id may be of any JSON type; it is compared with actor ids by value.
  const Json* look_id = member(member(member(&world, "focus"), "lookTarget"), "id");
  const Json* looked_actor = nullptr;
  if (look_id != nullptr) {
    for (const Json& actor : js_text::as_array(member(member(&world, "actors"), "nearby"))) {
      if (equal_values(member(&actor, "id"), look_id)) {
        looked_actor = &actor;
        break;
      }
    }
  }
  // Example: looking at a live rabbit, "attack the rabbit i'm pointing at" becomes "attack the
  // rabbit" before classification.
  const std::u16string said = is_live_rabbit(looked_actor)
                                  ? js_text::replace_first(utterance, pointing_at_suffix_rule, u"")
                                  : std::u16string(utterance);

  FastIntent intent = classify_fast_intent(said);
  if (!is_string(member(&intent, "kind"), "command")) return std::nullopt;
  // The bare check reads the original trimmed utterance, not said. A bare utterance bypasses
  // is_plain_command.
  const bool bare = bare_attack_fetch_rule.test(js_text::trim(utterance));
  if (!bare && !is_plain_command(said, intent, world)) return std::nullopt;

  WorldView view = build_world_view(world, snapshot.at);
  const std::u16string look_text = js_text::string_or(look_id, u"");

  // A bare attack names no target, so one is filled in here. The hint records the target's name
  // when it has one, with the targetEntityId strategy.
  if (bare && is_string(member(&intent, "intent"), "attack")) {
    const Json* target = bare_attack_target(view, world, look_id, look_text);
    if (target == nullptr) return reply_plan(which_one, u"no unambiguous live hostile");
    intent["action"] = "dog_attack";
    intent["actionArguments"] = Json{{"targetId", id_or_null(target)}};
    Json hint = {{"kind", "entity"}};
    if (const Json* name = js_text::find_member(target, "name")) hint["text"] = *name;
    hint["strategy"] = "targetEntityId";
    intent["targetHint"] = std::move(hint);
  }

  // Recent facts are noted before the rabbit check and plan_semantic_action read the view.
  note_recent_facts(view, snapshot);

  // 'attack the rabbit over there' while looking at a live rabbit is a hunt, not a fight.
  const Json* looked = view.find(look_text);
  const std::u16string hint_text = js_text::replace_first(
      js_text::string_or(member(member(&intent, "targetHint"), "text"), u""), pointing_tail_rule, u"");
  if (is_string(member(&intent, "intent"), "attack") && is_live_rabbit(looked) &&
      words_match_entity(hint_text, looked)) {
    intent["action"] = "dog_chase";
    intent["actionArguments"] = Json{{"targetId", id_or_null(looked)}};
    // The old hint keeps its other members; only its text is replaced by the version without the
    // pointing tail.
    const Json* old_hint = member(&intent, "targetHint");
    Json hint = js_text::is_object(old_hint) ? *old_hint : Json::object();
    hint["text"] = js_text::to_utf8(hint_text);
    intent["targetHint"] = std::move(hint);
  }

  const ActionDecision decision = plan_semantic_action(intent, view, catalog);

  const Json* intent_member = member(&intent, "intent");
  const std::string intent_text = intent_member != nullptr && intent_member->is_string()
                                      ? intent_member->get<std::string>()
                                      : std::string();
  const Json* hint = member(&intent, "targetHint");
  // For attack, chase or engage with a role hint that names a specific actor, the planner's chosen
  // target must match those words. Otherwise the player named someone who is not present, and is
  // asked rather than having another hostile attacked.
  if ((intent_text == "attack" || intent_text == "chase" || intent_text == "engage") &&
      is_string(member(hint, "kind"), "role") && js_text::truthy(member(hint, "text"))) {
    const std::u16string named = js_text::string_or(member(hint, "text"), u"");
    if (!generic_hostile_word_rule.test(named)) {
      const Json* chosen = member(&decision.target, "target");
      // A falsy chosen target is passed as null, so words_match_entity sees no entity.
      if (!words_match_entity(named, js_text::truthy(chosen) ? chosen : nullptr)) {
        return reply_plan(which_one, u"named actor is not present");
      }
    }
  }

  std::vector<Step> steps;
  for (const Json& decided : js_text::as_array(&decision.steps)) {
    const std::string id = json_string_or_empty(member(&decided, "id"));
    const Json* arguments = member(&decided, "arguments");
    const Json* target_member = member(arguments, "targetId");
    const std::string target_id = json_string_or_empty(target_member);

    std::optional<std::u16string> name;
    // A decided dog_attack on a live rabbit is renamed chase. Other ids take their semantic name
    // from action_id_table, and an id the table lacks leaves the name empty.
    if (id == "dog_attack" && is_live_rabbit(view.find(js_text::to_utf16(target_id)))) {
      name = u"chase";
    } else if (const std::optional<std::u16string_view> semantic = action_id_table.semantic_name(id)) {
      name = std::u16string(*semantic);
    }
    std::optional<std::u16string> target;
    // The literal "player" stays player, a present target id must be found in the snapshot, and a
    // step without one aims at "-".
    if (target_id == "player") {
      target = u"player";
    } else if (js_text::truthy(target_member)) {
      target = snapshot_key_of(snapshot, target_id);
    } else {
      target = u"-";
    }
    // One unmappable step discards every step already built, and the plan becomes a reply.
    if (!name || !target) return reply_plan(u"I can't find that target here.", u"target outside frozen snapshot");
    steps.push_back({std::move(*name), std::move(*target), declared_step_args(catalog, id, arguments)});
  }

  std::u16string reply;
  // The planner decided nothing. A none step keeps the plan non-empty, and the reply explains why,
  // with clarification checked before the protect case.
  if (steps.empty()) {
    steps.push_back(make_none_step());
    if (decision.needs_clarification) {
      reply = which_one;
    } else if (intent_text == "protect" && decision.policy.is_null()) {
      reply = u"I'm here. I don't see a live threat right now.";
    } else {
      reply = u"I can't do that with the target I can see.";
    }
  }
  return CinderlanePlan{std::move(steps), std::move(reply), decision.reason, intent_text};
}

}  // namespace

// The facts of the last few seconds say what "it" and "that" are: the thrown item, the entity last
// dropped or talked about.
void note_recent_facts(WorldView& view, const Snapshot& snapshot) {
  // Facts must form an object keyed by fact name, each fact with an "at" time in ms and an "id";
  // any other shape is ignored.
  if (!snapshot.facts.is_object()) return;
  for (const auto& [name, fact] : snapshot.facts.items()) {
    // Example: at 40,000 ms, a fact at 24,000 is 16,000 old and skipped, while one at 25,000 is
    // exactly 15,000 old and kept.
    if (snapshot.at - js_text::value_to_number(member(&fact, "at")) > fact_window_ms) continue;
    const Json* found = view.find(js_text::string_or(member(&fact, "id"), u""));
    // A fact about an entity that is no longer in the view is dropped.
    if (found == nullptr) continue;
    // Noting indexes the entity again, which may move the view's slots: keep a copy.
    const Json entity = *found;
    if (name == "thrown") {
      view.note_thrown_item(&entity);
      continue;
    }
    view.note_recent_entity(&entity);
    // Actors are never recorded as the recently acted-upon referent.
    if (!is_string(member(&entity, "kind"), "actor")) view.note_recent_acted_referent(&entity);
  }
}

// Copies only parameters the catalogue entry declares, and only those the decided arguments
// actually hold. An entry without parameters gives an empty object.
Json declared_step_args(const Json& catalog, std::string_view action_id, const Json* arguments) {
  Json args = Json::object();
  const Json* entry = actions::catalog_action_in(catalog, action_id);
  for (const Json& parameter : js_text::as_array(member(entry, "parameters"))) {
    const std::string name = json_string_or_empty(member(&parameter, "name"));
    if (name == "targetId") continue;
    if (const Json* value = js_text::find_member(&js_text::as_object(arguments), name.c_str())) args[name] = *value;
  }
  return args;
}

// Plans against the shipped action catalogue.
std::optional<CinderlanePlan> plan(std::u16string_view utterance, const Snapshot& snapshot,
                                   const nlohmann::json* context) {
  return plan(utterance, snapshot, context, actions::action_catalog());
}

std::optional<CinderlanePlan> plan(std::u16string_view utterance, const Snapshot& snapshot,
                                   const nlohmann::json* context, const ActionCatalog& catalog) {
  // With no world, or for a status question, nothing is planned here.
  if (snapshot.world == nullptr || is_status_question(utterance)) return std::nullopt;
  // Scene rules run only when gameId is "pimlet_web". They see the command text stripped from the
  // utterance, or an empty command when stripping yields nothing.
  if (json_string_or_empty(member(snapshot.world.get(), "gameId")) == "pimlet_web") {
    const std::u16string command = strip_command_text(utterance).value_or(u"");
    // The inspection, recall and rabbit rules are tried before the farmhouse, items, plates and
    // gaps rules. Any returned answer ends planning here, before the main road.
    if (std::optional<SceneAnswer> answer = try_inspection_recall_rabbit_rules(command, snapshot)) {
      return std::move(answer->plan);
    }
    if (std::optional<SceneAnswer> answer =
            try_farmhouse_items_plates_gaps_rules(utterance, command, snapshot, context)) {
      return std::move(answer->plan);
    }
  }
  return main_road(utterance, snapshot, catalog);
}

}  // namespace pimlet::game::cinderlane
