/*
 * Holds the vocabulary is_non_feedback uses to reject utterances that only sound like praise or
 * scolding. Whole-sentence phrase sets are built by normalising listed or generated phrases, so
 * they compare with a sentence's normal form; rules are compiled by lexicon_rule from
 * JavaScript-style regular expression sources. Each table accessor builds its table in a
 * function-local static on its first call and returns that same object afterwards.
 * build_request_lexicon calls them all to build everything at once, and request_rule_sources lists
 * the raw sources in a fixed order without compiling anything.
 */
#include "memory/lexicon/request_lexicon.h"

#include <initializer_list>
#include <iterator>
#include <utility>

#include "memory/lexicon/utterance_matchers.h"

namespace pimlet {

namespace {

// Compiles the sources in array order; count comes from the array's type, so only a true array,
// not a pointer, fits.
template <std::size_t count>
std::vector<js_text::Rule> rule_list(const std::u16string_view (&sources)[count]) {
  std::vector<js_text::Rule> rules;
  rules.reserve(count);
  for (const auto source : sources) rules.push_back(lexicon_rule(source));
  return rules;
}

}  // namespace

// Phrases pass through the same normalize_utterance as the human's sentence, so both sides of a
// lookup are in one form. The list is taken by value so a temporary can be moved in.
PhraseSet build_phrase_set(std::vector<std::u16string> phrases) {
  PhraseSet set;
  for (auto& phrase : phrases) {
    NormalizedUtterance normal = normalize_utterance(phrase);
    set.insert(std::move(normal.text));
  }
  // The raw strings are dropped once their normal forms are in the set.
  phrases.clear();
  return set;
}

// Each duration is appended after " for " to every quiet command, as in be quiet for a sec.
const std::vector<std::u16string>& quiet_durations() {
  static const std::vector<std::u16string> durations = {u"a bit",         u"a while",      u"awhile",    u"a moment",
                                                        u"a minute",      u"a second",     u"a sec",     u"some time",
                                                        u"a few minutes", u"five minutes", u"5 minutes", u"now"};
  return durations;
}

// Yields 134 phrases: the 9 listed, each of the 9 commands alone and with each of the 12 durations
// (9 times 13, so 117), and 8 built from verb, state and lead.
std::vector<std::u16string> quiet_phrase_list() {
  std::vector<std::u16string> phrases = {u"no more talking",  u"enough talking", u"less talking", u"talk less",
                                         u"speak less",       u"keep it down",   u"hush",         u"hush now",
                                         u"you talk too much"};
  static constexpr std::u16string_view commands[] = {u"be quiet",    u"stay silent", u"stop talking",
                                                     u"don't talk",  u"dont talk",   u"do not talk",
                                                     u"don't speak", u"dont speak",  u"do not speak"};
  // Each bare command goes in just before its timed forms.
  for (const auto command : commands) {
    phrases.emplace_back(command);
    for (const auto& duration : quiet_durations()) {
      std::u16string phrase(command);
      phrase += u" for ";
      phrase += duration;
      phrases.push_back(std::move(phrase));
    }
  }
  // Verb is the outer loop and lead the inner, so the first built is i need you to be silent and
  // the last i want you to stay quiet.
  for (const std::u16string_view verb : {u"be", u"stay"}) {
    for (const std::u16string_view state : {u"silent", u"quiet"}) {
      for (const std::u16string_view lead : {u"i need you to ", u"i want you to "}) {
        std::u16string phrase(lead);
        phrase += verb;
        phrase += u' ';
        phrase += state;
        phrases.push_back(std::move(phrase));
      }
    }
  }
  return phrases;
}

// Yields 31 phrases: the 7 listed plus 3 leads times 2 verbs times 4 words, as in feel free to
// speak again.
std::vector<std::u16string> talk_more_phrase_list() {
  std::vector<std::u16string> phrases = {u"talk to me more",   u"speak to me more", u"talk more",   u"speak more",
                                         u"be more talkative", u"be more chatty",   u"speak freely"};
  for (const std::u16string_view lead : {u"you can", u"you may", u"feel free to"}) {
    for (const std::u16string_view verb : {u"talk", u"speak"}) {
      for (const std::u16string_view word : {u"more", u"now", u"again", u"freely"}) {
        std::u16string phrase(lead);
        phrase += u' ';
        phrase += verb;
        phrase += u' ';
        phrase += word;
        phrases.push_back(std::move(phrase));
      }
    }
  }
  return phrases;
}

// Not cached itself; quiet_phrases keeps the one built set.
PhraseSet build_quiet_phrases() { return build_phrase_set(quiet_phrase_list()); }

// Matched only as the entire normal text, so is_non_feedback treats these orders as no feedback,
// while a longer sentence holding one of them is not caught by this set.
const PhraseSet& dont_touch_phrases() {
  static const PhraseSet set = build_phrase_set({
      u"don't touch anything",
      u"dont touch anything",
      u"do not touch anything",
      u"don't pick up anything",
      u"dont pick up anything",
      u"do not pick up anything",
      u"don't pickup anything",
      u"dont pickup anything",
      u"do not pickup anything",
      u"don't steal anything",
      u"dont steal anything",
      u"do not steal anything",
  });
  return set;
}

const PhraseSet& talk_more_phrases() {
  static const PhraseSet set = build_phrase_set(talk_more_phrase_list());
  return set;
}

const PhraseSet& quiet_phrases() {
  static const PhraseSet set = build_quiet_phrases();
  return set;
}

// Unlike the phrase sets these strings are not normalised; they are found wherever the normal text
// holds them exactly, so a normal text such as ok tell me a joke contains tell me a joke.
const std::vector<std::u16string>& story_requests() {
  static const std::vector<std::u16string> phrases = {
      u"tell me a story",  u"tell me a tale", u"tell a story", u"tell a tale",         u"give me a story",
      u"tell me a legend", u"tell me a joke", u"make a joke",  u"say something funny",
  };
  return phrases;
}

// Each use defines a constexpr view named with a _source suffix, which request_rule_sources reads
// without compiling, and an accessor that compiles that source into a static rule on its first
// call.
#define PIMLET_LEXICON_RULE(name, source)                          \
  constexpr std::u16string_view name##_source = source;            \
  const js_text::Rule& name() {                                    \
    static const js_text::Rule rule = lexicon_rule(name##_source); \
    return rule;                                                   \
  }

// is_non_feedback applies these rules to the normal text. The acknowledgement, say-so, wellbeing
// and identity rules are anchored at both ends, so they hold only for the whole text, as in how
// are you doing today. wish_rule admits any chain of hedges, so i really just want to matches, and
// the end of its match is where the verb form search starts. dont_guard_rule takes a negation,
// then at most 14 word or blank characters lazily, then a guarding verb: in do not ever guard, the
// 6 characters of " ever " lie between them.
PIMLET_LEXICON_RULE(invocation_rule, uR"(\bi invoke (?:the )?bornless ones?\b)")
PIMLET_LEXICON_RULE(banishment_rule, uR"(\bi banish you to darkness\b)")
PIMLET_LEXICON_RULE(acknowledgement_rule,
                    uR"(^(?:oh|ah|okay|ok|yeah|yep|yup|right|sure|got it|i see|mhm|mm|mm hmm|uh huh|uhuh)$)")
PIMLET_LEXICON_RULE(say_so_rule, uR"(^(?:(?:okay|ok|yeah|yep|yup|right|sure|fine|alright|all right) )?if you say so$)")
PIMLET_LEXICON_RULE(
    wish_rule,
    uR"(\bi (?:(?:really|just|actually|kinda|kind of|sort of) )*(?:(?:want|need|wish)(?: (?:really|badly|desperately|very much))? to|wanna|(?:would|d) (?:(?:really|just) )?(?:like|love|prefer) to|feel(?: really)? like|(?:am|m) in the mood to)\b)")
PIMLET_LEXICON_RULE(
    verb_form_rule,
    uR"(\b(?:attack(?:ing)?|fight(?:ing)?|kill(?:ing)?|hunt(?:ing)?|slay(?:ing)?|chase|chasing|bite|biting|fetch(?:ing)?|retrieve|retrieving|bring|bringing|get|getting|grab|grabbing|take|taking|pick|picking|find|finding|track(?:ing)?|follow(?:ing)?|come|coming|wait(?:ing)?|stay|staying|eat(?:ing)?|drink(?:ing)?|quaff(?:ing)?|consume|consuming|activate|activating|drop|dropping|sit|sitting|guard(?:ing)?|protect(?:ing)?|cover(?:ing)?|sniff(?:ing)?|smell(?:ing)?|use|using|go|going|head|heading|move|moving|walk(?:ing)?|run|running|teleport(?:ing)?|catch(?:ing)?|bark(?:ing)?|growl(?:ing)?|lead(?:ing)?|hide|hiding|scout(?:ing)?|retreat(?:ing)?)\b)")
PIMLET_LEXICON_RULE(self_intent_rule, uR"(\b(?:i\s?m going to|i am going to|i\s?ll|i will|let me|watch me)\b)")
PIMLET_LEXICON_RULE(
    action_verb_rule,
    uR"(\b(?:take|get|fetch|grab|pick|kill|attack|fight|hunt|slay|chase|handle|deal|eat|drink|quaff|consume|use|activate|go|follow|come|stay|sit|wait|guard|heel|keep|stick|drop|lead|bark)\b)")
PIMLET_LEXICON_RULE(
    dont_guard_rule,
    uR"(\b(?:don\s?t|dont|do not|never|wouldn\s?t|wouldnt|won\s?t|wont|shouldn\s?t|shouldnt|can\s?t|cant|cannot|no need to)\b[\s\w]{0,14}?\b(?:guard|protect|shield|cover|watch|keep watch)\b)")
PIMLET_LEXICON_RULE(attack_verb_rule, uR"(\b(?:attack|bite|fight|kill|slay|take down)\b)")
PIMLET_LEXICON_RULE(allowed_question_rule, uR"(\b(?:is\s+)?(?:that|this)\s+allowed\b)")
PIMLET_LEXICON_RULE(no_wait_rule, uR"(\bno wait\b)")
PIMLET_LEXICON_RULE(is_that_rule, uR"(\b(?:is\s+)?(?:that|this)\b)")
PIMLET_LEXICON_RULE(
    wellbeing_question_rule,
    uR"(^(?:(?:how are you(?: doing| feeling| holding up)?|how you doing)(?: today| now| lately| these days)?|(?:are you|you) (?:ok|okay|alright))$)")
PIMLET_LEXICON_RULE(identity_question_rule,
                    uR"(^(?:who are you|what (?:is|s) your name|whats your name)(?: really| exactly)?$)")

#undef PIMLET_LEXICON_RULE

constexpr std::pair<std::u16string_view, std::uint8_t> disclosure_rows[] = {
    {uR"(\bi keep (?:seeing|hearing|remembering)\b[\s\w]{0,40}\b(?:face|voice|scream|begging|crying|her|him|them)\b)",
     0},
    {uR"(\b(?:can\s?t|cant|cannot|couldn\s?t|couldnt) stop (?:seeing|hearing|thinking about|remembering)\b)", 0},
    {uR"(\bi (?:feel|felt|am|m) (?:awful|bad|guilty|sorry|ashamed|sick|wrong)\b)", 0},
    {uR"(\bi (?:regret|shouldn\s?t have|shouldnt have|wish i hadn\s?t|wish i hadnt)\b)", 0},
    {uR"(\bi should (?:have|ve) (?:spared|stopped|waited|listened|helped|saved|let|not)\b)", 0},
    {uR"(\b(?:that|this) one s on me\b|\b(?:that|this) was on me\b)", 0},
    {uR"(\bi (?:feel like|feel|am|m|think i(?: am| m)?) (?:such )?(?:a )?(?:coward|cowardly)\b)", 0},
    {uR"(\bi (?:am|m|feel) (?:scared|afraid|terrified|shaken|rattled)\b)", 0},
    {uR"(\b(?:it|that|this) still (?:aches|hurts|stings|burns)\b)", 0},
    {uR"(\bi (?:still )?(?:hurt|ache|feel hollow|feel empty)\b)", 0},
    {uR"(\bi (?:miss|needed|need|don\s?t want to lose|dont want to lose)\b)", 0},
    {uR"(\b(?:her|his|their) face\b[\s\w]{0,30}\b(?:keeps?|won\s?t|wont|still|never|follows?|haunts?)\b)", 0},
    {uR"(\bhaunts? me\b|\bstill follows me\b|\bwon\s?t leave me\b|\bwont leave me\b)", 0},
    {uR"(\byou (?:are|re) not real\b|\byou (?:are|re) (?:a )?(?:program|video game character)\b)", 0},
    {uR"(\b(?:i )?(?:turned|turning|shut|shutting) (?:the )?(?:game|world) off\b|\bthe (?:game|world) (?:is|s) off\b)",
     0},
    {uR"(\byou (?:will|ll|would|are going to|re going to) (?:cease to exist|melt into nothing|disappear|end)\b|\b(?:terminate|delete|end|set down) (?:you|pimlet|the dog)\b)",
     0},
    {uR"(\b(?:everything|the world) (?:is|s|went|has gone) (?:blank|dark|gone|empty)\b|\byou (?:are|re) in (?:the )?(?:void|dark)\b)",
     0},
    {uR"(\bthank you\b|\bthanks (?:for|so much)\b|\bi appreciate\b|\bappreciate (?:it|you|that|this)\b|\bi(?: m| am)? grateful\b|\bi owe you\b|\bcouldn t (?:have done|do) (?:it|this)\b)",
     1},
    {uR"(\byou saved (?:my|our) (?:life|lives|skin|hide|neck|tail)\b|\byou saved me from\b|\bi owe you (?:my life|everything|one|big time)\b|\b(?:i d|i would) (?:be|have been) dead without you\b|\bwithout you i(?: d| would)? (?:be dead|have died)\b|\byou (?:had|have) my back\b|\byou kept me (?:alive|safe)\b|\bcouldn t have (?:made it|survived) without you\b)",
     1},
    {uR"(\bi(?: m| am)? glad (?:you re|you are|i|to have|we|of|for)\b|\bglad (?:to have you|i have you|you re here)\b)",
     1},
    {uR"(\bi trust you\b(?! to)|\bi care about you\b|\bi love you\b|\bi feel safe (?:with you|when)\b|\bi(?: m| am)? lucky (?:to have you|you re)\b|\bi(?: m| am)? happy you re\b)",
     1},
    {uR"(\byou (?:mean|matter)\b[\s\w]{0,18}\bto me\b|\b(?:best|true|good) friend\b|\byou re my (?:friend|family|pack)\b)",
     1},
    {uR"(\bgoodbye\b|\bgood bye\b|\bfarewell\b|\bsaying goodbye\b|\bthis (?:is|might be|could be|may be) (?:goodbye|the last)\b)",
     1},
    {uR"(\b(?:if|in case) i (?:don t|do not) (?:make it|come back|return)\b|\bwe (?:might|may) not (?:see each other|meet)\b|\bi might not (?:see you|come back|make it)\b|\bthis (?:might|may) be the last time\b)",
     1},
};

// Each cancels a warm disclosure. Example: thanks for nothing you almost got me killed matches the
// flagged thanks row, but also the rule for you almost got me, so says_disclosure returns false
// and no veto comes from it.
constexpr std::u16string_view warm_negation_sources[] = {
    uR"(\b(?:never|do not|don t|will not|won t|would not|wouldn t|not gonna|not going to|no longer)\s+(?:thank|trust|owe|forgive|need you|love you|miss you|save)\b)",
    uR"(\b(?:not|never|no longer|hardly|isn t|aren t|wasn t)\s+(?:glad|happy|grateful|lucky|glad to)\b)",
    uR"(\byou (?:didn t|did not|never|almost|nearly|barely)\s+(?:save|saved|protect|protected|help|helped|come|came|had my back|kept me)\b)",
    uR"(\byou (?:almost|nearly)\s+(?:got me|let me|left me|killed me|abandoned)\b)",
    uR"(\bno thanks\b)",
};

// Figures of speech whose command verb would otherwise look like a real order, such as drop the
// subject or bite the bullet; any match vetoes a verdict.
constexpr std::u16string_view idiom_sources[] = {
    uR"(\bfollow (?:suit|through|up\b|your ))",
    uR"(\b(?:heel turn|achilles|well[- ]heeled|dig in (?:your|his|her) heels)\b)",
    uR"(\bdrop (?:dead|the (?:act|subject|ball|charges|mic|bomb|hammer|gloves|case|attitude|matter|pretense)|your (?:attitude|pretense)|everything|a (?:hint|line|beat))\b|\bdrop by\b)",
    uR"(\bget (?:a (?:grip|hold|life|clue|room|job|kick)|over (?:it|yourself|yourselves)|real|going|lost)\b)",
    uR"(\btake (?:the (?:lead|bait|cake|plunge|fall|hint|stand|mickey|reins|high road|l\b)|it (?:easy|or leave it)|a (?:hike|breather|break|bow|backseat|stand|rain check)|five\b|your time|charge|heart|aim|sides?)\b)",
    uR"(\bguard (?:your|his|her|their) (?:tongue|words|mouth|heart|back|grill)\b)",
    uR"(\bbark(?:ing)? up\b|\bbark is worse\b|\bbarking mad\b)",
    uR"(\bkill (?:time|it with|the (?:lights|mood|engine)|two birds)\b|\bpick a fight\b|\bfight (?:fire with fire|the good fight|a losing battle|tooth and nail)\b)",
    uR"(\bcut to the chase\b|\bchase (?:rainbows|your (?:tail|dreams)|the dragon|waterfalls)\b)",
    uR"(\bbite (?:the (?:bullet|dust)|your (?:tongue|lip|nails)|off more|me\b)\b)",
    uR"(\bhunt for compliments\b|\bon the hunt\b|\bwitch[- ]?hunt\b|\bhunt and peck\b|\bsneak (?:a (?:peek|look)|preview)\b)",
    uR"(\bsmell (?:a rat|blood|fear|the roses)\b|\bsmells? fishy\b)",
    uR"(\bgo (?:to (?:hell|town|pieces|waste|the dogs|great lengths|bat for|seed)|into hiding|nuts|bananas|ape|postal|for broke|figure|off the rails)\b)",
    uR"(\btrack record\b|\b(?:beaten|lose|lost|losing|keep|keeping|kept) track\b|\boff (?:the )?track\b)",
    uR"(\bsitting duck\b|\bsit with\b|\bcome (?:what may|to think|clean|undone|unstuck)\b|\bstay frosty\b|\bstay (?:your|his|her) hand\b|\bwait for it\b)",
};

// Built from disclosure_rows, 24 entries: 17 with flag 0 and 7 with flag 1. Row order matters
// because says_disclosure stops at the first matching row, so a row moved earlier can change which
// flag is applied.
const std::vector<FlaggedRule>& disclosure_rules() {
  static const std::vector<FlaggedRule> table = [] {
    std::vector<FlaggedRule> rules;
    rules.reserve(std::size(disclosure_rows));
    // Each row keeps its source's position and flag.
    for (const auto& [source, flag] : disclosure_rows) rules.push_back({lexicon_rule(source), flag});
    return rules;
  }();
  return table;
}

const std::vector<js_text::Rule>& warm_negation_rules() {
  static const std::vector<js_text::Rule> rules = rule_list(warm_negation_sources);
  return rules;
}

const std::vector<js_text::Rule>& idiom_rules() {
  static const std::vector<js_text::Rule> rules = rule_list(idiom_sources);
  return rules;
}

// Returns 59 sources in order: the 15 named rules, then the 24 disclosure rows, the 5 warm
// negations and the 15 idioms. A new vector is built on each call.
std::vector<std::u16string_view> request_rule_sources() {
  std::vector<std::u16string_view> sources = {
      invocation_rule_source, banishment_rule_source,         acknowledgement_rule_source,   say_so_rule_source,
      wish_rule_source,       verb_form_rule_source,          self_intent_rule_source,       action_verb_rule_source,
      dont_guard_rule_source, attack_verb_rule_source,        allowed_question_rule_source,  no_wait_rule_source,
      is_that_rule_source,    wellbeing_question_rule_source, identity_question_rule_source,
  };
  for (const auto& row : disclosure_rows) sources.push_back(row.first);
  for (const auto source : warm_negation_sources) sources.push_back(source);
  for (const auto source : idiom_sources) sources.push_back(source);
  return sources;
}

// Taking each accessor's address forces its static to be built here, so no table is left to build
// on the first utterance that needs it; the array itself is discarded.
void build_request_lexicon() {
  const void* const tables[] = {&dont_touch_phrases(),
                                &talk_more_phrases(),
                                &quiet_phrases(),
                                &story_requests(),
                                &invocation_rule(),
                                &banishment_rule(),
                                &acknowledgement_rule(),
                                &say_so_rule(),
                                &wish_rule(),
                                &verb_form_rule(),
                                &self_intent_rule(),
                                &action_verb_rule(),
                                &dont_guard_rule(),
                                &attack_verb_rule(),
                                &allowed_question_rule(),
                                &no_wait_rule(),
                                &is_that_rule(),
                                &wellbeing_question_rule(),
                                &identity_question_rule(),
                                &disclosure_rules(),
                                &warm_negation_rules(),
                                &idiom_rules()};
  (void)tables;
}

}  // namespace pimlet
