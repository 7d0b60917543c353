/*
 * Builds the companion's lexicon as process-wide constants: word sets, ordered phrase lists and
 * compiled rules. Each one lives in a function-local static that is built on its first call and
 * shared by every later call. The PIMLET_LEXICON_RULE macro keeps each rule's JavaScript text next
 * to its accessor, so lexicon_rule_sources hands out exactly the text that was compiled.
 * build_lexicon calls every accessor once and then the request and feedback builders, and a
 * namespace-scope flag runs it during static initialisation, before the matchers ask anything.
 */
#include "memory/lexicon/utterance_lexicon.h"

#include <iterator>
#include <utility>

#include "memory/lexicon/feedback_lexicon.h"
#include "memory/lexicon/request_lexicon.h"

namespace pimlet {

// Every rule in this file passes through here, as do the conditional rows and the go_after rule in
// the matchers, so a change to the compile options reaches all of them at once.
js_text::Rule lexicon_rule(std::u16string_view source) { return js_text::Rule::from_js(source, false); }

// Entries are single words because the matchers look up one split token at a time; a two-word verb
// such as "fall back" could never match here and is caught by back_off_rule instead.
const WordSet& command_verbs() {
  static const WordSet set = {
      u"activate", u"ask",   u"attack",  u"bark",   u"bite", u"bring", u"carry", u"charge", u"come",
      u"consume",  u"cover", u"drink",   u"drop",   u"eat",  u"fetch", u"fight", u"follow", u"get",
      u"go",       u"growl", u"guard",   u"hide",   u"kill", u"lead",  u"mark",  u"pick",   u"protect",
      u"pull",     u"quaff", u"retreat", u"return", u"run",  u"rush",  u"say",   u"scout",  u"show",
      u"sit",      u"smell", u"sniff",   u"stay",   u"tell", u"track", u"use",   u"wait",   u"warn",
  };
  return set;
}

// is_command_request skips these and address_words in any mix before a request prefix.
// address_prefix_rule has the same words in its first group and also accepts "come on", "listen"
// and "look", so the two lists must be kept in step by hand.
const WordSet& address_fillers() {
  static const WordSet set = {u"hey", u"okay", u"ok", u"now", u"but", u"then", u"so", u"please", u"alright"};
  return set;
}

// These are the same names as the optional name group of address_prefix_rule.
const WordSet& address_words() {
  static const WordSet set = {u"pimlet", u"dog", u"boy", u"girl", u"buddy", u"pup", u"puppy"};
  return set;
}

// "this" and "that" are in object_pronouns too; the empty/dump check in is_command_request accepts
// either set, so the overlap changes no result.
const WordSet& determiners() {
  static const WordSet set = {u"the", u"this", u"that", u"a", u"an", u"his", u"her", u"its"};
  return set;
}

const WordSet& object_pronouns() {
  static const WordSet set = {u"it", u"this", u"that"};
  return set;
}

// Used as the word right after "empty" or "dump", so "dump crate" counts as a request even without
// an article.
const WordSet& loot_containers() {
  static const WordSet set = {u"corpse", u"body", u"chest", u"container", u"barrel", u"crate", u"sack", u"urn"};
  return set;
}

// A linking word after "loot" or "ransack" turns the sentence into a statement: "loot was
// everywhere" is rejected, while "loot everything" is kept.
const WordSet& linking_verbs() {
  static const WordSet set = {u"is",    u"was", u"were",  u"seems", u"looks", u"sounds",
                              u"means", u"can", u"could", u"will",  u"would", u"should"};
  return set;
}

// Words follow the normal form, so "i'd" arrives as "i d". Where two phrases share a start, the
// longer one comes first so that it is taken whole: "i d really like you to" stands before "i d
// like you to".
const std::vector<TokenPhrase>& request_prefixes() {
  static const std::vector<TokenPhrase> phrases = {
      {u"i", u"would", u"really", u"like", u"you", u"to"},
      {u"i", u"would", u"really", u"love", u"you", u"to"},
      {u"i", u"would", u"like", u"you", u"to"},
      {u"i", u"would", u"love", u"you", u"to"},
      {u"i", u"d", u"really", u"like", u"you", u"to"},
      {u"i", u"d", u"really", u"love", u"you", u"to"},
      {u"i", u"d", u"like", u"you", u"to"},
      {u"i", u"d", u"love", u"you", u"to"},
      {u"could", u"you", u"please"},
      {u"would", u"you", u"please"},
      {u"can", u"you", u"please"},
      {u"will", u"you", u"please"},
      {u"i", u"need", u"you", u"to"},
      {u"i", u"want", u"you", u"to"},
      {u"go", u"ahead", u"and"},
      {u"could", u"you"},
      {u"would", u"you"},
      {u"can", u"you"},
      {u"will", u"you"},
      {u"you", u"should"},
      {u"you", u"go"},
      {u"go", u"ahead"},
  };
  return phrases;
}

// Stripped from the end of the sentence up to four times, first fit first, so "right now" must
// stay ahead of "now" or only its last word would go.
const std::vector<TokenPhrase>& request_suffixes() {
  static const std::vector<TokenPhrase> phrases = {
      {u"right", u"now"}, {u"for", u"me"}, {u"for", u"us"}, {u"please"}, {u"now"},
  };
  return phrases;
}

// The source view refers to a string literal with static storage, so the views returned by
// lexicon_rule_sources never dangle. The rule itself is compiled on the first call to its
// accessor.
#define PIMLET_LEXICON_RULE(name, source)                          \
  constexpr std::u16string_view name##_source = source;            \
  const js_text::Rule& name() {                                    \
    static const js_text::Rule rule = lexicon_rule(name##_source); \
    return rule;                                                   \
  }

// The rules below assume the normal form: lower-case words with single blanks. take_out_rule
// accepts a pronoun or one to four words, optionally after the/that/this, so "take the big troll
// out" matches. clause_command_rule needs the verb at the very start or right after a filler or
// name, so "but attack" counts and "i will attack" does not. punctuated_command_rule refuses a
// verb followed by a linking word, so ", use is limited" is not a command. negation_tail_rule must
// end exactly at the text's end.
PIMLET_LEXICON_RULE(
    take_out_rule,
    uR"(\btake (?:it|that|this|them|em|him|her|that one|this one|(?:(?:the|that|this)\s+)?[a-z0-9]+(?:\s+[a-z0-9]+){0,3}) (?:down|out)\b)")
PIMLET_LEXICON_RULE(
    take_down_rule,
    uR"(\btake down (?:it|that|this|them|em|him|her|that one|this one|(?:(?:the|that|this)\s+)?[a-z0-9]+(?:\s+[a-z0-9]+){0,3})\b)")
PIMLET_LEXICON_RULE(retreat_rule, uR"(\b(?:fall back|pull back|back off|retreat)\b)")
PIMLET_LEXICON_RULE(
    request_frame_rule,
    uR"(\b(?:i (?:(?:need|want)|(?:would|d) (?:really )?(?:like|love))(?: for)? you to|(?:can|could|will|would) you|you (?:should|go|take|get|fetch|retrieve|bring|kill|attack|fight|hunt|slay|chase|follow|come|wait|stay|eat|drink|quaff|consume|activate|grab|pick|guard|protect|cover|bite|sit|sniff|track|use|drop|head|move|walk|run|teleport|catch|bark|growl|lead|hide|scout|retreat))\b)")
PIMLET_LEXICON_RULE(
    named_command_rule,
    uR"(\b(?:pimlet|dog)\s+(?:attack|kill|fight|hunt|slay|chase|fetch|retrieve|bring|get|follow|wait|stay|come|guard|protect|cover|bite|eat|drink|quaff|consume|activate|drop|pick|grab|take|sit|sniff|track|use|go|head|move|walk|run|teleport|catch|bark|growl|lead|hide|scout|retreat|fall back|pull back|back off)\b)")
PIMLET_LEXICON_RULE(
    clause_command_rule,
    uR"((?:^|\b(?:but|now|please|then|pimlet|dog|okay|ok|hey)\s+)(?:attack|kill|fight|hunt down|hunt|slay|take down|go after|chase|fetch|retrieve|bring|get|follow|wait|stay|come|guard|protect|cover|bite|eat|drink|quaff|consume|activate|have some|have a snack|come have a snack|come and have a snack|drop|pick up|grab|take|sit|sniff|track|use|go to|head to|move to|walk to|run to|teleport|catch up|bark|growl|lead|hide|scout|retreat|fall back|pull back|back off)\b)")
PIMLET_LEXICON_RULE(back_off_rule, uR"(\b(?:fall|pull) back\b|\bback off\b)")
PIMLET_LEXICON_RULE(
    punctuated_command_rule,
    uR"([,;.!?]\s*(?:please\s+)?(?:activate|attack|bite|bring|catch|chase|come|consume|drink|drop|eat|fetch|fight|get|go|grab|growl|guard|head|hide|hunt|kill|lead|move|pick|protect|quaff|retrieve|run|scout|sic|sit|slay|smell|sniff|stay|take|teleport|track|use|wait|walk)\b(?!\s+(?:is|are|was|were|means?|meant|seems?|sounds?|feels?|makes?|tells?|shows?|proves?|solves?)\b))")

PIMLET_LEXICON_RULE(
    negation_tail_rule,
    uR"((?:^| )(?:never|not|do not|don t|will not|won t|would not|wouldn t|should not|shouldn t|can not|cannot|can t|rather not)$)")

// Flag 1: the words after the clause begin with the code word itself.
constexpr std::pair<std::u16string_view, std::uint8_t> conditional_command_rows[] = {
    {uR"(\b(?:after|as soon as|every time|if|once|unless|until|when|whenever)\s+i\s+(say|yell|shout|call|scream|whisper)\b)",
     1},
    {uR"(\b(?:after|as soon as|every time|if|once|unless|until|when|whenever)\s+you\s+hear\s+me\s+(say|yell|shout|call|scream|whisper)\b)",
     1},
    {uR"(\b(?:after|as soon as|every time|if|once|unless|until|when|whenever)\s+i\s+(?:whistle|signal|give\s+(?:you\s+)?(?:the\s+)?signal)\b)",
     0},
    {uR"(\b(?:after|as soon as|every time|if|once|unless|until|when|whenever)\s+i\s+(?:(?:fire|shoot|loose)\b(?=[\s\w']{0,40}\b(?:arrow|arrows|bolt|bolts)\b)|throw|toss|drop|pick\s+up|open|unlock|lockpick|steal|pickpocket|attack|hit|kill|draw|sheathe)\b)",
     0},
    {uR"(\bon\s+my\s+(?:command|signal|word|whistle)\b)", 0},
};

// The immediately invoked lambda fills the table once, in row order; lexicon_rule_sources appends
// the rows in the same order.
const std::vector<FlaggedRule>& conditional_command_rules() {
  static const std::vector<FlaggedRule> table = [] {
    std::vector<FlaggedRule> rules;
    // Exactly one rule per row, so a single allocation is enough.
    rules.reserve(std::size(conditional_command_rows));
    // Each row goes through lexicon_rule, so a row that does not compile fails here, during
    // build_lexicon.
    for (const auto& [source, flag] : conditional_command_rows) rules.push_back({lexicon_rule(source), flag});
    return rules;
  }();
  return table;
}

// hurt_rule's "i\s?m" accepts both "im" and "i m", the normal form of "i'm". help_me_rule is
// anchored to the end, so "help me" and "help me quick" count but "help me carry this" does not.
// you_have_rule's second group is the carried object that is_inventory_claim reads: "you have a
// torch" gives "a torch". question_start_rule differs from question_head_rule, for example by
// "if", "unless" and "maybe".
PIMLET_LEXICON_RULE(
    reported_speech_rule,
    uR"(\b(?:asked|claimed|heard|ordered|quote|quoted|recall|recalled|remember|remembered|said|told)\b)")
PIMLET_LEXICON_RULE(question_head_rule, uR"(^(?:are|can|could|did|do|does|how|is|what|when|where|who|why|would)\b)")

PIMLET_LEXICON_RULE(condition_word_rule, uR"(\b(?:if|when|whenever|once|until|while)\b)")
PIMLET_LEXICON_RULE(after_rule, uR"(\bafter\b)")
PIMLET_LEXICON_RULE(codeword_rule, uR"(\b(?:code word|codeword|means|mean|signal)\b)")
PIMLET_LEXICON_RULE(sequence_rule, uR"(\b(?:and then|then|before)\b)")
PIMLET_LEXICON_RULE(and_rule, uR"(\band\b)")
PIMLET_LEXICON_RULE(consume_verb_rule, uR"(\b(?:activate|consume|drink|quaff|use)\b)")

PIMLET_LEXICON_RULE(
    retraction_rule,
    uR"(\b(?:actually|never ?mind|on second thought|second thoughts|scratch that|forget it|belay|changed my mind|change of mind|no wait|wait no|hold on|don t bother|do not bother|however|nope wait|on reflection)\b)")

PIMLET_LEXICON_RULE(pull_me_out_rule, uR"(\b(?:get|pull) me (?:out|back|away)\b)")
PIMLET_LEXICON_RULE(help_me_rule, uR"(\bhelp me(?: please| now| quick| quickly| pimlet| dog)?\b$)")
PIMLET_LEXICON_RULE(protect_me_rule, uR"(\b(?:save|cover|protect|shield) me\b)")
PIMLET_LEXICON_RULE(hurt_rule, uR"(\bi\s?m (?:hurt|trapped|down|bleeding|dying)\b)")

PIMLET_LEXICON_RULE(
    address_prefix_rule,
    uR"(^(?:(?:hey|okay|ok|now|but|then|so|please|alright|come on|listen|look)\b[,\s]+)*(?:(?:pimlet|dog|boy|girl|buddy|pup|puppy)\b[,\s]+)?)")
PIMLET_LEXICON_RULE(
    question_start_rule,
    uR"(^(?:are|were|do|did|have|what|where|why|how|can|could|will|would|is|if|unless|when|whether|maybe|suppose)(?: |$))")
PIMLET_LEXICON_RULE(doubt_you_rule, uR"(\b(?:don t|do not|doubt|not sure)\b.*\byou\b)")
PIMLET_LEXICON_RULE(
    you_have_rule,
    uR"(\byou\s+(are carrying|re carrying|are holding|re holding|do have|have got|ve got|have|got|carry|hold)\s+(.+)$)")
PIMLET_LEXICON_RULE(on_you_rule, uR"(\s+(?:with you|in your (?:pack|inventory|mouth|jaws)|on you)$)")
PIMLET_LEXICON_RULE(article_rule, uR"(^(?:a|an|any|some|the)\s+)")
PIMLET_LEXICON_RULE(not_object_rule, uR"(^(?:to|been|not|no)\b)")
PIMLET_LEXICON_RULE(can_you_rule, uR"(\b(?:can|could|will|would) you\b)")
PIMLET_LEXICON_RULE(then_give_rule, uR"(\b(?:and|then) (?:give|hand|drop|use|eat|fetch|bring|pick|take)\b)")
PIMLET_LEXICON_RULE(
    good_time_rule,
    uR"(^(?:fun|trouble|luck|blast|laugh|enough|(?:good|great|nice|fine|bad|hard|rough|long|terrible|lovely|wonderful) (?:time|day|night|hunt|run))\b)")

#undef PIMLET_LEXICON_RULE

std::u16string_view punctuated_command_source() { return punctuated_command_rule_source; }

// Each macro rule is listed by hand, so a new PIMLET_LEXICON_RULE reaches peers only once it is
// added here. The order is fixed: the named rules, then the conditional rows, then the request
// lexicon's sources.
std::vector<std::u16string_view> lexicon_rule_sources() {
  std::vector<std::u16string_view> sources = {
      take_out_rule_source,       take_down_rule_source,
      retreat_rule_source,        request_frame_rule_source,
      named_command_rule_source,  clause_command_rule_source,
      back_off_rule_source,       punctuated_command_rule_source,
      negation_tail_rule_source,  reported_speech_rule_source,
      question_head_rule_source,  condition_word_rule_source,
      after_rule_source,          codeword_rule_source,
      sequence_rule_source,       and_rule_source,
      consume_verb_rule_source,   retraction_rule_source,
      pull_me_out_rule_source,    help_me_rule_source,
      protect_me_rule_source,     hurt_rule_source,
      address_prefix_rule_source, question_start_rule_source,
      doubt_you_rule_source,      you_have_rule_source,
      on_you_rule_source,         article_rule_source,
      not_object_rule_source,     can_you_rule_source,
      then_give_rule_source,      good_time_rule_source,
  };
  // Row order is kept, matching the order of conditional_command_rules.
  for (const auto& row : conditional_command_rows) sources.push_back(row.first);
  // Views are copied; they still point into the request lexicon's own storage.
  for (const auto source : request_rule_sources()) sources.push_back(source);
  return sources;
}

// Taking each accessor's address is enough to build its table; the array is then dropped. A second
// call finds every static already built and compiles nothing.
void build_lexicon() {
  // A braced list is evaluated left to right, so the tables are built in the order they are listed.
  const void* const tables[] = {&command_verbs(),
                                &address_fillers(),
                                &address_words(),
                                &determiners(),
                                &object_pronouns(),
                                &loot_containers(),
                                &linking_verbs(),
                                &request_prefixes(),
                                &request_suffixes(),
                                &take_out_rule(),
                                &take_down_rule(),
                                &retreat_rule(),
                                &request_frame_rule(),
                                &named_command_rule(),
                                &clause_command_rule(),
                                &back_off_rule(),
                                &punctuated_command_rule(),
                                &negation_tail_rule(),
                                &reported_speech_rule(),
                                &question_head_rule(),
                                &condition_word_rule(),
                                &after_rule(),
                                &codeword_rule(),
                                &sequence_rule(),
                                &and_rule(),
                                &consume_verb_rule(),
                                &retraction_rule(),
                                &pull_me_out_rule(),
                                &help_me_rule(),
                                &protect_me_rule(),
                                &hurt_rule(),
                                &address_prefix_rule(),
                                &question_start_rule(),
                                &doubt_you_rule(),
                                &you_have_rule(),
                                &on_you_rule(),
                                &article_rule(),
                                &not_object_rule(),
                                &can_you_rule(),
                                &then_give_rule(),
                                &good_time_rule(),
                                &conditional_command_rules()};
  (void)tables;
  // Run only after every table of this file exists, and in this order.
  build_request_lexicon();
  build_feedback_lexicon();
}

namespace {

// The comma expression runs build_lexicon during this file's dynamic initialisation, before main;
// an exception that escaped from it there would end the program through std::terminate.
[[maybe_unused]] const bool lexicon_built = (build_lexicon(), true);

}  // namespace

}  // namespace pimlet
