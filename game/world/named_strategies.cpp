/*
 * Resolution strategies that build a resolution record from world state: quest_knowledge reports
 * the selected quest, named_entities picks the entity the hint's phrase names, and named_actors
 * picks an actor. Scores from score_named_candidates or repair_asr_target become confidences
 * capped by where the candidate came from, and finish_named attaches the winner's repair at that
 * confidence and marks the record ambiguous when close_scores finds the runner-up near the leader.
 * named_entities lets a held or pointed-at referent, then a readable book for an inspect request,
 * come before the best score.
 */
#include <algorithm>

#include "game/world/attention_sources.h"
#include "game/world/entity_tests.h"
#include "game/world/held_referents.h"
#include "game/world/intent_tests.h"
#include "game/world/named_referents.h"
#include "game/world/planner_orderings.h"
#include "game/world/resolution_records.h"
#include "game/world/resolver_strategies.h"
#include "game/world/target_repair.h"
#include "game/world/value_accessors.h"
#include "game/world/word_matching.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

constexpr double quest_confidence = 0.9;
constexpr double held_named_confidence = 0.92;
constexpr double pointed_named_confidence = 0.9;
constexpr double book_confidence = 0.82;
// Confidence caps for a winner from the attention candidates and from the view's entities
// respectively.
constexpr double nearby_cap = 0.92;
constexpr double further_cap = 0.82;
constexpr double hostile_confidence = 0.78;
// The runner-up counts as close when its score is at least the leader's minus this.
constexpr double close_score_margin = 0.5;
// Up to five entities go in the candidate list, three into an ambiguity summary, and four scored
// entities accompany a chosen book.
constexpr std::size_t listed_candidates = 5;
constexpr std::size_t summarised_candidates = 3;
constexpr std::size_t book_companions = 4;

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

// Builds e.g. "Selected quest: " plus the value's text plus a full stop.
std::string sentence(const char* head, const Json* value) {
  return head + js_text::utf16_to_utf8(text_of(value)) + ".";
}

// A missing isAlive counts as alive; only an explicit false excludes.
bool living_kind_actor(const Json* entity) {
  return text_of(member(entity, "kind")) == u"actor" && !js_text::is_false(member(entity, "isAlive"));
}

// The first three scored records as candidate summaries, each with its score.
template <typename Record>
Json close_scores(const std::vector<Record>& records) {
  // The records are read in their sorted order: leader 3.2 and runner-up 2.8 is close since 2.8 >=
  // 2.7, while 3.2 and 2.6 is not; fewer than two records never is.
  if (records.size() < 2 || !(records[1].score >= records[0].score - close_score_margin)) return nullptr;
  Json ambiguity = Json::object();
  ambiguity["reason"] = "close_target_scores";
  Json candidates = Json::array();
  for (std::size_t i = 0; i < records.size() && i < summarised_candidates; ++i) {
    Json summary = candidate_summary(records[i].entity);
    summary["score"] = records[i].score;
    candidates.push_back(std::move(summary));
  }
  ambiguity["candidates"] = std::move(candidates);
  return ambiguity;
}

Json scored_repair(const Json& repair, double confidence) {
  // No repair stays null, so no confidence is attached.
  if (repair.is_null()) return nullptr;
  Json copy = repair;
  copy["confidence"] = confidence;
  return copy;
}

void finish_named(Json& record, const Json& repair, double confidence, Json ambiguity) {
  record["repair"] = scored_repair(repair, confidence);
  record["ambiguous"] = !ambiguity.is_null();
  record["ambiguity"] = std::move(ambiguity);
}

}  // namespace

Json quest_knowledge(TargetResolver& resolver) {
  const Json* quest = member_path(resolver.world_json(), "quest", "selected");
  const bool selected = js_text::truthy(quest);
  // The record's confidence is 0.9 whenever a quest is selected, even if it yields no facts.
  Json record = make_resolution(nullptr, selected ? quest_confidence : 0, u"selectedQuest", {});
  Json facts = Json::array();
  if (selected) {
    if (js_text::truthy(member(quest, "name"))) facts.push_back(sentence("Selected quest: ", member(quest, "name")));
    if (js_text::truthy(member(quest, "objective"))) {
      facts.push_back(sentence("Current objective: ", member(quest, "objective")));
    }
    // Stage is reported whenever present and not null, unlike the truthy tests used for name and
    // objective.
    if (const Json* stage = member(quest, "stage"); stage != nullptr && !stage->is_null()) {
      facts.push_back(sentence("Quest stage: ", stage));
    }
    if (const Json* target = member_path(quest, "target", "name"); js_text::truthy(target)) {
      facts.push_back(sentence("Quest target: ", target));
    }
  }
  // The stance is honest only with at least one fact; otherwise the knowledge admits it does not
  // know at confidence 0.
  const bool honest = !facts.empty();
  Json knowledge = Json::object();
  knowledge["domain"] = "quest";
  knowledge["stance"] = honest ? "honest" : "admit_unknown";
  knowledge["confidence"] = honest ? quest_confidence : 0;
  knowledge["facts"] = std::move(facts);
  knowledge["source"] = "world_state";
  if (selected) {
    Json metadata = Json::object();
    const Json* id = member(quest, "id");
    const Json* target_id = member_path(quest, "target", "id");
    // Falsy ids are written as empty strings.
    metadata["questId"] = js_text::utf16_to_utf8(js_text::truthy(id) ? text_of(id) : u"");
    metadata["targetId"] = js_text::utf16_to_utf8(js_text::truthy(target_id) ? text_of(target_id) : u"");
    knowledge["metadata"] = std::move(metadata);
  }
  record["knowledge"] = std::move(knowledge);
  return record;
}

Json named_entities(TargetResolver& resolver, const ResolveInput& in) {
  const Json* intent = in.intent;
  // With actionCompatibleReplacement true both pools are cut to entities that suit the intent;
  // otherwise unsuited entities are still scored.
  const bool compatible_only = js_text::is_true(member(intent, "actionCompatibleReplacement"));
  const auto suits = [&](const Json* entity) { return target_fits_intent(entity, intent); };

  std::vector<const Json*> nearby = attention_candidates(resolver);
  if (compatible_only) std::erase_if(nearby, [&](const Json* e) { return !suits(e); });
  std::vector<const Json*> further;
  for (const Json* entity : resolver.view().entities()) {
    // Each view entity is replaced by its surface owner, and falsy owners are dropped.
    const Json* owner = surface_owner(resolver, entity);
    if (js_text::truthy(owner) && (!compatible_only || suits(owner))) further.push_back(owner);
  }
  const std::u16string phrase = text_of(member(in.hint, "text"));
  std::vector<ScoredCandidate> scored = score_named_candidates(resolver, nearby, further, phrase);

  // The held and pointed-at test always sees only suitable nearby entities, whatever
  // compatible_only says.
  std::vector<const Json*> suitable;
  for (const Json* entity : nearby) {
    if (suits(entity)) suitable.push_back(entity);
  }
  // A held or pointed-at referent wins outright: heldItem gets 0.92, any other strategy 0.9, and
  // an ambiguous answer returns no target at confidence 0.
  if (std::optional<Json> held = held_referents(resolver, phrase, suitable)) {
    Json& h = *held;
    Json record = Json::object();
    if (!js_text::is_true(member(&h, "ambiguous"))) {
      record["target"] = h["target"];
      record["confidence"] = h["strategy"] == "heldItem" ? held_named_confidence : pointed_named_confidence;
      record["strategy"] = h["strategy"];
      record["candidates"] = h["candidates"];
      if (h.contains("pointedAt")) record["evidence"] = Json{{"pointedAt", h["pointedAt"]}};
    } else {
      record["target"] = nullptr;
      record["confidence"] = 0;
      record["strategy"] = h["strategy"];
      record["candidates"] = h["candidates"];
      record["ambiguous"] = true;
      record["ambiguity"] = h["ambiguity"];
    }
    return record;
  }

  if (is_inspect_request(intent)) {
    const Json* book = closest_readable(resolver, further);
    // The book is chosen only when the best scored entity is not itself readable, and it leads the
    // candidate list.
    if (book != nullptr && (scored.empty() || !is_readable_item(scored.front().entity))) {
      std::vector<const Json*> candidates = {book};
      for (std::size_t i = 0; i < scored.size() && i < book_companions; ++i) candidates.push_back(scored[i].entity);
      return make_resolution(book, book_confidence, u"closestBook", candidates);
    }
  }

  if (is_attack_intent(intent)) {
    // Living actors move to the front while each group keeps its score order, so for an attack a
    // lower-scored living actor outranks a higher-scored item.
    std::stable_partition(scored.begin(), scored.end(),
                          [](const ScoredCandidate& record) { return living_kind_actor(record.entity); });
  }
  const ScoredCandidate* best = scored.empty() ? nullptr : &scored.front();
  // E.g. a nearby winner whose score converts to 0.95 is capped at 0.92, and the same from the
  // view's entities at 0.82.
  const double confidence =
      best == nullptr ? 0 : std::min(best->nearby ? nearby_cap : further_cap, score_to_confidence(best->score));
  // With no winner the strategy still reads nearbyEntities.
  const std::u16string_view strategy = best == nullptr || best->nearby ? u"nearbyEntities" : u"recentEntities";
  std::vector<const Json*> candidates;
  for (std::size_t i = 0; i < scored.size() && i < listed_candidates; ++i) candidates.push_back(scored[i].entity);
  Json record = make_resolution(best != nullptr ? best->entity : nullptr, confidence, strategy, candidates);
  // The ambiguity check runs on the partitioned order, so it compares the two entities that now
  // lead.
  finish_named(record, best != nullptr ? best->repair : Json(nullptr), confidence, close_scores(scored));
  return record;
}

Json named_actors(TargetResolver& resolver, const ResolveInput& in) {
  const Json* intent = in.intent;
  const Json* world = resolver.world_json();
  std::vector<const Json*> actors;
  // Actors come from the world's nearby and recent-attacker lists and from view entities whose
  // kind is actor, then duplicates are merged.
  for (const char* list : {"nearby", "recentAttackers"}) {
    for (const Json& actor : js_text::as_array(member_path(world, "actors", list))) actors.push_back(&actor);
  }
  for (const Json* entity : resolver.view().entities()) {
    if (text_of(member(entity, "kind")) == u"actor") actors.push_back(entity);
  }
  actors = unique_entities(actors);

  const std::u16string phrase = text_of(member(in.hint, "text"));
  // Protecting against hostiles in general changes how order_scored_actors ranks the pool.
  const bool protect_hostiles = is_protect_intent(intent) && hostile_reference(phrase);
  std::vector<ScoredActor> scored;
  for (const Json* actor : actors) {
    TargetRepair repair = repair_asr_target(actor, phrase);
    // Only actors with a positive repair score are kept, each with its threat score for ordering.
    if (repair.score > 0)
      scored.push_back({actor, repair.score, std::move(repair.repair), score_threat_in_view(actor)});
  }
  std::stable_sort(scored.begin(), scored.end(), [&](const ScoredActor& x, const ScoredActor& y) {
    return order_scored_actors(x, y, protect_hostiles);
  });
  // The dead and corpses are dropped from the winners for an attack, but the candidate list below
  // is built from scored and still lists them.
  std::vector<ScoredActor> kept = scored;
  if (is_attack_intent(intent)) {
    std::erase_if(kept, [](const ScoredActor& record) {
      return js_text::is_false(member(record.entity, "isAlive")) || text_of(member(record.entity, "kind")) == u"corpse";
    });
  }

  const Json* best = nullptr;
  Json repair = nullptr;
  std::u16string_view strategy = u"nearbyActors";
  // With nothing kept, the confidence is whatever score_to_confidence gives for 0.
  double confidence = score_to_confidence(kept.empty() ? 0 : kept.front().score);
  if (!kept.empty()) {
    best = kept.front().entity;
    repair = kept.front().repair;
  }
  // An attack with a phrase and no actor winner falls back to named entities, keeping only those
  // whose kind is not "actor".
  if (best == nullptr && is_attack_intent(intent) && !phrase.empty()) {
    std::vector<ScoredCandidate> named =
        score_named_candidates(resolver, attention_candidates(resolver), resolver.view().entities(), phrase);
    std::erase_if(named,
                  [](const ScoredCandidate& record) { return text_of(member(record.entity, "kind")) == u"actor"; });
    if (!named.empty()) {
      best = named.front().entity;
      repair = named.front().repair;
      strategy = named.front().nearby ? u"nearbyEntities" : u"recentEntities";
      confidence = std::min(named.front().nearby ? nearby_cap : further_cap, score_to_confidence(named.front().score));
    }
  }
  if (best == nullptr) {
    // Last resort: the nearest live hostile among all gathered actors at 0.78, with no repair.
    if (const Json* hostile = nearest_live_hostile(actors)) {
      best = hostile;
      repair = nullptr;
      strategy = u"closestHostile";
      confidence = hostile_confidence;
    }
  }

  std::vector<const Json*> candidates;
  for (std::size_t i = 0; i < scored.size() && i < listed_candidates; ++i) candidates.push_back(scored[i].entity);
  // When nothing was scored, a fallback winner is listed as the only candidate.
  if (scored.empty() && best != nullptr) candidates.push_back(best);
  Json record = make_resolution(best, confidence, strategy, candidates);
  finish_named(record, best != nullptr ? repair : Json(nullptr), confidence, close_scores(kept));
  return record;
}

}  // namespace pimlet::game
