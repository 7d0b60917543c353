/*
 * Decides, word by word, whether an utterance orders the companion to loot something. loot_verb
 * skips lead-in fillers, call words and request openers, trims polite tails from the end, and
 * reads the words in between as a core. The core must start with a loot head, and the words after
 * it must be an accepted object followed by nothing or by exactly one location tail. The word
 * lists come from the shared command lexicon, so editing them there changes what counts here.
 */
#include "game/commands/loot_verb.h"

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Bounds the peeling, so an utterance of endless "go ahead"s costs no more than a short one.
constexpr int max_lead_in_passes = 8;
// At most this many polite tails are trimmed from the end, one per pass.
constexpr int max_tail_removals = 4;

}  // namespace

// The lead-in words, openers, tails and object words are the memory lexicon's, word for word.
const WordSet& loot_lead_fillers() { return pimlet::address_fillers(); }
const WordSet& loot_call_words() { return pimlet::address_words(); }
const std::vector<TokenPhrase>& loot_request_openers() { return pimlet::request_prefixes(); }
const std::vector<TokenPhrase>& loot_polite_tails() { return pimlet::request_suffixes(); }
const WordSet& loot_determiners() { return pimlet::determiners(); }
const WordSet& loot_pronouns() { return pimlet::object_pronouns(); }
const WordSet& loot_containers() { return pimlet::loot_containers(); }
const WordSet& loot_copulas() { return pimlet::linking_verbs(); }

// A location tail is accepted only as the entire rest after the object, so the order of this list
// never changes a result.
const std::vector<TokenPhrase>& loot_location_tails() {
  static const std::vector<TokenPhrase> tails = {{u"over", u"here"}, {u"right", u"here"}, {u"here"}, {u"there"}};
  return tails;
}

bool words_match_at(const std::vector<std::u16string_view>& words, std::size_t start, const TokenPhrase& sequence) {
  // Checking start against the size first keeps words.size() - start from wrapping below zero.
  if (start > words.size() || sequence.size() > words.size() - start) return false;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (words[start + i] != sequence[i]) return false;
  }
  return true;
}

LootVerbMatch loot_verb(std::u16string_view text) {
  const js_text::Words split = js_text::words(text);
  const std::vector<std::u16string_view>& words = split.words;
  const std::size_t n = words.size();

  std::size_t p = 0;
  // Each pass skips a run of fillers and call words, then at most one request opener; a pass that
  // consumes nothing ends the loop.
  for (int pass = 0; pass < max_lead_in_passes; ++pass) {
    const std::size_t before = p;
    while (p < n && (in_set(loot_lead_fillers(), words[p]) || in_set(loot_call_words(), words[p]))) ++p;
    for (const TokenPhrase& opener : loot_request_openers()) {
      if (words_match_at(words, p, opener)) {
        p += opener.size();
        break;
      }
    }
    if (p == before) break;
  }

  std::size_t e = n;
  // A tail is trimmed only if it fits between p and e, so e never drops below p and tails never
  // eat into the lead-in.
  for (int removal = 0; removal < max_tail_removals; ++removal) {
    bool removed = false;
    for (const TokenPhrase& tail : loot_polite_tails()) {
      if (e >= p && tail.size() <= e - p && words_match_at(words, e - tail.size(), tail)) {
        e -= tail.size();
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }

  const std::size_t begin = std::min(p, e);
  const std::vector<std::u16string_view> core(words.begin() + static_cast<std::ptrdiff_t>(begin),
                                              words.begin() + static_cast<std::ptrdiff_t>(e));
  if (core.empty()) return {};
  // Past the end of core, at yields an empty word, so the lookahead at i + 1 needs no bounds
  // check.
  const auto at = [&](std::size_t i) { return i < core.size() ? core[i] : std::u16string_view(); };

  std::size_t i = 0;
  const std::u16string_view head = core[0];
  if (head == u"rifle" && at(1) == u"through") {
    i = 2;
  } else if (head == u"loot" || head == u"ransack") {
    // A linking verb right after "loot" or "ransack" means no order at all, so even verb stays
    // false.
    if (core.size() > 1 && in_set(loot_copulas(), core[1])) return {};
    i = 1;
  } else if (head == u"empty" || head == u"dump") {
    // "empty" and "dump" count only when a pronoun, determiner or container follows; otherwise
    // there is no verb.
    if (core.size() < 2) return {};
    const std::u16string_view next = core[1];
    if (!in_set(loot_pronouns(), next) && !in_set(loot_determiners(), next) && !in_set(loot_containers(), next)) {
      return {};
    }
    i = 1;
  } else {
    return {};
  }

  std::size_t t = 0;
  if (in_set(loot_determiners(), at(i)) && in_set(loot_containers(), at(i + 1))) {
    t = i + 2;
  } else if (in_set(loot_containers(), at(i)) || in_set(loot_pronouns(), at(i))) {
    t = i + 1;
  } else {
    // A verb was found but the words after it are no accepted object, so the order is incomplete.
    return {true, false};
  }

  // Traced: core "rifle through the chest over here" gives i = 2; if "the" is a determiner and
  // "chest" a container, t = 4, and the rest "over here" is exactly a location tail, so the result
  // is complete.
  if (t == core.size()) return {true, true};
  const std::vector<std::u16string_view> rest(core.begin() + static_cast<std::ptrdiff_t>(t), core.end());
  for (const TokenPhrase& tail : loot_location_tails()) {
    if (tail.size() == rest.size() && words_match_at(rest, 0, tail)) return {true, true};
  }
  return {true, false};
}

}  // namespace pimlet::game
