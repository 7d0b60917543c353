#include "game/actions/step_context.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "game/actions/command_text.h"
#include "game/actions/json_reads.h"
#include "game/actions/utterance_tokens.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;
using js_text::Rule;

// Plates under the companion: same floor (strictly within 105 units up or down), within three metres
// across; a nearest plate counts only when the next one is clearly farther.
constexpr double kPlateVertical = 105;
constexpr double kPlateHorizontal = 210;
constexpr double kPlateTieMargin = 3.5;
// Recency windows in the snapshot's clock units (milliseconds). A throw or a discussed plate
// counts for 15000, a successful fetch for 30000.
constexpr double kRecentThrowMs = 15000;
constexpr double kRecentFetchMs = 30000;

// Compiled once on first use through rules(). The patterns are anchored at both ends, so each one
// must match the whole phrase, not just part of it.
struct ReferentRules {
  Rule plate_next_to_you = Rule::from_js(u"^(?:the |a )?plate (?:next to|near|beside) you$", false);
  Rule thing_i_threw = Rule::from_js(u"^(?:the |that )?(?:thing|item|ball|toy)(?: that)? i (?:just )?threw$", false);
  Rule bare_it = Rule::from_js(u"^(?:it|that|that thing|that item)$", false);
  Rule here_there_suffix = Rule::from_js(u" (?:over |right )?(?:here|there)$", false);
  Rule this_that_prefix = Rule::from_js(u"^(?:this|that) ", false);
  Rule one_with = Rule::from_js(
      u"^(?:the )?one (?:that )?(?:has|had|with|shows|showing|bears|bearing)(?: the)? (.+)$", false);
  Rule the_x_one = Rule::from_js(u"^the (.+?) one$", false);
  Rule pointing_at = Rule::from_js(u"^(.+?) (?:that )?i(?: am|'m) pointing at$", false);
  Rule generic_one = Rule::from_js(u"^(?:(?:the|this|that) )?(?:one|item|thing|object)$", false);
  Rule scene_plate =
      Rule::from_js(u"^(?:(?:the|a|that|this) )?(moon|flame|wolf|golf|counterweight) (?:plate|played|play)$", false);
  Rule determiner_thing = Rule::from_js(u"^(?:the|this|that) (?:item|thing|one)$", false);
};

const ReferentRules& rules() {
  static const ReferentRules compiled;
  return compiled;
}

bool allowed(const StepContext& context, const std::string& key) {
  return !context.only_id || *context.only_id == key;
}

// The snapshot's thrown_read_at serves as "now" for every age check, so ages are measured at the
// speaking turn.
double now_of(const StepContext& context) { return context.snapshot->thrown_read_at; }

const Json* fact(const StepContext& context, const char* name) {
  return js_text::member(&context.snapshot->facts, name);
}

// A truthy fact no older than max_age.
bool recent_fact(const StepContext& context, const Json* value, double max_age) {
  return js_text::truthy(value) && now_of(context) - js_text::value_to_number(js_text::member(value, "at")) <= max_age;
}

std::string id_text(const Json* value) { return json_string_or_empty(js_text::member(value, "id")); }

// These read the plain json dispatch record. A missing or wrongly typed field gives "" or NaN.
std::string world_text(const nlohmann::json& record, const char* name) {
  const auto found = record.find(name);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

double world_number(const nlohmann::json& record, const char* name) {
  const auto found = record.find(name);
  return found != record.end() && found->is_number() ? found->get<double>()
                                                     : std::numeric_limits<double>::quiet_NaN();
}

// Returns the first allowed entry whose entity id is world_id and that is an item (item true) or
// tagged "plate" (item false). Entries with that world id but the wrong kind are passed over.
std::optional<std::string> key_where(const StepContext& context, std::string_view world_id, bool item) {
  for (const Snapshot::Entry& entry : context.snapshot->entries) {
    if (!allowed(context, entry.id) || id_text(&entry.entity) != world_id) continue;
    if (item ? entity_kind(&entry.entity) == u"item" : has_tag(&entry.entity, "plate")) return entry.id;
  }
  return std::nullopt;
}

// A lookup succeeds only on a unique candidate. Zero or several candidates give nothing.
std::optional<std::string> single(const std::vector<std::string>& candidates) {
  return candidates.size() == 1 ? std::optional<std::string>(candidates.front()) : std::nullopt;
}

std::optional<std::string> plate_next_to_companion(const StepContext& context) {
  const Json* world = context.snapshot->world.get();
  const Json* position = js_text::member(js_text::member(world, "companion"), "position");
  // Without a companion position no plate can be chosen. Plates without a position are skipped
  // below.
  if (!js_text::truthy(position)) return std::nullopt;
  const auto coordinate = [](const Json* at, const char* axis) {
    return js_text::value_to_number(js_text::member(at, axis));
  };
  std::vector<std::pair<std::string, double>> near;
  for (const Snapshot::Entry& entry : context.snapshot->entries) {
    if (!allowed(context, entry.id) || !has_tag(&entry.entity, "plate")) continue;
    const Json* plate = js_text::member(&entry.entity, "position");
    if (!js_text::truthy(plate)) continue;
    const double dy = coordinate(plate, "y") - coordinate(position, "y");
    const double across = std::hypot(coordinate(plate, "x") - coordinate(position, "x"),
                                     coordinate(plate, "z") - coordinate(position, "z"));
    // Same floor means |dy| is strictly under 105. "across" is the horizontal x/z distance,
    // allowed up to and including 210.
    if (std::fabs(dy) < kPlateVertical && across <= kPlateHorizontal) near.emplace_back(entry.id, across);
  }
  // stable_sort keeps snapshot order for equal distances. Plates 40 and 42 across differ by 2,
  // which is not more than 3.5, so the answer is nothing. Plates at 40 and 50 give the nearer one.
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (near.size() == 1 || (near.size() > 1 && near[1].second - near[0].second > kPlateTieMargin)) {
    return near[0].first;
  }
  return std::nullopt;
}

// "the one with the wolf", "the flame one": plates whose name words and tags hold every word.
std::optional<std::optional<std::string>> plate_by_markings(const std::u16string& t, const StepContext& context) {
  // A cheap test before any regex runs: the phrase must be longer than three units and contain "
  // one", or start with "one ".
  if (!((t.size() > 3 && t.find(u" one") != std::u16string::npos) || t.starts_with(u"one "))) return std::nullopt;
  js_text::Match match = rules().one_with.match(t, 0);
  if (!match.matched) match = rules().the_x_one.match(t, 0);
  if (!match.matched) return std::nullopt;
  // The captured words are the markings to find. "the one with the wolf" captures "wolf", and "the
  // flame one" captures "flame".
  const std::vector<std::u16string> wanted = utterance_tokens(match.group(t, 1));
  if (wanted.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  for (const Snapshot::Entry& entry : context.snapshot->entries) {
    if (!allowed(context, entry.id) || !has_tag(&entry.entity, "plate")) continue;
    std::vector<std::u16string> words =
        utterance_tokens(js_text::to_utf16(json_string_or_empty(js_text::member(&entry.entity, "name"))));
    // Name words are tokenized but tags are compared whole. A plate is a candidate only when every
    // wanted word appears among them.
    for (const Json& tag : js_text::as_array(js_text::member(&entry.entity, "tags"))) {
      if (tag.is_string()) words.push_back(js_text::to_utf16(tag.get_ref<const std::string&>()));
    }
    if (std::all_of(wanted.begin(), wanted.end(), [&](const std::u16string& word) {
          return std::find(words.begin(), words.end(), word) != words.end();
        })) {
      candidates.push_back(entry.id);
    }
  }
  // No match or several matches return the outer empty optional, just as a phrase of another shape
  // does, so the caller goes on to the later rules.
  if (candidates.size() == 1) return std::optional<std::string>(candidates.front());
  return std::nullopt;
}

}  // namespace

const nlohmann::ordered_json* find_entity_by_id(const StepContext& context, const std::optional<std::string>& id) {
  // Honors only_id, so entries outside the restriction cannot be found.
  if (!id || !allowed(context, *id)) return nullptr;
  return snapshot_entity(*context.snapshot, *id);
}

std::optional<std::string> look_target_or_surface(const StepContext& context) {
  if (context.snapshot->look_target) return context.snapshot->look_target;
  return context.snapshot->look_surface;
}

std::optional<std::string> resolve_referent(std::u16string_view phrase, const StepContext& context) {
  const ReferentRules& r = rules();
  const std::u16string t = normalize_utterance(phrase);
  // Deictic words go straight to the look target or surface. They ignore only_id and the entity's
  // kind.
  for (const std::u16string_view deictic : {u"there", u"over there", u"that", u"it", u"this", u"this one", u"that one"}) {
    if (t == deictic) return look_target_or_surface(context);
  }
  if (t == u"here" || t == u"me") return "player";

  if (const js_text::Match pointing = r.pointing_at.match(t, 0); pointing.matched) {
    const std::optional<std::string>& look = context.snapshot->look_target;
    if (find_entity_by_id(context, look) == nullptr) return std::nullopt;
    const std::u16string_view what = pointing.group(t, 1);
    if (r.generic_one.test(what)) return look;
    StepContext narrowed = context;
    narrowed.only_id = look;
    return resolve_referent(what, narrowed);
  }

  if (r.plate_next_to_you.test(t)) return plate_next_to_companion(context);

  if (std::optional<std::optional<std::string>> marked = plate_by_markings(t, context); marked && *marked) {
    return *marked;
  }

  // Applies only when gameId is "pimlet_web", and reads "golf" as "wolf". A phrase of this shape
  // ends the search with the unique plate tagged or named by the word, or with nothing. It never
  // falls through to name words.
  if (const js_text::Match plate = r.scene_plate.match(t, 0); plate.matched) {
    const Json* game_id = js_text::member(context.snapshot->world.get(), "gameId");
    if (game_id != nullptr && game_id->is_string() && game_id->get_ref<const std::string&>() == "pimlet_web") {
      std::u16string word(plate.group(t, 1));
      if (word == u"golf") word = u"wolf";
      const std::string tag = js_text::to_utf8(word);
      std::vector<std::string> candidates;
      for (const Snapshot::Entry& entry : context.snapshot->entries) {
        if (!allowed(context, entry.id) || !has_tag(&entry.entity, "plate")) continue;
        const std::vector<std::u16string> name =
            utterance_tokens(js_text::to_utf16(json_string_or_empty(js_text::member(&entry.entity, "name"))));
        if (has_tag(&entry.entity, tag) || std::find(name.begin(), name.end(), word) != name.end()) {
          candidates.push_back(entry.id);
        }
      }
      return single(candidates);
    }
  }

  // Last resort: every allowed entry named by the phrase's words is a candidate. The look target
  // wins if it is among them. Otherwise the match must be unique.
  const std::vector<std::u16string> words = utterance_tokens(t);
  if (words.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  for (const Snapshot::Entry& entry : context.snapshot->entries) {
    if (allowed(context, entry.id) && words_name_entity(words, entry.entity)) candidates.push_back(entry.id);
  }
  const std::optional<std::string>& look = context.snapshot->look_target;
  if (look && std::find(candidates.begin(), candidates.end(), *look) != candidates.end()) return look;
  return single(candidates);
}

std::optional<std::string> fetch_referent(std::u16string_view phrase, const StepContext& context) {
  const ReferentRules& r = rules();
  std::optional<std::string> thrown;
  // The thrown item counts only when the throw is within 15000 and its world id still maps to an
  // item entry.
  if (const Json* throw_fact = fact(context, "thrown"); recent_fact(context, throw_fact, kRecentThrowMs)) {
    thrown = item_key(context, id_text(throw_fact));
  }
  if (r.thing_i_threw.test(phrase)) return thrown;

  std::optional<std::string> looked;
  // The look target counts as looked-at only if it is allowed and is an item.
  if (const std::optional<std::string>& look = context.snapshot->look_target;
      look && entity_kind(find_entity_by_id(context, look)) == u"item") {
    looked = look;
  }
  // For a bare "it", the looked-at item comes first, then the recent throw, then the last fetch.
  if (r.bare_it.test(phrase)) {
    if (looked) return looked;
    if (thrown) return thrown;
    return last_fetched_item(context);
  }

  // Strips a trailing "here"/"there", so "the ball over there" becomes "the ball". A bare "the
  // thing" then means the looked-at item.
  const std::u16string t = js_text::replace_first(phrase, r.here_there_suffix, u"");
  if (looked && r.determiner_thing.test(t)) return looked;
  const std::optional<std::string> resolved = resolve_referent(t, context);
  // A resolved entry is kept only if it is an item.
  if (entity_kind(find_entity_by_id(context, resolved)) == u"item") return resolved;
  // If the phrase pointed with "this"/"that" or ended in "here"/"there", the search is retried
  // with only the looked-at item visible. "that ball" then yields it when "ball" names it.
  if (looked && (r.this_that_prefix.test(phrase) || t != phrase)) {
    StepContext narrowed = context;
    narrowed.only_id = looked;
    return resolve_referent(t, narrowed);
  }
  return std::nullopt;
}

std::optional<std::string> last_fetched_item(const StepContext& context) {
  // Requires an object record with succeeded true, name "dog_fetch", scene equal to the snapshot's
  // area, and "at" within 30000 of now.
  if (context.context == nullptr || !context.context->is_object()) return std::nullopt;
  const nlohmann::json& record = *context.context;
  const auto succeeded = record.find("succeeded");
  if (succeeded == record.end() || !succeeded->is_boolean() || !succeeded->get<bool>()) return std::nullopt;
  if (world_text(record, "name") != "dog_fetch") return std::nullopt;
  if (js_text::to_utf16(world_text(record, "scene")) != context.snapshot->area) return std::nullopt;
  const double fetched_at = world_number(record, "at");
  if (now_of(context) - fetched_at > kRecentFetchMs) return std::nullopt;

  // Example: fetched at 10000, thrown again at 12000, now 20000. Since 12000 ≥ 10000 and 8000 ≤
  // 15000, the thrown item wins. Either id must still map to an item entry, or the result is
  // nothing.
  std::string id = world_text(record, "targetId");
  const Json* throw_fact = fact(context, "thrown");
  const double thrown_at = js_text::value_to_number(js_text::member(throw_fact, "at"));
  // Thrown again since the fetch: that throw is the item to fetch again.
  if (js_text::truthy(throw_fact) && thrown_at >= fetched_at && now_of(context) - thrown_at <= kRecentThrowMs) {
    id = id_text(throw_fact);
  }
  return item_key(context, id);
}

std::optional<std::string> discussed_plate(const StepContext& context) {
  // A discussed plate uses the same 15000 window as a throw, and its world id must map to a plate
  // entry.
  if (const Json* discussed = fact(context, "discussed"); recent_fact(context, discussed, kRecentThrowMs)) {
    if (std::optional<std::string> plate = plate_key(context, id_text(discussed))) return plate;
  }
  const std::optional<std::string>& look = context.snapshot->look_target;
  if (has_tag(find_entity_by_id(context, look), "plate")) return look;
  return std::nullopt;
}

std::optional<std::string> item_key(const StepContext& context, std::string_view world_id) {
  return key_where(context, world_id, true);
}

std::optional<std::string> plate_key(const StepContext& context, std::string_view world_id) {
  return key_where(context, world_id, false);
}

std::vector<std::string> exit_keys(const StepContext& context) {
  std::vector<std::string> keys;
  for (const Snapshot::Entry& entry : context.snapshot->entries) {
    if (allowed(context, entry.id) && has_tag(&entry.entity, "exit")) keys.push_back(entry.id);
  }
  return keys;
}

}  // namespace pimlet::game
