/*
 * Turns an utterance into a praise or scold cue of named emotion deltas, and applies cues to
 * emotion levels once per utterance key. classify_praise_scold takes the verdict from
 * feedback_verdict, falling back to good-dog praise. It then sums the deltas of every
 * feedback_cue_rules row of that kind whose phrases or words occur in the normalized text.
 * apply_praise_scold keeps, in the caller's records, how far each key's cues actually moved every
 * emotion, so a revised or withdrawn cue applies only the difference from what is already in
 * place.
 */
#include "memory/emotions/praise_scold.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "life/emotion_words.h"
#include "memory/lexicon/feedback_lexicon.h"
#include "memory/lexicon/feedback_verdict.h"
#include "memory/lexicon/utterance_matchers.h"

namespace pimlet {
namespace {

// A row without phrases or words matches every utterance of its kind. Padded phrases are searched
// in the space-framed text, so " bad dog " is not found in " bad doggo "; words are compared
// against the normalized word list.
bool row_applies(const FeedbackCueRule& row, const NormalizedUtterance& normal, std::u16string_view framed) {
  if (row.phrases.empty() && row.words.empty()) return true;
  for (const auto& phrase : row.padded_phrases) {
    if (framed.find(phrase) != std::u16string_view::npos) return true;
  }
  for (const auto& word : row.words) {
    if (js_text::contains(normal.words, word)) return true;
  }
  return false;
}

// Overwrites the level of an existing name or appends it, so each name appears once.
void set_named(NamedLevels& levels, std::u16string_view name, double value) {
  for (auto& entry : levels) {
    if (entry.name == name) {
      entry.level = value;
      return;
    }
  }
  levels.push_back({std::u16string(name), value});
}

}  // namespace

bool PraiseScoldCue::equal(const std::optional<PraiseScoldCue>& a, const std::optional<PraiseScoldCue>& b) {
  // If either side is absent they are equal only when both are; effects are compared by position,
  // so the same deltas in another order are unequal.
  if (!a || !b) return !a && !b;
  if (a->kind != b->kind || a->effects.size() != b->effects.size()) return false;
  for (std::size_t i = 0; i < a->effects.size(); ++i) {
    if (a->effects[i].name != b->effects[i].name || !(a->effects[i].level == b->effects[i].level)) return false;
  }
  return true;
}

std::optional<PraiseScoldCue> classify_praise_scold(std::u16string_view words) {
  FeedbackVerdict verdict = feedback_verdict(words);
  if (verdict == FeedbackVerdict::none) {
    if (!is_good_dog_praise(words)) return std::nullopt;
    verdict = FeedbackVerdict::praise;
  }
  const NormalizedUtterance normal = normalize_utterance(words);
  const std::u16string framed = u" " + normal.text + u" ";

  NamedLevels emotions;
  NamedLevels relations;
  bool any_emotion = false;
  bool any_relation = false;
  for (const auto& row : feedback_cue_rules()) {
    if (row.kind != static_cast<std::int32_t>(verdict) || !row_applies(row, normal, framed)) continue;
    accumulate_named_levels(emotions, row.emotion_deltas);
    accumulate_named_levels(relations, row.relation_deltas);
    any_emotion = any_emotion || !row.emotion_deltas.empty();
    any_relation = any_relation || !row.relation_deltas.empty();
  }

  const bool scold = verdict == FeedbackVerdict::scold;
  PraiseScoldCue cue{scold ? u"scold" : u"praise", {}};
  // Emotion deltas from matched rows win; if none carried any, a scold falls back to
  // default_scold_emotions and a praise starts with no effects.
  if (any_emotion) {
    cue.effects = std::move(emotions);
  } else if (scold) {
    cue.effects = default_scold_emotions();
  }
  if (any_relation) {
    // The bond reaches the feelings as affection and trust.
    const auto affinity = find_named_value(relations, u"affinity");
    // A relation value replaces, not adds to, an emotion of the same name, and zero values are
    // skipped: affinity 0.012 becomes affection 0.012.
    if (affinity && *affinity != 0) set_named(cue.effects, u"affection", *affinity);
    const auto trust = find_named_value(relations, u"trust");
    if (trust && *trust != 0) set_named(cue.effects, u"trust", *trust);
  }
  return cue;
}

std::optional<PraiseScoldCue> apply_praise_scold(std::vector<PraiseScoldRecord>& records, std::u16string_view key,
                                                 const std::optional<PraiseScoldCue>& cue, NamedLevels& levels) {
  const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.key == key; });
  const std::optional<PraiseScoldCue> none;
  const std::optional<PraiseScoldCue>& previous = record != records.end() ? record->cue : none;
  // An unchanged cue, including no cue for a key with nothing recorded, returns nothing and
  // touches neither levels nor records.
  if (PraiseScoldCue::equal(cue, previous)) return std::nullopt;

  const NamedLevels before = clamp_emotions(levels);
  NamedLevels requested;
  if (record != records.end()) {
    // Names this key already moved come first, so an emotion the new cue drops is still requested
    // and its old amount undone.
    for (const auto& amount : record->applied) requested.push_back({amount.name, 0});
  }
  if (cue) {
    for (const auto& effect : cue->effects) {
      if (!find_named_value(requested, effect.name)) requested.push_back({effect.name, 0});
    }
  }
  const NamedLevels no_amounts;
  const NamedLevels& old_amounts = record != records.end() ? record->applied : no_amounts;
  for (auto& change : requested) {
    const double wanted = cue ? find_named_value(cue->effects, change.name).value_or(0) : 0;
    // Each request is the wanted delta minus what this key already applied: with 0.13 irritation
    // applied, a new cue wanting 0.045 asks for -0.085, and no cue asks for -0.13.
    change.level = wanted - find_named_value(old_amounts, change.name).value_or(0);
  }

  NamedLevels after = before;
  apply_emotion_steps(after, requested);
  NamedLevels applied;
  applied.reserve(requested.size());
  for (const auto& change : requested) {
    // The record keeps what apply_emotion_steps really moved, not the request, so if a level moves
    // only 0.05 of a requested 0.13, a later undo takes back 0.05.
    const double moved =
        find_named_value(after, change.name).value_or(0) - find_named_value(before, change.name).value_or(0);
    applied.push_back({change.name, find_named_value(old_amounts, change.name).value_or(0) + moved});
  }

  // From here only moves and one push_back (which leaves the list as it was if it throws), so levels
  // and records change together or not at all.
  PraiseScoldCue result{cue ? cue->kind : u"revised", std::move(requested)};
  std::optional<PraiseScoldCue> kept = cue;
  if (record != records.end()) {
    record->cue = std::move(kept);
    record->applied = std::move(applied);
  } else {
    records.push_back({std::u16string(key), std::move(kept), std::move(applied)});
    // Past the limit the oldest record is dropped, and a later cue for its key is treated as that
    // key's first.
    if (records.size() > praise_scold_record_limit) records.erase(records.begin());
  }
  levels = std::move(after);
  return result;
}

}  // namespace pimlet
