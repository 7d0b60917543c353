/*
 * Holds a companion's trait state as JSON next to a capped list of evidence items, and decides
 * when a personality review is due. The constructor reads the stored state and numbers the
 * evidence. refresh_cache copies the block text and two trait values out of the state and must
 * follow every change to it. The note_ methods turn events, routines and activity results into
 * add_evidence calls. add_evidence enforces per-kind spacing, unique ids and a cap on the item
 * count. pending_evidence picks items past the state's evidence cursor; review_due weighs them
 * with the active-time marks and the retry time that defer_review sets.
 */
#include "memory/trait_engine.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>

#include "life/emotion_words.h"
#include "memory/personality_tables.h"
#include "memory/review_answers.h"
#include "memory/trait_state.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::u16string_view kPrideSentence =
    u"Pride can become swagger: naturally you're magnificent at fetch. Confidence also shows in taking a "
    u"chance, having a preference, or wanting another go.";

// These limits count items, UTF-16 units of an id, and for the delay the same time units as the
// now arguments.
constexpr std::size_t kEvidenceKept = 96;
constexpr std::size_t kIdUnits = 160;
constexpr std::size_t kPendingShown = 12;
constexpr std::size_t kGameItemsShown = 2;
constexpr double kRetryDelay = 300000;

const Json* get(const Json& object, const char* name) { return js_text::find_member(&object, name); }

// NaN and both infinities take the fallback.
double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// The least gap between two evidence items of one kind, in the units of now: a meal 600000 after
// the last meal, any unlisted kind 60000.
double least_spacing(std::u16string_view kind) {
  if (kind == u"meal" || kind == u"unmet_need") return 600000;
  if (kind == u"art" || kind == u"return") return 300000;
  if (kind == u"game") return 1800000;
  return 60000;
}

// Times from a stored file may be NaN ("at" written as a text); they sort as the oldest so the orders
// below stay strict whatever the file holds.
double order_time(double at) { return std::isnan(at) ? -std::numeric_limits<double>::infinity() : at; }

// Equal times fall back to the arrival sequence, so no two distinct items compare equal and sorts
// come out the same each run.
bool older(const EvidenceItem& a, const EvidenceItem& b) {
  const double ta = order_time(a.at);
  const double tb = order_time(b.at);
  if (ta != tb) return ta < tb;
  return a.sequence < b.sequence;
}

// Stage description, one space, then the pride sentence.
std::u16string stage_block(double attachment) {
  std::u16string block(relationship_stage(attachment).description);
  block += u' ';
  block += kPrideSentence;
  return block;
}

// Absent, null, or an empty array or object counts as empty; any other value, a string included,
// does not.
bool history_empty(const Json* history) {
  return history == nullptr || history->is_null() ||
         ((history->is_array() || history->is_object()) && history->empty());
}

}  // namespace

// Stored items are numbered 1, 2, … in file order, so older() breaks time ties by that order. A
// parse failure leaves parsed as a discarded value for read_trait_state. The block is only
// upgraded when all three hold: version is the number 1, history is empty, and the current block
// equals the bare stage description. It then gains the pride sentence.
TraitEngine::TraitEngine(std::string_view state_text, std::vector<EvidenceItem> stored_evidence)
    : evidence(std::move(stored_evidence)) {
  for (EvidenceItem& item : evidence) item.sequence = next_sequence++;
  if (!state_text.empty()) {
    Json parsed(Json::value_t::discarded);
    try {
      parsed = parse_json<Json>(state_text);
    } catch (const std::exception&) {
      // A damaged file starts the companion afresh rather than not at all.
    }
    state = read_trait_state(&parsed, default_trait_settings);
    const Json* version = get(state, "version");
    const double bond = js_text::value_to_number(get(js_text::as_object(get(state, "traits")), "playerAttachment"));
    const std::u16string description(relationship_stage(bond).description);
    if (version != nullptr && version->is_number() && version->get<double>() == 1 &&
        history_empty(get(state, "history")) && js_text::to_string(get(state, "currentBlock")) == description) {
      state["currentBlock"] = js_text::utf16_to_utf8(stage_block(bond));
    }
  }
  // Also runs with no state text, leaving the cached fields at zero.
  refresh_cache();
}

// A null state zeros the cache so readers never see values from an earlier state.
void TraitEngine::refresh_cache() {
  if (state.is_null()) {
    block_text.clear();
    attachment = 0;
    praise_comfort = 0;
    return;
  }
  block_text = current_block_text(state);
  const Json& traits = js_text::as_object(get(state, "traits"));
  attachment = js_text::value_to_number(get(traits, "playerAttachment"));
  praise_comfort = js_text::value_to_number(get(traits, "privatePraiseComfort"));
}

// A non-finite value becomes 0.08, and the result is clamped to [0.05, 0.95]. For 0.5 this gives
// shame 0.455, praise comfort 0.47 and resentment 0.35. For 2, clamped to 0.95, it gives 0.1625,
// 0.785 and 0.17.
void TraitEngine::initialize(double value) {
  if (!state.is_null()) return;
  const double x = std::isfinite(value) ? value : 0.08;
  double v = x < 0.95 ? x : 0.95;
  if (!(v > 0.05)) v = 0.05;
  Json settings = default_trait_settings;
  Json& traits = settings["traits"];
  traits["playerAttachment"] = v;
  traits["dogInstinctShame"] = 0.78 - 0.65 * v;
  traits["privatePraiseComfort"] = 0.7 * v + 0.12;
  traits["commandResentment"] = 0.55 - 0.4 * v;
  settings["initialMutableBlock"] = js_text::utf16_to_utf8(stage_block(v));
  state = write_trait_state(settings);
  // Both active-time marks start at zero, so the first review's active gap counts from creation.
  state["activeMs"] = 0;
  state["lastReviewActiveMs"] = 0;
  refresh_cache();
}

// Nothing happens without a state, with an empty id, or when the cleaned text is empty. The
// spacing test uses the newest time among items of the same kind.
void TraitEngine::add_evidence(std::u16string_view id, std::u16string_view kind, std::u16string_view text,
                               double now) {
  if (state.is_null() || id.empty()) return;
  std::u16string cleaned = clean_review_text_view(text);
  if (cleaned.empty()) return;
  bool seen_kind = false;
  double latest = 0;
  for (const EvidenceItem& item : evidence) {
    if (item.kind != kind) continue;
    latest = seen_kind ? std::max(latest, item.at) : item.at;
    seen_kind = true;
  }
  // Example: last meal at 1000000 and now 1500000; 600000 > 500000, so the new meal is dropped.
  if (seen_kind && least_spacing(kind) > now - latest) return;
  // Ids are cut to 160 units before the duplicate test, so two ids sharing those first units count
  // as one.
  const std::u16string cut(id.substr(0, std::min(id.size(), kIdUnits)));
  if (std::any_of(evidence.begin(), evidence.end(), [&](const EvidenceItem& item) { return item.id == cut; })) return;
  evidence.push_back({cut, now, std::u16string(kind), std::move(cleaned), next_sequence++});
  // Past 96 items, pointers are sorted newest first and the 96 newest are kept. The survivors are
  // rebuilt in arrival order. The addresses stay valid because evidence is not touched until
  // survivors is complete.
  if (evidence.size() <= kEvidenceKept) return;
  std::vector<const EvidenceItem*> newest;
  for (const EvidenceItem& item : evidence) newest.push_back(&item);
  std::sort(newest.begin(), newest.end(), [](const EvidenceItem* a, const EvidenceItem* b) { return older(*b, *a); });
  const std::set<const EvidenceItem*> kept(newest.begin(), newest.begin() + kEvidenceKept);
  std::vector<EvidenceItem> survivors;
  for (EvidenceItem& item : evidence) {
    if (kept.count(&item) != 0) survivors.push_back(std::move(item));
  }
  evidence = std::move(survivors);
}

// A missing or falsy id records nothing. The first table row whose event equals the kind supplies
// the evidence kind, with the event's summary as text. Without a row, only a "social.quiet" event
// whose facts give the motive "food" records the fixed hunger text; other kinds are ignored.
void TraitEngine::note_unmet_need(const Json& event_value, double now) {
  const Json& event = js_text::as_object(&event_value);
  const Json* kind_member = get(event, "kind");
  const std::string kind = kind_member != nullptr && kind_member->is_string() ? kind_member->get<std::string>() : "";
  const Json* id = get(event, "id");
  if (!js_text::truthy(id)) return;
  for (const EvidenceEventKind& row : evidence_event_kinds) {
    if (row.event == kind) {
      add_evidence(js_text::to_string(id), js_text::to_utf16(row.evidence), js_text::to_string(get(event, "summary")),
                   now);
      return;
    }
  }
  const Json* motive = get(js_text::as_object(get(event, "facts")), "motive");
  if (kind == "social.quiet" && motive != nullptr && motive->is_string() && motive->get<std::string>() == "food") {
    add_evidence(js_text::to_string(id), u"unmet_need",
                 u"You were hungry with an empty food bowl while the human was present. Their reason is unknown.",
                 now);
  }
}

// Only completed routines with a truthy id whose name has a narration row with a non-empty
// evidence kind are recorded. The "routine:" prefix keeps these ids apart from the "outcome:" ids
// of activities.
void TraitEngine::note_routine(const Json& routine_value, double now) {
  const Json& routine = js_text::as_object(&routine_value);
  const Json* name_member = get(routine, "name");
  const std::string name = name_member != nullptr && name_member->is_string() ? name_member->get<std::string>() : "";
  const Json* status = get(routine, "status");
  const Json* id = get(routine, "id");
  if (status == nullptr || !status->is_string() || status->get<std::string>() != "completed" || !js_text::truthy(id)) {
    return;
  }
  const auto row = std::find_if(routine_narrations.begin(), routine_narrations.end(),
                                [&](const RoutineNarration& entry) { return entry.routine == name; });
  if (row == routine_narrations.end() || row->evidence.empty()) return;
  add_evidence(u"routine:" + js_text::to_string(id), js_text::to_utf16(row->evidence),
               js_text::to_utf16(row->narration) + u". This happened on your own, not a shared invitation.", now);
}

void TraitEngine::note_activity(const Json& result_value, double now) {
  const Json& result = js_text::as_object(&result_value);
  const Json* status = get(result, "status");
  if (status == nullptr || !status->is_string() || status->get<std::string>() != "completed") return;
  const Json* code_member = get(result, "code");
  const std::string code = code_member != nullptr && code_member->is_string() ? code_member->get<std::string>() : "";
  const bool picture = js_text::truthy(get(result, "picture"));
  std::u16string_view kind;
  if (code == "E") {
    kind = u"meal";
  } else if (code == "F" || code == "Q") {
    kind = u"play";
  } else if ((code == "L" || code == "I") && picture) {
    kind = u"art";
  } else if (code == "I") {
    kind = u"explore";
  } else {
    return;
  }
  const std::u16string id = u"outcome:" + js_text::to_string(get(result, "requestId"));
  const Json* target = get(result, "target");
  if (kind == u"art") {
    add_evidence(id, kind,
                 u"You looked at picture " + js_text::to_string(target) + u": " +
                     js_text::to_string(get(result, "picture")) + u". Looking alone does not establish liking it.",
                 now);
    return;
  }
  // The verb starts as the code's own text, and the last matching action row wins because the loop
  // never stops early. Object names work the same way, and only string targets are looked up.
  std::u16string verb = js_text::to_string(code_member);
  for (const ActionWord& row : action_words) {
    if (row.letter == code) verb = js_text::to_utf16(row.word);
  }
  std::u16string object = u"no object";
  if (js_text::truthy(target)) object = js_text::to_string(target);
  if (target != nullptr && target->is_string()) {
    for (const JarObjectName& row : jar_object_names) {
      if (row.target == target->get_ref<const std::string&>()) object = js_text::to_utf16(row.text);
    }
  }
  const Json* summary = get(result, "summary");
  const std::u16string company =
      js_text::truthy(get(result, "shared")) ? u" following a human invitation" : u" on your own";
  // A falsy summary leaves the text ending in ". ".
  add_evidence(id, kind,
               u"Completed " + verb + u" with " + object + company + u". " +
                   (js_text::truthy(summary) ? js_text::to_string(summary) : std::u16string()),
               now);
}

// Items are sorted oldest first, then walked newest first. Items at or before the cursor are
// skipped. Game items past the two newest are skipped and do not use up any of the 12 places. The
// list is reversed so the newest unseen items come back oldest first.
std::vector<EvidenceItem> TraitEngine::pending_evidence() const {
  std::vector<EvidenceItem> ordered = evidence;
  std::stable_sort(ordered.begin(), ordered.end(), older);
  // With no state an empty cursor stands in, so every item counts as unseen.
  const Json& cursor = state.is_null() ? js_text::as_object(nullptr) : js_text::as_object(get(state, "evidenceCursor"));
  std::vector<EvidenceItem> taken;
  std::size_t games = 0;
  for (auto item = ordered.rbegin(); item != ordered.rend() && taken.size() < kPendingShown; ++item) {
    if (!evidence_after_cursor({item->id, item->at}, &cursor)) continue;
    if (item->kind == u"game" && games++ >= kGameItemsShown) continue;
    taken.push_back(*item);
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

// A retry time still ahead blocks the review; a non-finite one counts as 0. Six pending items are
// needed, plus two kinds or six everyday items. Six meals pass on the everyday count; six "art"
// items do not. force skips only the active-time gap, 1200000 by default.
bool TraitEngine::review_due(double now, bool force) const {
  if (state.is_null()) return false;
  if (finite_or(js_text::value_to_number(get(state, "retryAt")), 0) > now) return false;
  const std::vector<EvidenceItem> pending = pending_evidence();
  std::set<std::u16string> kinds;
  std::size_t everyday = 0;
  for (const EvidenceItem& item : pending) {
    kinds.insert(item.kind);
    if (item.kind == u"conversation" || item.kind == u"meal" || item.kind == u"play") ++everyday;
  }
  if (pending.size() < 6 || (kinds.size() < 2 && everyday < 6)) return false;
  if (force) return true;
  const double active = finite_or(js_text::value_to_number(get(state, "activeMs")), 0);
  const double last = finite_or(js_text::value_to_number(get(state, "lastReviewActiveMs")), 0);
  return active - last >= min_active_between_reviews;
}

// The retry mark holds until record_review sets it back to 0.
void TraitEngine::defer_review(double now) {
  if (!state.is_null()) state["retryAt"] = now + kRetryDelay;
}

}  // namespace pimlet
