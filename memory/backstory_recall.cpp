// The backstory members of the conversation's store.

#include <algorithm>

#include "memory/backstory.h"
#include "memory/cached_memory_store.h"
#include "memory/memory_text.h"
#include "text/js_rule.h"

namespace pimlet {
namespace {

// Gate for find_backstory: a question matching none of these general past words or story names
// gets no story.
const js_text::Rule& past_trigger_rule() {
  static const js_text::Rule rule(
      u"\\b(?:past|backstory|before|ever|used to|were you|did you|about yourself|"
      u"your (?:story|history|life|secrets?)|tell me a story|who have you met|met anyone famous|another story|"
      u"another memory|different story|different memory|"
      // The persons, places and motifs of the stored stories.
      u"olga|bakery|tamsin|lighthouse|gull point|bram|ferry|willowrun|thistledown|goose|bells?|quill|wizard|"
      u"frostmere|pell|orchard|marmalade|sausages|prickle|hedgehog|oskar|kite|three kettles)\\b",
      true, false);
  return rule;
}

// Removed from the question before keywords are taken, so generic question words never score
// against a story.
const js_text::Rule& question_words_rule() {
  static const js_text::Rule rule(
      u"\\b(?:past|backstory|before|ever|used to|who|were|did|know|tell|story|history|life|another|different|"
      u"memory|yourself|something|met|anyone|famous)\\b",
      true, false);
  return rule;
}

// A match gives a base of 3, which meets the threshold alone, so an explicit request returns a
// story whenever any backstory record is eligible.
const js_text::Rule& explicit_request_rule() {
  static const js_text::Rule rule(
      u"\\b(?:past|backstory|before|used to|who were you|about yourself|tell me a story|who have you met|"
      u"met anyone famous|another (?:story|memory)|different (?:story|memory)|your (?:story|history|life))\\b",
      true, false);
  return rule;
}

const js_text::Rule& bells_rule() {
  static const js_text::Rule rule(u"\\bbells?\\b", true, false);
  return rule;
}

bool is_backstory(const MemoryRecord& record) { return record.source == u"backstory"; }

}  // namespace

// One more than the highest recallOrder among backstory records, this one included; orders 0, 2
// and 5 give 6.
std::u16string CachedMemoryStore::recall_backstory(MemoryRecord& record) {
  double latest = 0;
  for (const MemoryRecord& other : records) {
    if (is_backstory(other)) latest = std::max(latest, other.recallOrder);
  }
  record.recallOrder = latest + 1;
  return render_backstory_recall(record);
}

std::u16string CachedMemoryStore::next_backstory_story() {
  MemoryRecord* least = nullptr;
  for (MemoryRecord& record : records) {
    if (!is_backstory(record) || record.id == kBellStoryId) continue;
    // Strict < so equal orders keep the earliest record in the list.
    if (least == nullptr || record.recallOrder < least->recallOrder) least = &record;
  }
  return least == nullptr ? std::u16string() : recall_backstory(*least);
}

std::u16string CachedMemoryStore::backstory_for_question(std::u16string_view question) {
  MemoryRecord* found = find_backstory(question);
  return found == nullptr ? std::u16string() : recall_backstory(*found);
}

MemoryRecord* CachedMemoryStore::find_backstory(std::u16string_view question) {
  if (!past_trigger_rule().test(question)) return nullptr;
  const std::vector<std::u16string> words = memory_keywords(replace_all_matches(question, question_words_rule(), u""));
  const int base = explicit_request_rule().test(question) ? 3 : 0;
  const bool mentions_bells = bells_rule().test(question);

  MemoryRecord* best = nullptr;
  // best_score starts at 0, so a story needs a positive score to be chosen at all.
  int best_score = 0;
  for (MemoryRecord& record : records) {
    if (!is_backstory(record)) continue;
    const bool bell_story = record.id == kBellStoryId;
    // The bell story is eligible only when the question names a bell.
    if (bell_story && !mentions_bells) continue;
    int score = base;
    const std::vector<std::u16string>& text_words = record.text_keywords();
    for (const std::u16string& word : words) {
      if (std::find(record.tags.begin(), record.tags.end(), word) != record.tags.end()) {
        // A tag hit scores 3 and a text keyword 1, so one tag or three text words reach the
        // threshold; text_keywords must be sorted for binary_search.
        score += 3;
      } else if (bell_story && (word == u"bell" || word == u"bells")) {
        score += 3;
      } else if (std::binary_search(text_words.begin(), text_words.end(), word)) {
        score += 1;
      }
    }
    // A tie goes to the less recently recalled story.
    if (score > best_score || (best != nullptr && score == best_score && best->recallOrder > record.recallOrder)) {
      best = &record;
      best_score = score;
    }
  }
  // A best score under 3 yields nullptr even when some story matched a word.
  return best_score >= 3 ? best : nullptr;
}

}  // namespace pimlet
