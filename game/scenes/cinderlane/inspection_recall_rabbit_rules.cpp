/*
 * Picks a plan for a lower-case command by trying four rules in a fixed order, and the first rule
 * that gives an answer ends the search. Pointing at something and saying "inspect this" sniffs or
 * investigates the pointed entity. A bare "run" means follow. Calling the companion back only
 * counts once a passage entity carries the companion_across tag. Naming a rabbit chases the
 * pointed rabbit or the single nearest one, and asks which rabbit when that choice is unclear.
 */
#include "game/scenes/cinderlane/inspection_recall_rabbit_rules.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "game/actions/cinderlane_entities.h"
#include "game/actions/json_reads.h"
#include "game/actions/steps_parser.h"
#include "game/world/planner_orderings.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {

namespace {

using Json = nlohmann::ordered_json;
using js_text::Rule;
using cinderlane::SceneAnswer;

// Group 1 is the verb and group 2 the optional noun, which is unset for a bare "inspect this".
const Rule& pointed_inspect_rule() {
  static const Rule rule = Rule::from_js(
      u"^(sniff|inspect|investigate) (?:this|that)"
      u"(?: (one|thing|object|letter|note|book|inscription|chest|container))?$",
      false);
  return rule;
}

const Rule& passage_recall_rule() {
  static const Rule rule = Rule::from_js(
      u"^(?:follow(?: me| us)?|come(?: here| back(?: here| to me)?)?|"
      u"(?:leave|exit|come out of|get out of) (?:the |this )?(?:gap|passage|pocket))$",
      false);
  return rule;
}

// Group 1 is the nearness word, group 2 the rabbit phrase with its optional colour, and group 3
// the fetch tail. The lookahead lets "get" count only before "the", "this" or "that", so "get a
// rabbit" does not match.
const Rule rabbit_hunt_rule = Rule::from_js(
    u"^(?:go (?:and )?)?(?:kill|attack|chase|hunt|catch|get(?= (?:the|this|that) )) (?:the |a |that |this )?"
    u"(?:(nearest|closest|nearby) )?((?:(?:white|grey|gray|brown|black) )?(?:rabbit|bunny|hare))"
    u"(?: (?:over there|right there|near me|close to us|i am pointing at))?"
    u"(?: (?:and|then) (fetch it|bring it back|bring it to me))?$",
    false);

// A group that took no part in the match keeps the unset start offset.
bool group_set(const js_text::Match& match, std::size_t index) {
  return match.groups[index].first != js_text::Match::unset;
}

// False for a null pointer, a non-object, or a "kind" that is missing or not a string.
bool kind_is(const Json* entity, std::string_view kind) {
  if (entity == nullptr || !entity->is_object()) return false;
  const auto it = entity->find("kind");
  return it != entity->end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

SceneAnswer answer(CinderlanePlan plan) { return SceneAnswer{std::move(plan)}; }

std::optional<SceneAnswer> pointed_inspection(std::u16string_view command, const Snapshot& snapshot) {
  const js_text::Match match = pointed_inspect_rule().exec(command, 0);
  if (!match.matched) return std::nullopt;
  // Null when nothing is pointed at; the check below treats that the same as a noun that does not
  // fit.
  const Json* looked = snapshot.look_target ? snapshot_entity(snapshot, *snapshot.look_target) : nullptr;
  bool accepted = false;
  // With no noun, any pointed entity is accepted.
  if (!group_set(match, 2)) {
    accepted = true;
  } else {
    const std::u16string_view noun = match.group(command, 2);
    accepted = noun == u"one" || noun == u"thing" || noun == u"object" ||
               cinderlane::words_match_entity(noun, looked) || (noun == u"letter" && has_tag(looked, "note")) ||
               (noun == u"container" && kind_is(looked, "container"));
  }
  // A matched command never falls through to later rules: it either inspects or asks the player to
  // point.
  if (looked == nullptr || !accepted) {
    return answer(cinderlane::reply_plan(u"Point at the thing you want me to inspect.",
                                         u"unresolved pointed inspection"));
  }
  const std::u16string_view verb = match.group(command, 1);
  std::vector<Step> steps;
  // "inspect" and "sniff" both become a sniff step; only "investigate" keeps its own step name.
  steps.push_back(make_step(verb == u"investigate" ? u"investigate" : u"sniff", snapshot.look_target));
  return answer(cinderlane::steps_plan(std::move(steps), u"point-grounded inspection"));
}

std::optional<SceneAnswer> passage_recall(std::u16string_view command, const Snapshot& snapshot) {
  // The cheap tag scan runs before the pattern, so recall words do nothing until some passage has
  // the companion across it.
  const bool crossed = std::any_of(snapshot.entries.begin(), snapshot.entries.end(), [](const Snapshot::Entry& e) {
    return has_tag(&e.entity, "passage") && has_tag(&e.entity, "companion_across");
  });
  if (!crossed || !passage_recall_rule().test(command)) return std::nullopt;
  std::vector<Step> steps;
  // "follow", "follow me" and "follow us" give follow; every "come ..." and "leave the gap" form
  // gives come.
  steps.push_back(make_step(js_text::starts_with(command, u"follow") ? u"follow" : u"come", std::nullopt));
  return answer(cinderlane::steps_plan(std::move(steps), u"explicit passage recall"));
}

std::optional<SceneAnswer> rabbit_hunt(std::u16string_view command, const Snapshot& snapshot) {
  const js_text::Match match = rabbit_hunt_rule.exec(command, 0);
  if (!match.matched) return std::nullopt;
  const std::u16string_view phrase = match.group(command, 2);
  std::vector<const Snapshot::Entry*> candidates;
  for (const Snapshot::Entry& entry : snapshot.entries) {
    if (cinderlane::is_live_rabbit(&entry.entity) && cinderlane::words_match_entity(phrase, &entry.entity)) {
      candidates.push_back(&entry);
    }
  }
  // An answer with no plan stops the planner, so "get the rabbit" with no live rabbit that fits is
  // dropped quietly instead of asking which rabbit.
  if (candidates.empty() && js_text::starts_with(command, u"get ")) return SceneAnswer{};

  const Snapshot::Entry* chosen = nullptr;
  // Pointing decides only when no nearness word was said; a pointed entity outside the candidates
  // falls back to distance.
  if (!group_set(match, 1) && snapshot.look_target) {
    for (const Snapshot::Entry* entry : candidates) {
      if (entry->id == *snapshot.look_target) {
        chosen = entry;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    std::vector<const Snapshot::Entry*> placed;
    for (const Snapshot::Entry* entry : candidates) {
      // Rabbits with an infinite or NaN distance cannot be picked by distance.
      if (std::isfinite(cinderlane::entity_distance(&entry->entity))) placed.push_back(entry);
    }
    std::stable_sort(placed.begin(), placed.end(), [](const Snapshot::Entry* x, const Snapshot::Entry* y) {
      return order_by_strict_distance(&x->entity, &y->entity);
    });
    // Two rabbits at distance 3 and 3 leave nothing chosen, so the player is asked; 3 and 5 picks
    // the first.
    const bool tied = placed.size() >= 2 && cinderlane::entity_distance(&placed[0]->entity) ==
                                                cinderlane::entity_distance(&placed[1]->entity);
    if (!placed.empty() && !tied) chosen = placed.front();
  }
  if (chosen == nullptr) {
    return answer(cinderlane::reply_plan(u"Which rabbit? Point to it.", u"ambiguous rabbit chase"));
  }
  std::vector<Step> steps;
  steps.push_back(make_step(u"chase", chosen->id));
  // A fetch tail such as "and bring it back" adds a give step after the chase.
  if (group_set(match, 3)) steps.push_back(make_step(u"give", std::nullopt));
  return answer(cinderlane::steps_plan(std::move(steps), u"player-grounded rabbit chase"));
}

}  // namespace

namespace cinderlane {

// Order matters: "inspect this" is settled before "run", and "run" only as the whole command.
std::optional<SceneAnswer> try_inspection_recall_rabbit_rules(std::u16string_view command,
                                                              const Snapshot& snapshot) {
  if (auto inspected = pointed_inspection(command, snapshot)) return inspected;
  if (command == u"run") {
    std::vector<Step> steps;
    steps.push_back(make_step(u"follow", std::nullopt));
    return answer(steps_plan(std::move(steps), u"explicit run means follow"));
  }
  if (auto recalled = passage_recall(command, snapshot)) return recalled;
  return rabbit_hunt(command, snapshot);
}

}  // namespace cinderlane
}  // namespace pimlet::game
