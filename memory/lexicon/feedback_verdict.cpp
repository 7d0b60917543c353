/*
 * Decides whether an utterance is praise, a scolding or neither. feedback_verdict guards
 * whole_verdict, which judges the whole trimmed text through sentence_feedback_verdict and, only
 * when that gives nothing, retries the first sentence for a scolding alone.
 * sentence_feedback_verdict picks a candidate from the praise and scold checks, then
 * is_non_feedback may veto it on any of many signs of a request, question, idiom or disclosure.
 * accumulate_named_levels merges lists of named levels by name.
 */
#include "memory/lexicon/feedback_verdict.h"

#include <stdexcept>
#include <string>

#include "memory/lexicon/request_lexicon.h"
#include "memory/lexicon/utterance_lexicon.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

// Only the matched flag of a search from index 0 is kept; any groups are dropped.
bool matches(const js_text::Rule& rule, std::u16string_view text) { return rule.match(text, 0).matched; }

// Commas do not end a sentence, so only these four marks can split off a first sentence.
bool has_sentence_mark(char16_t unit) { return unit == u'.' || unit == u'!' || unit == u'?' || unit == u';'; }

FeedbackVerdict whole_verdict(std::u16string_view utterance) {
  const std::u16string_view trimmed = js_text::trim_view(utterance);
  // A quoted opening rules out both the whole verdict and the first-sentence fallback below.
  if (matches(quote_open_rule(), trimmed)) return FeedbackVerdict::none;
  const NormalizedUtterance normal = normalize_utterance(trimmed);
  // A retraction found in the whole text also stops the fallback, so a later sentence can take
  // back a scolding made in the first.
  if (is_retraction(normal.text)) return FeedbackVerdict::none;

  const FeedbackVerdict verdict = sentence_feedback_verdict(trimmed, normal);
  // The empty check keeps the scan from running on nothing; an empty text has no words, so the
  // verdict above is already none.
  if (verdict != FeedbackVerdict::none || trimmed.empty()) return verdict;

  std::size_t end = 0;
  while (end < trimmed.size() && !has_sentence_mark(trimmed[end])) ++end;
  // With no mark the text is a single sentence, and it was judged above.
  if (end == trimmed.size()) return FeedbackVerdict::none;
  const std::u16string_view first = trimmed.substr(0, end);
  const NormalizedUtterance first_normal = normalize_utterance(first);
  // Only the strict scold rule opens the fallback; soft scoldings, hostile words and the other
  // scold checks count for the whole text alone. The first sentence must still pass the full
  // verdict, so one that also matches praise becomes a praise candidate and is dropped.
  if (!matches(scold_rule(), first_normal.text)) return FeedbackVerdict::none;
  return sentence_feedback_verdict(first, first_normal) == FeedbackVerdict::scold ? FeedbackVerdict::scold
                                                                                  : FeedbackVerdict::none;
}

// A soft praise phrase that leads into a command is taken as a friendly opening, not praise.
bool is_soft_praise(std::u16string_view text) {
  return matches(soft_praise_rule(), text) && !matches(soft_praise_command_rule(), text) && !is_command_request(text);
}

// Only the first matching disclosure row decides; later rows are not tried. For a warm row, any
// warm negation makes the result false. The punctuated command rule runs on the raw text, the rest
// on the normal form.
bool says_disclosure(std::u16string_view raw, std::u16string_view text) {
  if (text.empty()) return false;
  for (const auto& entry : disclosure_rules()) {
    if (!matches(entry.rule, text)) continue;
    if (entry.flag != 0) {
      for (const auto& rule : warm_negation_rules()) {
        if (matches(rule, text)) return false;
      }
    }
    return !is_command_request(text) && !matches(punctuated_command_rule(), raw) && !is_plea_for_help(text);
  }
  return false;
}

}  // namespace

FeedbackVerdict feedback_verdict(std::u16string_view utterance) {
  try {
    return whole_verdict(utterance);
  } catch (const std::runtime_error&) {
    // A text the rule engine cannot finish (its match limits) is no feedback; the turn must go on.
    return FeedbackVerdict::none;
  }
}

FeedbackVerdict sentence_feedback_verdict(std::u16string_view raw, const NormalizedUtterance& normal) {
  if (normal.words.empty()) return FeedbackVerdict::none;
  FeedbackVerdict candidate = FeedbackVerdict::praise;
  // Praise, full or soft, is tried first, so a sentence that matches both praise and scold checks
  // is a praise candidate; the veto applies to either.
  if (!matches(praise_rule(), normal.text) && !is_soft_praise(normal.text)) {
    if (!is_scold_sentence(normal.text)) return FeedbackVerdict::none;
    candidate = FeedbackVerdict::scold;
  }
  return is_non_feedback(raw, normal) ? FeedbackVerdict::none : candidate;
}

bool is_scold_sentence(std::u16string_view text) {
  if (matches(scold_rule(), text)) return true;
  if (matches(soft_scold_rule(), text) && !matches(soft_scold_command_rule(), text) && !is_command_request(text)) {
    return true;
  }
  if (matches(hostile_rule(), text) && matches(dog_word_rule(), text)) return true;
  const auto& phrases = dont_do_that_phrases();
  // The last entry is skipped here and counted only as an exact match of the whole text.
  for (std::size_t i = 0; i + 1 < phrases.size(); ++i) {
    if (js_text::includes(text, phrases[i])) return true;
  }
  if (matches(stop_stealing_request_rule(), text) || matches(stop_stealing_rule(), text)) return true;
  return matches(no_biting_rule(), text) || text == phrases.back();
}

bool is_non_feedback(std::u16string_view raw, const NormalizedUtterance& normal) {
  const std::u16string_view text = normal.text;
  // Compared with the full normal text, so a surrounding please stops a match; only the quiet and
  // talk-more sets below are checked with please stripped.
  if (dont_touch_phrases().count(text) != 0) return true;

  std::size_t start = 0;
  // Example: words please, be, quiet, please give start 1 and end 3, so words 1 and 2 are joined;
  // if every word is please the range is empty.
  std::size_t end = normal.words.size();
  while (start < end && normal.words[start] == u"please") ++start;
  while (end > start && normal.words[end - 1] == u"please") --end;
  const std::u16string unpleased = join_words(normal.words, start, end);
  if (quiet_phrases().count(unpleased) != 0 || talk_more_phrases().count(unpleased) != 0) return true;

  if (matches(invocation_rule(), text) || matches(banishment_rule(), text) || matches(acknowledgement_rule(), text) ||
      matches(say_so_rule(), text)) {
    return true;
  }

  const bool request_frame = matches(request_frame_rule(), text);
  const js_text::Match wish = wish_rule().match(text, 0);
  // A wish counts only when a verb form appears after the end of the wish match, and not with a
  // request frame or a punctuated command.
  if (wish.matched && !request_frame && !matches(punctuated_command_rule(), raw) &&
      matches(verb_form_rule(), text.substr(wish.groups[0].second))) {
    return true;
  }
  if (!request_frame && matches(self_intent_rule(), text) && matches(action_verb_rule(), text)) return true;

  if (says_disclosure(raw, text)) return true;
  if (is_inventory_claim(text) || is_retraction(text)) return true;
  for (const auto& rule : idiom_rules()) {
    if (matches(rule, text)) return true;
  }
  if (matches(dont_guard_rule(), text)) return true;
  if (is_plea_for_help(text)) return true;
  if ((matches(condition_word_rule(), text) || matches(after_rule(), mark_go_after(text))) && has_command_verb(text)) {
    return true;
  }
  if (matches(codeword_rule(), text) && has_command_verb(text)) return true;
  if (is_multi_step_command(text) || is_conditional_command(text)) return true;
  if (matches(attack_verb_rule(), text) &&
      (matches(allowed_question_rule(), text) || (matches(no_wait_rule(), text) && matches(is_that_rule(), text)))) {
    return true;
  }

  // The address prefix is cut before the anchored wellbeing and identity rules; if nothing is
  // left, the full text is used.
  const js_text::Match prefix = address_prefix_rule().match(text, 0);
  std::u16string_view addressed = js_text::trim_view(text.substr(prefix.matched ? prefix.groups[0].second : 0));
  if (addressed.empty()) addressed = text;
  if (matches(wellbeing_question_rule(), addressed) || matches(identity_question_rule(), addressed)) return true;

  for (const auto& story : story_requests()) {
    if (story.size() <= text.size() && js_text::includes(text, story)) return true;
  }
  return false;
}

// Example: accumulator joy 1 with additions joy 0.5 and trust 2 becomes joy 1.5, trust 2; a name
// repeated in additions adds into the same entry.
void accumulate_named_levels(NamedLevels& accumulator, const NamedLevels& additions) {
  for (const auto& addition : additions) {
    bool found = false;
    for (auto& entry : accumulator) {
      if (entry.name == addition.name) {
        entry.level += addition.level;
        found = true;
        break;
      }
    }
    // A zero level, negative zero included, is stored as plain 0.0.
    if (!found) accumulator.push_back({addition.name, addition.level == 0 ? 0.0 : addition.level});
  }
}

}  // namespace pimlet
