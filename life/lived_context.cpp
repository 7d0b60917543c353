// The lived context: the prompt section that reminds the companion of his own life in the jar — the
// wants he still has, the shared routines he has come to expect, and what he sensed of the things the
// moment is about.

#include <algorithm>
#include <cmath>
#include <set>

#include "life/action_codes.h"
#include "life/life_state.h"
#include "life/state_block.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// Cap in UTF-16 code units on the joined lines. The cut happens after joining, so the last kept
// line can end mid-word. The heading and the final newline are added outside the cap.
constexpr std::size_t max_body_units = 1800;
// At most this many knowledge records survive scoring. Only those whose target the block lists are
// printed, so fewer may appear.
constexpr std::size_t max_told_knowledge = 3;
constexpr std::size_t max_familiar_patterns = 4;
constexpr double recent_ms = 2'592'000'000;  // 30 days

const Json* member(const Json& object, const char* name) { return js_text::member(&object, name); }

std::string string_of(const Json* value) { return json_to_utf8_text(value); }

// NaN and infinities become 0, so a missing lastReinforcedAt reads as reinforced at time 0.
double number_or_zero(const Json* value) {
  const double n = js_text::value_to_number(value);
  return std::isfinite(n) ? n : 0;
}

// A target of "-" counts as present in any block. Any other target must be listed by the block.
bool present(std::u16string_view block, std::string_view target) {
  return target == "-" || block_lists_target(block, target);
}

// Status is checked before readiness: a running want reads "in progress" even when ready is set.
// Otherwise a nonzero ready gives "ready to reconsider", else the line says it waits for its
// trigger. A code with no verb prints the word "undefined".
std::string want_line(const Want& want) {
  const std::optional<std::string_view> verb = jar_verb_of(want.code);
  const std::string state = want.status == "running" ? "in progress"
                            : want.ready != 0        ? "ready to reconsider"
                                                     : "waiting for " + want.trigger;
  return "Want: " + std::string(verb.value_or("undefined")) + " " + want.target + "; " + state + " (" + want.code +
         ":" + want.target + ").";
}

// Reads cue, code, target and evidenceCount from the disposition's metadata. A cue or code with no
// text still yields a line, with "undefined" in its place.
std::string pattern_line(const Json& disposition) {
  const Json& metadata = js_text::as_object(member(disposition, "metadata"));
  const std::optional<std::string_view> event = human_event_text(string_of(member(metadata, "cue")));
  const std::optional<std::string_view> verb = jar_verb_of(string_of(member(metadata, "code")));
  return "Familiar shared pattern (" + string_of(member(metadata, "evidenceCount")) +
         " occasions): when " + std::string(event.value_or("undefined")) + ", you " +
         std::string(verb.value_or("undefined")) + " " + string_of(member(metadata, "target")) + ".";
}

std::string encounter_line(const Json& record) {
  const Json& metadata = js_text::as_object(member(record, "metadata"));
  return "Encountered " + string_of(member(metadata, "target")) + " (" + string_of(member(record, "topic")) + "; " +
         string_of(member(metadata, "sense")) + "): " + string_of(member(record, "text"));
}

// Maximal runs of a-z and 0-9 of the lower-cased text, each once.
std::set<std::string> query_words(std::string_view text) {
  const std::string lowered = lower_utf8(std::string(text));
  std::set<std::string> words;
  std::string word;
  // The appended space flushes a word that runs to the end of the text. Only ASCII letters and
  // digits count, so accented letters split words: "Café-au-lait 2" gives {2, au, caf, lait}.
  for (const char c : lowered + ' ') {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
    } else if (!word.empty()) {
      words.insert(std::move(word));
      word.clear();
    }
  }
  return words;
}

// The search text is the lower-cased domain, topic, text and every tag, separated by spaces.
// Lookups are by substring, so the word "cat" also hits "category".
std::string haystack(const Json& record) {
  std::string text = string_of(member(record, "domain")) + " " + string_of(member(record, "topic")) + " " +
                     string_of(member(record, "text"));
  for (const Json& tag : js_text::as_array(member(record, "tags"))) text += " " + string_of(&tag);
  return lower_utf8(std::move(text));
}

}  // namespace

// Keeps dispositions that are strong, seen at least three times and reinforced within recent_ms,
// strongest first. Strong needs |valence| ≥ 0.1, strength ≥ 0.25 and confidence ≥ 0.3. It also
// needs confidence×strength ≥ 0.35, or ≥ 0.25 when metadata sets highImpactEvidence. Example:
// strength 0.5 and confidence 0.6 give weight 0.3, which passes only with that flag.
Json LifeState::familiar_patterns() const {
  const double time = now();
  std::vector<const Json*> chosen;
  for (const auto& [key, disposition] : dispositions) {
    const double valence = json_signed_unit_or(member(disposition, "valence"), 0);
    const double strength = json_unit_or(member(disposition, "strength"), 0);
    const double confidence = json_unit_or(member(disposition, "confidence"), 0);
    const Json& metadata = js_text::as_object(member(disposition, "metadata"));
    const double weight = confidence * strength;
    const bool strong = std::abs(valence) >= 0.1 && strength >= 0.25 && confidence >= 0.3 &&
                        (weight >= 0.35 || (weight >= 0.25 && js_text::is_true(member(metadata, "highImpactEvidence"))));
    const Json* evidence_count = member(metadata, "evidenceCount");
    const double count = js_text::value_to_number(evidence_count);
    // A missing count, or one that is not a finite number, fails rather than counting as 0.
    const bool evidenced = evidence_count != nullptr && std::isfinite(count) && count >= 3;
    const bool recent = time - number_or_zero(member(disposition, "lastReinforcedAt")) < recent_ms;
    if (strong && evidenced && recent) chosen.push_back(&disposition);
  }
  // The stable sort keeps map order among equal strengths. It re-reads strength with
  // number_or_zero, not json_unit_or.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Json* a, const Json* b) {
    return number_or_zero(member(*a, "strength")) > number_or_zero(member(*b, "strength"));
  });
  if (chosen.size() > max_familiar_patterns) chosen.resize(max_familiar_patterns);
  Json patterns = Json::array();
  for (const Json* disposition : chosen) patterns.push_back(*disposition);
  return patterns;
}

// Lines come in a fixed order. First open wants whose target the block lists, then familiar
// patterns, which are not filtered by the block, then matched knowledge. With no lines the result
// is empty rather than a bare heading.
std::u16string LifeState::lived_context(std::u16string_view block, std::u16string_view query) const {
  std::vector<std::string> lines;
  for (const Want& want : open_want_copies()) {
    if (present(block, want.target)) lines.push_back(want_line(want));
  }
  for (const Json& disposition : familiar_patterns()) lines.push_back(pattern_line(disposition));

  // With no query, the last encounter target serves as the query text.
  const std::set<std::string> words =
      query_words(query.empty() ? last_encounter_target : js_text::utf16_to_utf8(query));
  std::vector<std::pair<double, const Json*>> scored;
  for (const Json& record : knowledge) {
    const std::string text = haystack(record);
    // Each record starts at 0.75 and gains 1 per distinct query word found in it, so any score
    // above 0.75 means at least one hit. Example: words {ball, red} against "red balloon" score
    // 2.75.
    double score = 0.75;
    for (const std::string& word : words) {
      if (text.find(word) != std::string::npos) score += 1;
    }
    if (score > 0.75) scored.emplace_back(score, &record);
  }
  // Highest score first. Among ties the earlier records in knowledge keep their order and win the
  // slots.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (scored.size() > max_told_knowledge) scored.resize(max_told_knowledge);
  // The cut to max_told_knowledge came before this block check. A record whose target is absent
  // still uses up a slot, and a lower-scored one does not replace it.
  for (const auto& [score, record] : scored) {
    const Json& metadata = js_text::as_object(member(*record, "metadata"));
    if (present(block, string_of(member(metadata, "target")))) lines.push_back(encounter_line(*record));
  }

  if (lines.empty()) return u"";
  std::string body;
  for (const std::string& line : lines) {
    if (!body.empty()) body += '\n';
    body += line;
  }
  std::u16string wide = js_text::utf8_to_utf16(body);
  if (wide.size() > max_body_units) wide.resize(max_body_units);
  return u"LIVED CONTEXT\n" + wide + u"\n";
}

}  // namespace pimlet
