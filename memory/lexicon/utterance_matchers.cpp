/*
 * Answers yes-or-no questions about a sentence by combining the lexicon's rules with word-by-word
 * scans over string views. is_command_request strips polite framing before judging the remaining
 * first words. is_conditional_command splits the text around its earliest conditional clause and
 * looks for an unnegated command verb on either side. is_retraction builds on
 * is_conditional_command and has_command_verb. Word views borrow from the caller's text and must
 * not outlive it.
 */
#include "memory/lexicon/utterance_matchers.h"

#include <algorithm>
#include <initializer_list>

#include "memory/lexicon/utterance_lexicon.h"
#include "text/js_rule.h"

namespace pimlet {

namespace {

// Caps the passes of prefix stripping; each pass skips fillers and names and then at most one
// prefix.
constexpr int max_prefix_passes = 8;
// Caps the number of polite suffixes cut from the end.
constexpr int max_suffix_removals = 4;

// The bounds test never underflows: at is checked against the size before it is subtracted. An
// empty phrase fits at any at up to words.size().
bool phrase_at(const std::vector<std::u16string_view>& words, std::size_t at, const TokenPhrase& phrase) {
  if (at > words.size() || phrase.size() > words.size() - at) return false;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    if (words[at + i] != phrase[i]) return false;
  }
  return true;
}

// The transparent comparator looks up a view without building a string.
bool in(const WordSet& set, std::u16string_view word) { return set.find(word) != set.end(); }

// Returns words.size() when no word is wanted, so callers test "< size" before using the index.
std::size_t first_of(const std::vector<std::u16string_view>& words, std::initializer_list<std::u16string_view> wanted) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::find(wanted.begin(), wanted.end(), words[i]) != wanted.end()) return i;
  }
  return words.size();
}

}  // namespace

NormalizedUtterance normalize_utterance(std::u16string_view text) { return js_text::words(text); }

std::vector<std::u16string_view> split_words(std::u16string_view text) {
  std::vector<std::u16string_view> words = js_text::split_spaces(text);
  std::erase_if(words, [](std::u16string_view word) { return word.empty(); });
  return words;
}

std::u16string join_words(const std::vector<std::u16string_view>& words, std::size_t start, std::size_t end) {
  return js_text::join_range(words, start, end, u" ");
}

std::u16string join_phrases(const std::vector<std::u16string>& parts, std::u16string_view separator) {
  return js_text::join(parts, separator);
}

// Compiled on its first call rather than by build_lexicon.
std::u16string mark_go_after(std::u16string_view text) {
  static const js_text::Rule go_after = lexicon_rule(uR"(\bgo after\b)");
  return js_text::replace_all(text, go_after, u"go_after");
}

// Example: "hey pimlet loot the chest now" matches no rule, so the word scan skips "hey" and
// "pimlet", cuts "now", and finds "loot" followed by "the", which is not a linking verb, so the
// answer is true.
bool is_command_request(std::u16string_view text) {
  for (const js_text::Rule* rule : {&take_out_rule(), &take_down_rule(), &retreat_rule(), &request_frame_rule(),
                                    &named_command_rule(), &clause_command_rule()}) {
    if (rule->match(text, 0).matched) return true;
  }

  const NormalizedUtterance normal = normalize_utterance(text);
  const std::vector<std::u16string_view>& words = normal.words;

  // A bounded number of passes, so a sentence of endless "go ahead"s costs no more than a short one.
  std::size_t start = 0;
  // The loop stops once a pass moves nothing, so "go ahead and please could you" is consumed over
  // two passes.
  for (int pass = 0; pass < max_prefix_passes; ++pass) {
    const std::size_t before = start;
    while (start < words.size() && (in(address_fillers(), words[start]) || in(address_words(), words[start]))) {
      ++start;
    }
    // The first phrase that fits wins, which is why the list's order matters.
    for (const TokenPhrase& phrase : request_prefixes()) {
      if (phrase_at(words, start, phrase)) {
        start += phrase.size();
        break;
      }
    }
    if (start == before) break;
  }

  std::size_t end = words.size();
  for (int removal = 0; removal < max_suffix_removals; ++removal) {
    bool removed = false;
    for (const TokenPhrase& phrase : request_suffixes()) {
      // The size test keeps suffix cutting from reaching into the stripped prefix, so end never
      // falls below start.
      if (phrase.size() <= end - start && phrase_at(words, end - phrase.size(), phrase)) {
        end -= phrase.size();
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }

  // Only framing words were left, so there is no command.
  if (end <= start) return false;
  const std::u16string_view w0 = words[start];
  const std::u16string_view w1 = end - start > 1 ? words[start + 1] : std::u16string_view();
  const bool has_w1 = end - start > 1;
  if (w0 == u"rifle") return has_w1 && w1 == u"through";
  if (w0 == u"loot" || w0 == u"ransack") return !has_w1 || !in(linking_verbs(), w1);
  if (w0 == u"empty" || w0 == u"dump") {
    return has_w1 && (in(object_pronouns(), w1) || in(determiners(), w1) || in(loot_containers(), w1));
  }
  // Any other first word is no request here; the other verbs are judged only by the rules above.
  return false;
}

// Tokens are split on blanks only, so a verb with punctuation stuck to it does not match; the
// normal form is assumed.
bool has_command_verb(std::u16string_view text) {
  for (const auto word : split_words(text)) {
    if (in(command_verbs(), word)) return true;
  }
  return back_off_rule().match(text, 0).matched;
}

// For index 0 the window is empty and no negation can match. Example: "i do not bite" at index 3
// tests "i do not" and is negated, while "do not ever bite" tests "do not ever" and is not.
bool is_negated_before(const std::vector<std::u16string_view>& words, std::size_t index) {
  const std::size_t from = index >= 3 ? index - 3 : 0;
  return negation_tail_rule().match(join_words(words, from, index), 0).matched;
}

// A start at or past the end scans nothing and gives false, so callers may pass found index + 1
// without checking it.
bool has_unnegated_command_verb(const std::vector<std::u16string_view>& words, std::size_t start) {
  for (std::size_t i = start; i < words.size(); ++i) {
    if (in(command_verbs(), words[i]) && !is_negated_before(words, i)) return true;
  }
  return false;
}

bool is_conditional_command(std::u16string_view text) {
  const FlaggedRule* found = nullptr;
  js_text::Match earliest;
  for (const FlaggedRule& entry : conditional_command_rules()) {
    const js_text::Match match = entry.rule.match(text, 0);
    // The strict "<" makes a tie keep the row listed first.
    if (match.matched && (found == nullptr || match.groups[0].first < earliest.groups[0].first)) {
      found = &entry;
      earliest = match;
    }
  }
  if (found == nullptr) return false;

  // The head is everything before the clause. Reported speech there, such as "he said", makes the
  // whole sentence an account rather than an order.
  const std::u16string_view head = js_text::trim_view(text.substr(0, earliest.groups[0].first));
  if (reported_speech_rule().match(head, 0).matched) return false;

  const std::vector<std::u16string_view> head_words = split_words(head);
  const std::size_t you_at = first_of(head_words, {u"you"});
  const std::size_t turn_at = first_of(head_words, {u"but", u"only", u"then"});
  if (!head_words.empty() && in(command_verbs(), head_words[0]) && !is_negated_before(head_words, 0)) return true;
  if (you_at < head_words.size() && has_unnegated_command_verb(head_words, you_at + 1)) return true;
  if (turn_at < head_words.size() && has_unnegated_command_verb(head_words, turn_at + 1)) return true;
  // The head checks for commands come before this, so a command in a question-shaped head still
  // counts.
  if (question_head_rule().match(head, 0).matched) return false;

  // Example: "when i say sit bite him" takes the first row, with flag 1; the tail is "sit bite
  // him", the scan starts at "bite", and the answer is true.
  const std::u16string_view tail = js_text::trim_view(text.substr(earliest.groups[0].second));
  const std::vector<std::u16string_view> tail_words = split_words(tail);
  if (tail_words.empty()) return false;
  const std::size_t tail_you = first_of(tail_words, {u"you"});
  if (tail_you < tail_words.size() && has_unnegated_command_verb(tail_words, tail_you + 1)) return true;
  const std::size_t tail_then = first_of(tail_words, {u"then"});
  if (tail_then < tail_words.size() && has_unnegated_command_verb(tail_words, tail_then + 1)) return true;
  // A named code word opens the tail; it is the signal, never the command.
  return has_unnegated_command_verb(tail_words, found->flag != 0 ? 1 : 0);
}

// Without a retraction phrase, a "but" after at least one word whose head holds a command verb
// counts, as in "fetch it but slowly"; a conditional command is excluded first.
bool is_retraction(std::u16string_view text) {
  if (retraction_rule().match(text, 0).matched) return true;
  const std::vector<std::u16string_view> words = split_words(text);
  const std::size_t but_at = first_of(words, {u"but"});
  if (but_at == words.size() || but_at == 0) return false;
  if (is_conditional_command(text)) return false;
  return has_command_verb(join_words(words, 0, but_at));
}

// Verbs are counted with repeats, so "sit then sit" counts two. "drink the potion and attack" is
// chained through "and" with a consume verb.
bool is_multi_step_command(std::u16string_view text) {
  const bool chained = sequence_rule().match(text, 0).matched ||
                       (and_rule().match(text, 0).matched && consume_verb_rule().match(text, 0).matched);
  if (!chained) return false;
  int verbs = 0;
  for (const auto word : split_words(text)) {
    if (in(command_verbs(), word)) ++verbs;
  }
  return verbs >= 2;
}

bool is_plea_for_help(std::u16string_view text) {
  for (const js_text::Rule* rule : {&pull_me_out_rule(), &help_me_rule(), &protect_me_rule(), &hurt_rule()}) {
    if (rule->match(text, 0).matched) return true;
  }
  return false;
}

// Example: "hey pimlet you have the red key with you" loses its prefix, then " with you" and "the
// ", and leaves "red key", which is a claim.
bool is_inventory_claim(std::u16string_view text) {
  const js_text::Match prefix = address_prefix_rule().match(text, 0);
  // The prefix rule always matches, possibly with nothing, because every part of it is optional.
  std::u16string_view claim = js_text::trim_view(text.substr(prefix.matched ? prefix.groups[0].second : 0));
  // If the prefix took the whole sentence, the full text is tested instead.
  if (claim.empty()) claim = text;
  if (question_start_rule().match(claim, 0).matched || doubt_you_rule().match(claim, 0).matched) return false;

  const js_text::Match have = you_have_rule().match(claim, 0);
  if (!have.matched) return false;
  std::u16string_view object = have.group(claim, 2);
  const js_text::Match on_you = on_you_rule().match(object, 0);
  if (on_you.matched) object = object.substr(0, on_you.groups[0].first);
  const js_text::Match article = article_rule().match(object, 0);
  if (article.matched) object = object.substr(article.groups[0].second);
  object = js_text::trim_view(object);

  if (object.empty()) return false;
  // Objects such as "to go", "been there", or "can you" inside a question are not things carried.
  for (const js_text::Rule* rule : {&not_object_rule(), &can_you_rule(), &then_give_rule()}) {
    if (rule->match(object, 0).matched) return false;
  }
  // "you have fun" wishes the human something; it says nothing about what is carried.
  return !good_time_rule().match(object, 0).matched;
}

}  // namespace pimlet
