/*
 * Runs a personality review in three steps that share one TraitReview. build_review snapshots the
 * state and pending evidence, gives the evidence short labels, and writes the request object and
 * prompt. validate_trait_proposal parses the brain's answer and refuses bad or over-broad
 * proposals by throwing. It concludes a no-change answer at once, or else prepares the
 * verification request. apply_review maps labels back to stored ids, applies the proposal with the
 * verifier's verdict, and ends in record_review, which advances the evidence cursor and resets the
 * schedule marks.
 */
#include "memory/trait_engine.h"

#include <cmath>
#include <stdexcept>

#include "memory/js_values.h"
#include "memory/member_reads.h"
#include "memory/narration_markers.h"
#include "memory/personality_tables.h"
#include "memory/review_answers.h"
#include "memory/sentence_compare.h"
#include "memory/trait_state.h"
#include "memory/trait_steps.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

using Json = nlohmann::ordered_json;

// The block limit counts UTF-16 units; the change limit counts entries of "traitChanges".
constexpr std::size_t kBlockUnitsProposed = 650;
constexpr std::size_t kTraitChangesProposed = 2;

const Json* get(const Json& object, const char* name) { return js_text::find_member(&object, name); }

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Every refusal leaves before anything is recorded, so the state stays as it was.
[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

// Each line reads [i] then the quoted text, joined by newlines with none at the end.
std::u16string numbered_lines(const std::vector<std::u16string>& texts) {
  std::u16string lines;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) lines += u'\n';
    lines += u"[" + js_text::number_to_string(static_cast<double>(i)) + u"] " + js_text::quote_js_string(texts[i]);
  }
  return lines;
}

// Only the last two history entries are shown, each cut to its reason and its applied deltas under
// the name "deltas"; members an entry lacks are left out.
Json recent_changes(const Json& state) {
  const Json& history = js_text::as_array(get(state, "history"));
  Json changes = Json::array();
  const std::size_t first = history.size() > 2 ? history.size() - 2 : 0;
  for (std::size_t i = first; i < history.size(); ++i) {
    const Json& entry = js_text::as_object(&history[i]);
    Json change = Json::object();
    if (const Json* reason = get(entry, "reason")) change["reason"] = *reason;
    if (const Json* deltas = get(entry, "appliedDeltas")) change["deltas"] = *deltas;
    changes.push_back(std::move(change));
  }
  return changes;
}

// The key by which a JavaScript Set tells the "trait" members of two changes apart.
std::string trait_key(const Json& change, std::size_t position) {
  const Json* trait = change.is_object() ? get(change, "trait") : nullptr;
  if (trait == nullptr) return "u";
  if (trait->is_string()) return "s:" + trait->get<std::string>();
  if (trait->is_number()) return "n:" + js_text::to_utf8(js_text::number_to_string(trait->get<double>()));
  if (trait->is_boolean()) return trait->get<bool>() ? "b1" : "b0";
  if (trait->is_null()) return "null";
  return "o" + std::to_string(position);
}

// The list must be an array of at most two entries. A null entry is refused with the property-read
// message, and any repeated key is refused.
void check_trait_changes(const Json& proposal) {
  const Json* changes = get(proposal, "traitChanges");
  if (changes == nullptr || !changes->is_array() || changes->size() > kTraitChangesProposed) {
    refuse("invalid trait changes");
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < changes->size(); ++i) {
    const Json& change = (*changes)[i];
    if (change.is_null()) refuse("Cannot read properties of null");
    std::string key = trait_key(change, i);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) refuse("invalid trait changes");
    keys.push_back(std::move(key));
  }
}

// Id and time pairs are what the cursor functions compare.
std::vector<EvidenceStamp> stamps(const std::vector<EvidenceItem>& items) {
  std::vector<EvidenceStamp> result;
  result.reserve(items.size());
  for (const EvidenceItem& item : items) result.push_back({item.id, item.at});
  return result;
}

}  // namespace

// The brain sees labels e0, e1, … in pending order instead of stored ids. evidence_labels keeps
// each pair so apply_review can map cited labels back. The prompt repeats the request's contents
// as text, with traits in the state's order rounded to three decimals. A memory section is added
// only when inputs are given.
TraitReview TraitEngine::build_review(const std::optional<MemoryReviewInputs>& memory_inputs) const {
  if (state.is_null()) refuse("no personality");
  TraitReview review;
  review.state_snapshot = state;
  review.evidence = pending_evidence();
  review.memory_inputs = memory_inputs;
  const Json& traits = js_text::as_object(get(state, "traits"));
  review.bounds = trait_step_bounds(js_text::value_to_number(get(traits, "playerAttachment")));

  const std::u16string block = current_block_text(state);
  Json shown_traits = Json::object();
  for (const auto& [name, value] : traits.items()) {
    shown_traits[name] = js_text::round_decimal(js_text::value_to_number(&value), 3);
  }
  Json shown_evidence = Json::array();
  for (std::size_t i = 0; i < review.evidence.size(); ++i) {
    const EvidenceItem& item = review.evidence[i];
    std::u16string label = u"e" + js_text::number_to_string(static_cast<double>(i));
    Json entry = Json::object();
    entry["id"] = js_text::to_utf8(label);
    entry["kind"] = js_text::to_utf8(item.kind);
    entry["text"] = js_text::to_utf8(item.text);
    shown_evidence.push_back(std::move(entry));
    review.evidence_labels.emplace_back(std::move(label), item.id);
  }
  review.request = Json::object();
  review.request["currentBlock"] = js_text::to_utf8(block);
  review.request["traits"] = shown_traits;
  review.request["evidence"] = std::move(shown_evidence);
  review.request["maxStep"] = review.bounds.max_step;
  review.request["recentChanges"] = recent_changes(state);

  std::u16string& prompt = review.prompt;
  prompt = u"CURRENT PERSONALITY\n" + block + u"\nCURRENT TRAITS\n";
  bool first = true;
  for (const auto& [name, value] : shown_traits.items()) {
    if (!first) prompt += u'\n';
    first = false;
    prompt += js_text::to_utf16(name) + u": " + js_text::number_to_string(value.get<double>());
  }
  prompt += u"\nMAXIMUM TRAIT STEP THIS REVIEW: " + js_text::number_to_string(review.bounds.max_step);
  prompt += u"\nNEW EXPERIENCES (quoted observations)\n";
  for (std::size_t i = 0; i < review.evidence.size(); ++i) {
    if (i > 0) prompt += u'\n';
    prompt += u"[" + review.evidence_labels[i].first + u"] " + review.evidence[i].kind + u": " +
              js_text::quote_js_string(review.evidence[i].text);
  }
  prompt += u"\nRECENT VERIFIED CHANGES\n" + js_text::to_js_json(review.request["recentChanges"]);
  if (memory_inputs) {
    prompt += u"\nMEMORY SELECTION\nSaved memories:\n" + numbered_lines(memory_inputs->saved_memories);
    prompt += u"\nNew source sentences:\n" + numbered_lines(memory_inputs->source_sentences);
    prompt +=
        u"\nInclude memory with integer indices only, for example \"memory\":{\"keep\":[0],\"facts\":[1]}. "
        u"Never copy the source text into the output.\n";
  }
  return review;
}

// A false "shouldChange" concludes the review with "no_change": the state is unchanged but the
// cursor moves past the quoted evidence. A true one must pass every check below in turn before a
// verification request is written.
std::optional<ReviewOutcome> validate_trait_proposal(TraitEngine& engine, TraitReview& review,
                                                     std::u16string_view answer, double now) {
  review.proposal = parse_review_answer(answer);
  const Json& proposal = review.proposal;
  if (proposal.is_null()) refuse("Cannot read properties of null");
  const Json* decision = get(proposal, "shouldChange");
  if (decision == nullptr || !decision->is_boolean()) refuse("missing reflection decision");
  if (!decision->get<bool>()) {
    const Json* reason = get(proposal, "reason");
    const std::u16string detail = clean_review_text(reason != nullptr ? *reason : Json());
    return engine.record_review(review, engine.state, false, u"no_change", detail, now);
  }

  check_trait_changes(proposal);
  const Json* block = get(proposal, "newMutablePersonalityBlock");
  if (block == nullptr || !block->is_string() ||
      js_text::to_utf16(block->get_ref<const std::string&>()).size() > kBlockUnitsProposed) {
    refuse("invalid personality block");
  }
  // The pattern is matched over the whole proposed block from its start.
  if (technical_field_rule().match(js_text::to_utf16(block->get_ref<const std::string&>()), 0).matched) {
    refuse("personality contains technical fields");
  }

  review.kept_proposal =
      normalise_proposal_answer(proposal, engine.state, review.bounds.max_step, review_trait_settings(review.bounds));
  // Citations are read from the normalised proposal, and each must equal one of this review's
  // labels; an empty list is refused.
  const Json& cited = js_text::as_array(get(review.kept_proposal, "evidenceIds"));
  const auto labelled = [&](const Json& id) {
    const std::u16string text = js_text::to_string(&id);
    return std::any_of(review.evidence_labels.begin(), review.evidence_labels.end(),
                       [&](const auto& label) { return label.first == text; });
  };
  if (cited.empty() || !std::all_of(cited.begin(), cited.end(), labelled)) refuse("uncited personality change");

  const std::u16string current = js_text::to_string(get(engine.state, "currentBlock"));
  const std::u16string proposed = js_text::to_string(get(review.kept_proposal, "newMutablePersonalityBlock"));
  const SentenceChanges changes = sentence_changes(current, proposed);
  // Each direction allows at most two sentences, and removals may exceed additions by one at most.
  // Two added and two removed passes; none added and two removed is refused.
  if (changes.added > 2 || changes.removed > 2 || changes.removed > changes.added + 1) {
    refuse("personality rewrite too broad");
  }
  if (!narration_markers(proposed, current, review.evidence, {u"Pimlet"}).empty()) {
    refuse("personality contains episode narration");
  }

  // The verifier sees the same request with the normalised proposal added.
  Json request = review.request;
  request["proposal"] = review.kept_proposal;
  review.verification_request = js_text::to_js_json(request);
  return std::nullopt;
}

// The cursor advances from the snapshot's cursor over the snapshot's evidence, so items that
// arrived during the review stay pending. The active mark comes from the snapshot, so time spent
// reviewing counts toward the next gap. new_state may be this->state itself; it is copied before
// state is replaced.
ReviewOutcome TraitEngine::record_review(const TraitReview& review, const Json& new_state, bool applied,
                                         std::u16string_view reason, std::u16string_view detail, double now) {
  Json recorded = new_state;
  const Json& cursor = js_text::as_object(get(review.state_snapshot, "evidenceCursor"));
  recorded["evidenceCursor"] = advance_evidence_cursor(stamps(review.evidence), &cursor);
  recorded["lastReflectedAt"] = now;
  recorded["lastReviewActiveMs"] = finite_or(js_text::value_to_number(get(review.state_snapshot, "activeMs")), 0);
  recorded["retryAt"] = 0;
  state = std::move(recorded);
  refresh_cache();

  ReviewOutcome outcome;
  outcome.applied = applied;
  outcome.reason = std::u16string(reason);
  outcome.detail = std::u16string(detail);
  // A stored version of 1e300 survives reading; the reported number saturates instead of overflowing.
  outcome.version = saturating_int32(js_text::value_to_number(get(state, "version")));
  return outcome;
}

// Cited labels are mapped back to stored ids, and labels with no match are dropped. Both the
// newest history entry and the record get the review time. The detail prefers a truthy verifier
// reason, else the proposal's reason.
ReviewOutcome TraitEngine::apply_review(const TraitReview& review, std::u16string_view answer, double now) {
  const Json verdict = parse_review_answer(answer);
  Json kept = review.kept_proposal;
  Json ids = Json::array();
  for (const Json& element : js_text::as_array(get(kept, "evidenceIds"))) {
    const std::u16string label = js_text::to_utf16(element.get<std::string>());
    for (const auto& [name, id] : review.evidence_labels) {
      if (name == label) {
        ids.push_back(js_text::to_utf8(id));
        break;
      }
    }
  }
  if (kept.is_object()) kept["evidenceIds"] = std::move(ids);

  const double clock = finite_or(js_text::value_to_number(get(state, "activeMs")), 0);
  Json result = apply_trait_proposal(state, kept, verdict, clock, review.bounds.max_step,
                                     review_trait_settings(review.bounds));
  if (result.contains("record")) {
    result["state"]["history"].back()["reviewedAt"] = now;
    result["record"]["reviewedAt"] = now;
  }
  const Json* verification = get(result, "verification");
  const Json* verifier_reason = verification != nullptr ? get(*verification, "reason") : nullptr;
  const Json* source = js_text::truthy(verifier_reason) ? verifier_reason : get(review.proposal, "reason");
  const std::u16string detail = clean_review_text(source != nullptr ? *source : Json());
  return record_review(review, result["state"], result["applied"].get<bool>(),
                       js_text::to_string(get(result, "reason")), detail, now);
}

}  // namespace pimlet
