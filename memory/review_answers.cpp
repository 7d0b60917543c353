/*
 * Reads the model's review answers into bounded JSON records. parse_review_answer strips code
 * fences and parses the answer. parse_trait_proposal and parse_trait_verdict then read each member
 * with a default, a length cut and an element count cap, so a missing or mistyped member still
 * yields a complete record. trait_changes keeps only changes to traits present in the state and
 * caps each step. normalise_proposal_answer lays the normalised members over the model's own
 * object, and clean_review_text shortens any value for display.
 */
#include "memory/review_answers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "memory/js_values.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kDisplayUnits = 220;

const Json* get(const Json& object, const char* name) { return js_text::find_member(&object, name); }

std::u16string trimmed(const Json* value) { return js_text::string_or(value, u""); }

// The cut counts UTF-16 units before conversion, so 180 units can take more than 180 UTF-8 bytes.
std::string cut_utf8(std::u16string text, std::size_t units) {
  if (text.size() > units) text.resize(units);
  return js_text::utf16_to_utf8(text);
}

// Trimmed texts of an array's elements, each cut to `units`, empty ones skipped, at most `count` kept.
Json text_list(const Json* value, std::size_t units, std::size_t count) {
  Json list = Json::array();
  for (const Json& element : js_text::as_array(value)) {
    // The count caps kept entries; skipped empty elements do not use it up.
    if (list.size() >= count) break;
    const std::u16string text = trimmed(&element);
    if (!text.empty()) list.push_back(cut_utf8(text, units));
  }
  return list;
}

const js_text::Rule& fence_rule() {
  // Either alternative is a fence: leading white space, ``` and an optional "json" plus white
  // space; or white space, ``` and white space reaching the end of the text.
  static const js_text::Rule rule(
      u"^[\\t\\n\\x0B\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]*"
      u"```(?:json)?"
      u"[\\t\\n\\x0B\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]*"
      u"|[\\t\\n\\x0B\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]*"
      u"```"
      u"[\\t\\n\\x0B\\f\\r "
      u"\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]*\\z",
      false, false);
  return rule;
}

Json trait_changes(const Json& answer, const TraitState& state, double max_step) {
  const Json* traits = get(state, "traits");
  const Json& known = js_text::as_object(traits);
  Json changes = Json::array();
  for (const Json& element : js_text::as_array(get(answer, "traitChanges"))) {
    // At most 8 changes are kept; a skipped entry does not count toward the 8.
    if (changes.size() >= 8) break;
    const Json& change = js_text::as_object(&element);
    const std::string name = js_text::utf16_to_utf8(trimmed(get(change, "trait")));
    // A change to a trait absent from the state's traits object is dropped.
    if (name.empty() || traits == nullptr || !traits->is_object() || get(known, name.c_str()) == nullptr) continue;
    const double current = js_text::unit_or(get(known, name.c_str()), 0.5);
    const double target = js_text::unit_or(get(change, "target"), current);
    // Rounding to four decimals first means a gap below 0.00005 counts as no change.
    const double delta = js_text::round_decimal(target - current, 4);
    if (delta == 0) continue;
    const double wish = std::fabs(js_text::signed_unit(get(change, "applyNow")));
    // The step is the smallest of the requested size, the distance and max_step; its sign comes
    // from delta, never from applyNow. Example: current 0.4, target 0.9, applyNow -0.3 and
    // max_step 0.1 give delta 0.5, step 0.1 and applyNow +0.1.
    const double step = js_text::round_decimal(std::min({wish, std::fabs(delta), max_step}), 4);
    if (step == 0) continue;
    Json kept = Json::object();
    kept["trait"] = name;
    kept["target"] = target;
    kept["applyNow"] = js_text::round_decimal(delta < 0 ? -step : step, 4);
    kept["reason"] = cut_utf8(trimmed(get(change, "reason")), 180);
    changes.push_back(std::move(kept));
  }
  return changes;
}

}  // namespace

Json parse_review_answer(std::u16string_view answer) {
  std::u16string text(answer);
  // Each round erases the first fence match, so an answer with both an opening and a closing fence
  // needs both rounds.
  for (int round = 0; round < 2; ++round) {
    const js_text::Match found = fence_rule().match(text, 0);
    if (!found.matched) break;
    const auto [start, end] = found.groups[0];
    text.erase(start, end - start);
  }
  try {
    return parse_json<Json>(js_text::utf16_to_utf8(text));
  } catch (const std::exception& error) {
    // The reader prefixes the parser's own message; the answer's refusal names it once.
    std::string_view reason = error.what();
    constexpr std::string_view kReaderPrefix = "Invalid JSON: ";
    if (reason.substr(0, kReaderPrefix.size()) == kReaderPrefix) reason.remove_prefix(kReaderPrefix.size());
    throw std::runtime_error("invalid JSON: " + std::string(reason));
  }
}

TraitProposal parse_trait_proposal(const Json& answer_value, const TraitState& state, double max_step) {
  const Json& answer = js_text::as_object(&answer_value);
  // A non-finite or negative max_step becomes 0, which makes every step 0 so no trait change
  // survives.
  max_step = std::isfinite(max_step) ? std::max(max_step, 0.0) : 0.0;
  const bool should_change = js_text::is_true(get(answer, "shouldChange"));
  std::u16string kind = trimmed(get(answer, "changeKind"));
  if (kind.empty()) kind = should_change ? u"personality_nudge" : u"no_change";
  std::u16string block = trimmed(get(answer, "newMutablePersonalityBlock"));
  // An empty block falls back to the state's current block, so every proposal carries a block.
  if (block.empty()) block = current_block_text(state);
  const double confidence = js_text::value_to_number(get(answer, "confidence"));

  TraitProposal proposal = Json::object();
  proposal["shouldChange"] = should_change;
  proposal["changeKind"] = cut_utf8(kind, 80);
  // Evidence ids are not shortened, but at most 16 are kept.
  proposal["evidenceIds"] = text_list(get(answer, "evidenceIds"), SIZE_MAX, 16);
  proposal["reason"] = cut_utf8(trimmed(get(answer, "reason")), 400);
  proposal["newMutablePersonalityBlock"] = cut_utf8(block, kMaxBlockUnits);
  proposal["traitChanges"] = trait_changes(answer, state, max_step);
  // The emotion lists are always emitted empty, whatever the answer held.
  proposal["emotionTargetChanges"] = Json::array();
  proposal["emotionSensitivityChanges"] = Json::array();
  proposal["rollbackHooks"] = text_list(get(answer, "rollbackHooks"), 180, 6);
  // Confidence outside [0, 1] is clamped, so 1.7 becomes 1; NaN or infinity becomes 0.
  proposal["confidence"] = std::isfinite(confidence) ? std::clamp(confidence, 0.0, 1.0) : 0.0;
  return proposal;
}

TraitVerdict parse_trait_verdict(const Json& answer_value) {
  const Json& answer = js_text::as_object(&answer_value);
  const bool approved = js_text::is_true(get(answer, "approved"));
  std::u16string risk = trimmed(get(answer, "risk"));
  if (risk.empty()) risk = approved ? u"low" : u"rejected";
  TraitVerdict verdict = Json::object();
  verdict["approved"] = approved;
  verdict["risk"] = cut_utf8(risk, 60);
  verdict["reason"] = cut_utf8(trimmed(get(answer, "reason")), 400);
  verdict["failedCriteria"] = text_list(get(answer, "failedCriteria"), 80, 12);
  verdict["retryInstruction"] = cut_utf8(trimmed(get(answer, "retryInstruction")), 320);
  return verdict;
}

Json normalise_proposal_answer(const Json& answer, const TraitState& stored, double max_step, const Json& settings) {
  // The stored state is read again with the settings before the answer is parsed against it.
  const TraitState state = read_trait_state(&stored, settings);
  Json kept = Json::object();
  for (const auto& [key, value] : js_text::as_object(&answer).items()) {
    // The model's other members, including unknown ones, pass through as written.
    if (key != "emotionTargetDeltas" && key != "emotionSensitivityDeltas") kept[key] = value;
  }
  const TraitProposal proposal = parse_trait_proposal(answer, state, max_step);
  // Normalised members overwrite the model's values of the same name.
  for (const auto& [key, value] : proposal.items()) kept[key] = value;
  return kept;
}

std::u16string clean_review_text(const Json& value) {
  const std::u16string text = js_text::to_string(&value);
  std::u16string out;
  bool blank = false;
  // The loop mirrors collapse_whitespace over String(value): a blank is written only between
  // non-space units once output exists, so both ends come out trimmed.
  for (const char16_t unit : text) {
    if (js_text::is_space(unit)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(u' ');
    blank = false;
    out.push_back(unit);
    if (out.size() >= kDisplayUnits) break;
  }
  if (out.size() > kDisplayUnits) out.resize(kDisplayUnits);
  return out;
}

std::u16string clean_review_text_view(std::u16string_view text) {
  // Wrapping the text as a JSON string sends it through the same String conversion as any other
  // value.
  return clean_review_text(Json(js_text::utf16_to_utf8(text)));
}

}  // namespace pimlet
