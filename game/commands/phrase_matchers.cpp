/*
 * Recognises the companion's fixed everyday orders by testing normalised words against
 * regular-expression rules, each compiled once on first use and shared by every later call. Most
 * predicates first drop the leading interjections and call word, then try a few rules through
 * any_matches, sometimes after a veto rule such as a "don't stop", an "i read" or a story marker
 * placed before the request. match_direct_use and request_starts_with_phrase peel openers,
 * courtesy tails and leading conjunctions before matching what is left, and is_can_you_request
 * builds its rule from the caller's verbs on each call.
 */
#include "game/commands/phrase_matchers.h"

#include <algorithm>

#include "game/commands/item_phrases.h"
#include "game/commands/object_reference.h"
#include "game/commands/referents.h"
#include "memory/lexicon/utterance_lexicon.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

constexpr int max_use_stripping_passes = 4;

Rule rule(std::u16string_view source) { return Rule::from_js(source, false); }

// The text without the stretch the rule matches first; the text itself when it does not match.
std::u16string remove_match(std::u16string_view text, const Rule& rule) {
  // groups[0] holds the start and end offsets of the whole match, and the two sides are joined
  // with no blank added, so a rule used here must take its own neighbouring blank, as the opener
  // rules do with their trailing \s+.
  const js_text::Match match = rule.match(text, 0);
  if (!match.matched) return std::u16string(text);
  std::u16string out(text.substr(0, match.groups[0].first));
  out += text.substr(match.groups[0].second);
  return out;
}

bool any_matches(std::u16string_view text, std::initializer_list<const Rule*> rules) {
  return std::any_of(rules.begin(), rules.end(), [&](const Rule* r) { return r->test(text); });
}

bool has_word(const std::vector<std::u16string_view>& words, std::u16string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// Each rule becomes a function holding a function-local static, so its pattern is compiled on the
// first call and the same Rule is returned by reference from then on.
#define PIMLET_GAME_RULE(name, source)         \
  const Rule& name() {                         \
    static const Rule compiled = rule(source); \
    return compiled;                           \
  }

// Patterns expect the normalised form in which an apostrophe has become a blank, hence "let s go"
// and "don t"; anchored rules (^...$) accept only the whole utterance, so "follow me please"
// matches follow_rule but "follow me to the gate" does not.
PIMLET_GAME_RULE(
    follow_rule,
    uR"(^(?:(?:yes|yeah|yep|sure|fine) )?(?:(?:(?:can|could|will|would) you(?: please)? )?follow(?: me| us)?|heel)(?: please| now)?$)")
PIMLET_GAME_RULE(following_me_question_rule,
                 uR"(^where are you (?:(?:(?:are you|you) )?following me|follow me)(?: please| now)?$)")
PIMLET_GAME_RULE(coming_along_rule, uR"(^(?:are you|you) (?:coming(?: along)?|following me)(?: please| now)?$)")
PIMLET_GAME_RULE(lets_go_rule, uR"(^(?:come on )?let s go$|^(?:come on )?lets go$)")
PIMLET_GAME_RULE(come_with_me_rule, uR"(^(?:(?:can|could|will|would) you(?: please)? )?come with me(?: please| now)?$)")
PIMLET_GAME_RULE(stay_close_rule,
                 uR"(^(?:stay (?:close(?: to me)?|near(?: me)?|by my side)|keep close(?: to me)?)(?: please| now)?$)")
PIMLET_GAME_RULE(can_you_guard_rule, uR"(\b(?:can|could|will|would) you guard\b)")
PIMLET_GAME_RULE(wait_alone_rule, uR"(^(?:please |hey |okay |ok |pimlet |dog )*(?:wait|stay|halt)(?: please| now)?$)")
PIMLET_GAME_RULE(wait_place_rule,
                 uR"(\b(?:wait|stay|halt)\s+(?:here|there|put|still|behind|outside|inside|nearby|back|down)\b)")
PIMLET_GAME_RULE(wait_until_rule, uR"(\bwait\s+(?:until|for|while)\b)")
PIMLET_GAME_RULE(
    dont_stop_rule,
    uR"(\b(?:dont|don t|do n t|do not|never)\s+(?:(?:ever|always|just|really|simply|truly|even)\s+)*stop\b)")
PIMLET_GAME_RULE(stop_alone_rule,
                 uR"(^(?:please |hey |okay |ok |pimlet |dog )*stop(?: it| that| there| now| please)?$)")
PIMLET_GAME_RULE(
    stop_doing_rule,
    uR"(\bstop\s+(?:chasing|following|attacking|fighting|biting|eating|running|moving|barking|growling|sniffing|tracking|fetching|bringing|guarding|protecting|walking|going|coming|getting|picking|taking|using)\b)")
PIMLET_GAME_RULE(can_i_smell_rule, uR"(\b(?:do|did|would|could|can)\s+i\s+(?:smell|stink)\b)")
PIMLET_GAME_RULE(how_do_i_smell_rule, uR"(\bhow\s+do\s+i\s+smell\b)")
PIMLET_GAME_RULE(what_do_i_smell_like_rule, uR"(\bwhat\s+do\s+i\s+smell\s+like\b)")
PIMLET_GAME_RULE(i_read_rule, uR"(\bi\s+read\b)")
PIMLET_GAME_RULE(
    what_does_it_say_rule,
    uR"(\b(?:what does|tell me what)\s+(?:it|this|that|the\s+(?:book|journal|diary|letter|note|scroll))\s+says?\b)")
PIMLET_GAME_RULE(
    use_request_opener_rule,
    uR"(^(?:(?:can|could|will|would) you(?: please)?|you should|i (?:(?:need|want)|(?:would|d) (?:really )?(?:like|love)) you to)\s+)")
PIMLET_GAME_RULE(
    use_sequencing_rule,
    uR"(\b(?:and|then|after|before|when|whenever|while|until|if|but|instead|generally speaking|hypothetically|theoretically)\b)")
PIMLET_GAME_RULE(direct_use_rule, uR"(^(drink|quaff|consume|use|activate)(?:\s+(.+))?$)")
PIMLET_GAME_RULE(leading_conjunction_rule, uR"(^(?:(?:and|please|well)\s+)+)")
PIMLET_GAME_RULE(
    item_request_opener_rule,
    uR"(^(?:(?:can|could|will|would) you(?: please)?|you should|i (?:need|want) you to|i (?:would|d) (?:really )?(?:like|love) you to)\s+)")
PIMLET_GAME_RULE(carrying_question_rule, uR"(^(?:are|were) you (?:carrying|holding)\b)")
PIMLET_GAME_RULE(
    narrative_marker_rule,
    uR"(\b(?:after|asked|before|dad|father|guard|he|heard|if|mom|mother|recalled|remembered|said|she|they|told|used to|when|whenever|wondered|wrote)\b)")

#undef PIMLET_GAME_RULE

// The four pleas for help are the memory lexicon's rules, word for word.
const Rule& get_me_out_rule() { return pimlet::pull_me_out_rule(); }
const Rule& help_me_rule() { return pimlet::help_me_rule(); }
const Rule& save_me_rule() { return pimlet::protect_me_rule(); }
const Rule& i_m_hurt_rule() { return pimlet::hurt_rule(); }

std::vector<const Rule*> phrase_matcher_rules() {
  return {&follow_rule(),
          &following_me_question_rule(),
          &coming_along_rule(),
          &lets_go_rule(),
          &come_with_me_rule(),
          &stay_close_rule(),
          &can_you_guard_rule(),
          &get_me_out_rule(),
          &help_me_rule(),
          &save_me_rule(),
          &i_m_hurt_rule(),
          &wait_alone_rule(),
          &wait_place_rule(),
          &wait_until_rule(),
          &dont_stop_rule(),
          &stop_alone_rule(),
          &stop_doing_rule(),
          &can_i_smell_rule(),
          &how_do_i_smell_rule(),
          &what_do_i_smell_like_rule(),
          &i_read_rule(),
          &what_does_it_say_rule(),
          &use_request_opener_rule(),
          &use_sequencing_rule(),
          &direct_use_rule(),
          &leading_conjunction_rule(),
          &item_request_opener_rule(),
          &carrying_question_rule(),
          &narrative_marker_rule()};
}

bool is_follow_request(std::u16string_view text) {
  const std::u16string t = strip_address_prefix(text);
  // This phrase needs its own test because follow_rule allows only a yes-word before "follow", and
  // no other rule here accepts a leading "come here".
  if (t == u"come here follow me") return true;
  return any_matches(t, {&follow_rule(), &following_me_question_rule(), &coming_along_rule(), &lets_go_rule(),
                         &come_with_me_rule(), &stay_close_rule()});
}

bool is_guard_request(std::u16string_view text) {
  const std::u16string t = strip_address_prefix(text);
  // A bare "guard", or one opening the order ("guard the door", "you guard the gate"), is checked
  // on the stripped text; the can-you rule and the stock phrases below search the raw text
  // anywhere, so "could you guard the bridge" counts wherever it sits.
  if (t == u"guard" || js_text::starts_with(t, u"guard ") || js_text::starts_with(t, u"you guard ")) return true;
  if (can_you_guard_rule().test(text)) return true;
  for (const std::u16string_view phrase : {u"keep watch", u"watch this spot", u"protect this place"}) {
    if (text.find(phrase) != std::u16string_view::npos) return true;
  }
  return false;
}

bool is_wait_or_stop(std::u16string_view text, const std::vector<std::u16string_view>& words) {
  if (text.empty()) return false;
  if (any_matches(text, {&wait_alone_rule(), &wait_place_rule(), &wait_until_rule()})) return true;
  // The stop checks run only when "stop" is a whole word in the caller's list, and negation is
  // tested first: "dont ever stop barking" is false, "stop barking" passes stop_doing_rule, and
  // "stop the cart" matches neither stop rule and is false.
  if (!has_word(words, u"stop")) return false;
  if (dont_stop_rule().test(text)) return false;
  if (stop_alone_rule().test(text)) return true;
  return stop_doing_rule().test(text);
}

bool is_help_plea(std::u16string_view text) {
  return any_matches(text, {&get_me_out_rule(), &help_me_rule(), &save_me_rule(), &i_m_hurt_rule()});
}

bool is_smell_self_question(std::u16string_view text) {
  return any_matches(text, {&can_i_smell_rule(), &how_do_i_smell_rule(), &what_do_i_smell_like_rule()});
}

bool is_read_request(std::u16string_view text, const std::vector<std::u16string_view>& words) {
  // Any "i read" vetoes the request before the word checks, so "i read the note yesterday" is
  // false even though it contains "read".
  if (i_read_rule().test(text)) return false;
  if (has_word(words, u"read") || has_word(words, u"summarize")) return true;
  return what_does_it_say_rule().test(text);
}

std::optional<DirectUseRequest> match_direct_use(std::u16string_view text) {
  std::u16string t = strip_address_prefix(text);
  // Each pass strips one opener match and one trailing courtesy match and then trims, because both
  // can be stacked; the loop ends early once a pass leaves the text unchanged.
  for (int pass = 0; pass < max_use_stripping_passes; ++pass) {
    const std::u16string before = t;
    t = remove_match(t, use_request_opener_rule());
    t = remove_match(t, trailing_courtesy_rule());
    t = js_text::trim(t);
    if (t == before) break;
  }
  // A sequencing word anywhere in what is left, as in "use the key and open the door", makes this
  // more than a direct use, so nothing is returned.
  if (use_sequencing_rule().test(t)) return std::nullopt;
  const js_text::Match match = direct_use_rule().match(t, 0);
  if (!match.matched) return std::nullopt;
  DirectUseRequest request;
  // Group 1 is the verb and group 2 whatever follows it, trimmed: "would you drink the blue
  // potion" loses its opener and yields verb "drink", object "the blue potion" and text "drink the
  // blue potion".
  request.verb = std::u16string(match.group(t, 1));
  const std::u16string object = js_text::trim(match.group(t, 2));
  if (!object.empty()) request.object = object;
  request.text = std::move(t);
  return request;
}

bool request_starts_with_phrase(std::u16string_view text, const std::vector<std::u16string_view>& phrases) {
  // Peel order is call word, then a run of leading "and", "please" or "well", then one request
  // opener: "please could you drop the bone" becomes "drop the bone", which begins with the phrase
  // "drop" and a blank.
  std::u16string t = remove_match(strip_address_prefix(text), leading_conjunction_rule());
  t = remove_match(t, item_request_opener_rule());
  for (const std::u16string_view phrase : phrases) {
    if (t == phrase) return true;
    if (t.size() > phrase.size() && js_text::starts_with(t, phrase) && t[phrase.size()] == u' ') return true;
  }
  return false;
}

bool is_can_you_request(std::u16string_view text, const std::vector<std::u16string_view>& verbs) {
  if (!mentions_companion_inventory(text) && !carrying_question_rule().test(text)) return false;
  // The verbs are pasted in unescaped as one alternation, so {"drop", "give"} yields
  // \b(?:can|could|will|would) you(?: please)? (?:drop|give)\b, compiled again on every call.
  std::u16string source = uR"(\b(?:can|could|will|would) you(?: please)? (?:)";
  for (std::size_t i = 0; i < verbs.size(); ++i) {
    if (i > 0) source += u'|';
    source += verbs[i];
  }
  source += uR"()\b)";
  const Rule request = rule(source);
  const js_text::Match match = request.match(text, 0);
  if (!match.matched) return false;
  // Only the text before the match is searched for a story marker, so "she asked can you drop it"
  // is rejected, while a marker coming after the request does not block it.
  return !narrative_marker_rule().test(text.substr(0, match.groups[0].first));
}

// Only leading and trailing "please" words go and inner ones stay:
// {"please","drop","please","it","please"} gives "drop please it"; an all-"please" list leaves an
// empty range.
std::u16string strip_please_words(const std::vector<std::u16string_view>& words) {
  std::size_t first = 0;
  std::size_t end = words.size();
  while (first < end && words[first] == u"please") ++first;
  while (end > first && words[end - 1] == u"please") --end;
  return js_text::join_range(words, first, end, u" ");
}

}  // namespace pimlet::game
