/*
 * Builds the praise and scold lexicon: phrase lists, filler words, compiled rules and the cue
 * table that maps matches to emotion and relation deltas. Each phrase list is joined with "|" and
 * wrapped in one of two ways. A whole-utterance pattern lets optional fillers surround exactly one
 * phrase. A leading pattern puts the phrase after optional fillers at the start, followed by a
 * word boundary or a nearby command verb. Every table is a function-local static created on first
 * use, and build_feedback_lexicon touches them all in one fixed order.
 */
#include "memory/lexicon/feedback_lexicon.h"

#include <utility>

#include "memory/lexicon/utterance_lexicon.h"
#include "memory/lexicon/utterance_matchers.h"

namespace pimlet {

namespace {

// With head "you ?re " this yields that head, the optional intensifier, then the adjective
// alternation in a group, so "you re so clever" and "youre the best" both fit.
std::u16string adjective_phrase(std::u16string_view head) {
  std::u16string phrase(head);
  phrase += praise_intensifier();
  phrase += u"(?:";
  phrase += praise_adjectives();
  phrase += u")";
  return phrase;
}

// Joined once and kept, so the rules below and build_feedback_lexicon share one string.
const std::u16string& joined_praise_phrases() {
  static const std::u16string joined = join_phrases(praise_phrases(), u"|");
  return joined;
}

const std::u16string& joined_scold_phrases() {
  static const std::u16string joined = join_phrases(scold_phrases(), u"|");
  return joined;
}

const std::u16string& joined_soft_praise_phrases() {
  static const std::u16string joined = join_phrases(soft_praise_phrases(), u"|");
  return joined;
}

const std::u16string& joined_soft_scold_phrases() {
  static const std::u16string joined = join_phrases(soft_scold_phrases(), u"|");
  return joined;
}

// Each source is kept for the life of the process so the list of sources can hand out views.
struct SourcedRule {
  std::u16string source;
  js_text::Rule rule;
  // Members are initialised in declaration order, so source is filled before rule compiles it;
  // declaring rule first would compile from an unset string.
  explicit SourcedRule(std::u16string text) : source(std::move(text)), rule(lexicon_rule(source)) {}
};

// Whole-utterance rule: the text must be fillers, one praise phrase and fillers, e.g. "oh good boy
// pimlet".
const SourcedRule& praise_sourced() {
  static const SourcedRule rule(whole_feedback_pattern(joined_praise_phrases(), praise_fillers()));
  return rule;
}
const SourcedRule& scold_sourced() {
  static const SourcedRule rule(whole_feedback_pattern(joined_scold_phrases(), scold_fillers()));
  return rule;
}
// hostile_phrases is already one alternation, so it is used without joining, together with the
// scold fillers.
const SourcedRule& hostile_sourced() {
  static const SourcedRule rule(whole_feedback_pattern(hostile_phrases(), scold_fillers()));
  return rule;
}
// A leading rule only needs a soft phrase at the start, after optional fillers, ended by a word
// boundary, so anything may follow the phrase.
const SourcedRule& soft_praise_sourced() {
  static const SourcedRule rule(leading_feedback_pattern(joined_soft_praise_phrases(), praise_fillers()));
  return rule;
}
// Command variant: the phrase must be followed, within twelve word or space characters, by one of
// the verbs in command_tail.
const SourcedRule& soft_praise_command_sourced() {
  static const SourcedRule rule(leading_feedback_command_pattern(joined_soft_praise_phrases(), praise_fillers()));
  return rule;
}
const SourcedRule& soft_scold_sourced() {
  static const SourcedRule rule(leading_feedback_pattern(joined_soft_scold_phrases(), scold_fillers()));
  return rule;
}
const SourcedRule& soft_scold_command_sourced() {
  static const SourcedRule rule(leading_feedback_command_pattern(joined_soft_scold_phrases(), scold_fillers()));
  return rule;
}

// Names match only as whole words through the \b anchors, so "puppy" counts but "puppyish" does
// not.
constexpr std::u16string_view dog_word_rule_source =
    uR"(\b(?:pimlet|dog|doggo|mutt|hound|cur|mongrel|pup|puppy|pooch)\b)";
constexpr std::u16string_view stop_stealing_request_rule_source = uR"(\b(?:can|could|will|would) you stop stealing\b)";
// Accepts "dont" and "don t" as well as "do not", with any white space between that and the
// stealing verb.
constexpr std::u16string_view stop_stealing_rule_source =
    uR"(\b(?:stop|quit|dont|don t|do not)\s+(?:stealing|steal|snatching)\b)";
// Anchored at both ends: only fillers may come before "no <verb>" and only a few short words
// after, so "hey no biting please" matches while "no biting the cat" does not.
constexpr std::u16string_view no_biting_rule_source =
    u"^(?:hey |no |now |ok |okay |pimlet )*no (?:biting|barking|growling|chewing|digging|stealing|snatching|"
    u"humping|jumping|licking)(?: it| that| pimlet| now| please)*$";
// Matches when the first character is a straight or curly opening quote.
constexpr std::u16string_view quote_open_rule_source = u"^[\"'\u201C\u2018]";

// The leading ")" closes the phrase group left open by leading_opening. Up to twelve word or space
// characters are then taken lazily before a command verb, so "good boy now fetch" matches with "
// now " in between.
constexpr std::u16string_view command_tail =
    uR"()\b[\s\w]{0,12}?\b(?:kill|attack|fight|hunt|slay|chase|sic|fetch|bring|get|grab|take|find|track|follow|wait|stay|come|eat|drink|quaff|consume|drop|sit|heel|guard|leave|pick|give|hand|use|activate|lead|show|go|retrieve|catch|carry|sniff|search)\b)";

// Returns a pattern with the phrase group still open, so every caller must append a closing ")"
// before it compiles.
std::u16string leading_opening(std::u16string_view phrases, std::u16string_view fillers) {
  std::u16string pattern = u"^(?:(?:";
  pattern += fillers;
  pattern += u") )*(?:";
  pattern += phrases;
  return pattern;
}

FeedbackCueRule cue_rule(std::int32_t kind, std::vector<std::u16string> phrases, std::vector<std::u16string> words,
                         NamedLevels emotion_deltas, NamedLevels relation_deltas) {
  FeedbackCueRule rule;
  rule.kind = kind;
  // padded_phrases is computed before phrases is moved from; swapping these two lines would pad a
  // moved-from list.
  rule.padded_phrases = pad_phrases(phrases);
  rule.phrases = std::move(phrases);
  rule.words = std::move(words);
  rule.emotion_deltas = std::move(emotion_deltas);
  rule.relation_deltas = std::move(relation_deltas);
  return rule;
}

}  // namespace

// Each alternative ends in a space and the whole group is optional, so it can sit directly before
// an adjective.
std::u16string_view praise_intensifier() { return u"(?:so |really |very |truly |absolutely |totally |such a |the )?"; }

std::u16string_view praise_adjectives() {
  return u"awesome|amazing|incredible|great|perfect|brilliant|fantastic|wonderful|magnificent|marvelous|marvellous|"
         u"superb|excellent|impressive|outstanding|spectacular|phenomenal|terrific|fabulous|adorable|precious|clever|"
         u"smart|brave|loyal|good|the best|so good|a (?:hero|champion|legend|star|genius|good dog|good boy|good girl)";
}

// "aw+" covers aw, aww, awww and so on.
std::u16string_view praise_fillers() {
  return u"aw+|oh|ah|ha|haha|hey|hi|yo|yes|yeah|yep|yay|ok|okay|well|so|now|there|wow|whoa|woah|aye|please|my|very|"
         u"really|truly|absolutely|totally|honestly|genuinely|good|nice|hooray|hurray|woohoo|pimlet|boy|girl|dog|pup|"
         u"puppy|buddy|pal|mate|lad|lass|fella|fellow|friend|sweetie|sweetheart|champ|champion";
}

// Scold fillers include "no", "you" and "bad", so "no bad dog" matches with "no" as a filler.
std::u16string_view scold_fillers() {
  return u"aw+|oh|ah|hey|no|nope|ugh|urgh|argh|tsk|tch|now|so|why|really|very|absolutely|honestly|seriously|please|"
         u"you|bad|pimlet|boy|girl|dog|pup|puppy|mutt|hound|beast|cur|mongrel|doggo|pooch";
}

// Spaces such as in "you ?re" and "that ?s" are optional, so both "youre" and "you re" fit.
const std::vector<std::u16string>& praise_phrases() {
  static const std::vector<std::u16string> phrases = {
      u"good (?:boy|dog|girl|pup|puppy|lad|lass|hound|fella|fellow|friend|companion|wolf|beast)",
      u"best (?:boy|dog|girl|pup|puppy|hound|companion|friend)",
      u"(?:such a|what a) (?:good|fine|sweet|clever|brave|brilliant) (?:boy|dog|girl|pup|puppy)",
      u"who ?(?:s|is) a (?:good|brave|clever|sweet) (?:boy|dog|girl|pup|puppy)",
      u"there ?(?:s|is) (?:a|my) good (?:boy|dog|girl|pup|puppy)",
      u"you ?re a (?:good|great|brave|clever|sweet|brilliant) (?:boy|dog|girl|pup|puppy)",
      u"(?:clever|smart|brave|strong|loyal|fast|quick|brilliant|gentle|sweet|precious|adorable) "
      u"(?:boy|dog|girl|pup|puppy|lad|lass)",
      adjective_phrase(u"you ?re "),
      adjective_phrase(u"you (?:are|were) "),
      u"(?:that|this|it) (?:was|is) (?:so |really |very |absolutely |just )?(?:amazing|awesome|incredible|great|"
      u"perfect|brilliant|fantastic|wonderful|impressive|spectacular|magnificent|marvelous|marvellous|superb|"
      u"excellent|the best|so good|beautiful|glorious|heroic|epic|phenomenal|flawless|outstanding)",
      u"(?:good|nice|great|excellent|amazing|fantastic|wonderful|incredible|brilliant|perfect|superb|fine|solid) "
      u"(?:job|work)",
      u"(?:well|nicely|perfectly|beautifully) done",
      u"well played",
      u"(?:i ?m |i am |im )?(?:so )?proud of you",
      u"you did (?:so |really |very )?(?:good|great|well|amazing|awesome|wonderfully|perfectly|it|so well|so good)",
      u"atta ?(?:boy|girl)",
      u"that ?a (?:boy|girl)",
      u"that ?s my (?:boy|girl|dog|good (?:boy|girl|dog))",
      u"(?:good|nice|great|clean|fine) (?:kill|hunt|catch|shot|fight)",
      u"bravo|brilliant|excellent|perfect|amazing|awesome|incredible|fantastic|wonderful|magnificent|splendid|superb|"
      u"marvelous|marvellous|impressive|outstanding|spectacular|phenomenal|fabulous",
  };
  return phrases;
}

// Joined for scold_rule; soft_scold_phrases is the shorter list used by the leading rules.
const std::vector<std::u16string>& scold_phrases() {
  static const std::vector<std::u16string> phrases = {
      u"bad (?:dog|boy|girl|pup|puppy|pimlet|mutt|hound|beast|mongrel|cur|brute)",
      u"(?:you (?:are|re)|youre) (?:a |such a |a very )?(?:bad|naughty|terrible|awful|horrible) "
      u"(?:dog|boy|girl|pup|puppy|mutt|hound)",
      u"(?:what a|such a) (?:bad|naughty|terrible|awful|horrible) (?:dog|boy|girl|pup|puppy|mutt|hound)",
      u"that was (?:very |really |so )?(?:bad|naughty|uncalled for|unacceptable|not okay|not ok|not acceptable)",
      u"(?:bad|terrible|awful|horrible) (?:job|work)",
      u"(?:stupid|dumb|naughty|useless|dreadful|horrible|wicked|filthy|rotten|lazy|clumsy|foolish|idiotic|worthless|"
      u"pathetic|disobedient|disgusting|nasty|vile|mangy|wretched|bastard|damned|cursed|terrible|awful|hopeless|"
      u"little|mean|cruel|savage|feral|flea ?bitten|flea ?ridden) "
      u"(?:dog|boy|girl|pup|puppy|pimlet|mutt|hound|beast|animal|thing|mongrel|creature|cur|brute)",
      u"you (?:are|re) (?:so |really |very |such a |the |a )?(?:terrible|awful|the worst|useless|hopeless|impossible|"
      u"disgraceful|bad|pathetic|worthless|horrible|disobedient|out of control|out of line|a disgrace|"
      u"a disappointment|so bad|misbehaving|being bad|a menace|a nightmare|shameful|"
      u"a (?:bad|stupid|useless) (?:dog|boy|girl|mutt|hound))",
      u"youre (?:terrible|awful|the worst|useless|hopeless|impossible|disgraceful|bad|pathetic|worthless|horrible|"
      u"disobedient|a disgrace|a disappointment)",
      u"you (?:little|filthy|stupid|dumb|naughty|bad|mangy|bastard|flea ?bitten) "
      u"(?:dog|mutt|hound|beast|brute|cur|monster|thing)",
      u"you naughty (?:dog|boy|girl|thing|pup|mutt)",
      u"you (?:idiot|coward|fool|moron|imbecile|cretin|wretch|dimwit|halfwit|oaf|brute|beast|mutt|cur)",
      u"(?:i ?m |i am |im )?(?:so )?disappointed in you",
      u"you disappoint me",
      u"shame on you",
      u"you (?:should be ashamed|should know better|know better)",
      u"knock it off",
      u"cut it out",
      u"quit it",
      u"behave yourself",
      u"behave",
      u"stop (?:misbehaving|being (?:bad|naughty)|acting (?:up|out))",
      u"that ?s (?:not okay|not ok|not allowed|unacceptable|not acceptable)",
      u"how (?:could|dare) you",
      u"what (?:has gotten into you|is wrong with you|were you thinking)",
  };
  return phrases;
}

// The leading praise rules use this list, so each entry here starts a match even when more words
// follow.
const std::vector<std::u16string>& soft_praise_phrases() {
  static const std::vector<std::u16string> phrases = {
      u"good (?:boy|dog|girl|pup|puppy|lad|lass)",
      u"best (?:boy|dog|girl|pup|puppy)",
      u"(?:such a|what a) good (?:boy|dog|girl|pup)",
      u"who ?(?:s|is) a good (?:boy|dog|girl|pup)",
      u"there ?(?:s|is) (?:a|my) good (?:boy|dog|girl|pup)",
      u"you ?re a good (?:boy|dog|girl|pup)",
      u"(?:good|nice|great|excellent) (?:job|work)",
      u"(?:well|nicely) done",
      u"atta ?(?:boy|girl)",
      u"that ?s my (?:boy|girl|dog)",
      u"(?:good|nice|great|clean) (?:kill|hunt|catch|shot)",
      u"you did (?:so |really |very )?(?:good|great|well|amazing|awesome|wonderfully|perfectly)",
      u"(?:i ?m |i am |im )?(?:so )?proud of you",
  };
  return phrases;
}

const std::vector<std::u16string>& soft_scold_phrases() {
  static const std::vector<std::u16string> phrases = {
      u"bad (?:dog|boy|girl|pup|puppy|mutt|hound|beast|mongrel|cur)",
      u"(?:stupid|dumb|naughty|useless|filthy|mangy|lazy|clumsy|rotten) "
      u"(?:dog|boy|girl|pup|mutt|hound|beast|animal|thing|cur)",
      u"you (?:stupid|dumb|naughty|useless|filthy|mangy|little|lazy|clumsy) (?:dog|mutt|hound|beast|brute|cur|thing)",
      u"shame on you",
      u"knock it off",
      u"cut it out",
      u"quit it",
      u"behave yourself",
  };
  return phrases;
}

// The word between "i" and "hate" is optional, so "i hate you" and "i really hate you" both fit.
std::u16string_view hostile_phrases() {
  return u"(?:fuck|screw|damn) you|i (?:really |absolutely |so |bloody |fucking |freaking )?hate you|you bastard";
}

// Closes the phrase group, then allows any number of space-led fillers up to the end of the text.
std::u16string whole_feedback_pattern(std::u16string_view phrases, std::u16string_view fillers) {
  std::u16string pattern = leading_opening(phrases, fillers);
  pattern += u")(?: (?:";
  pattern += fillers;
  pattern += u"))*$";
  return pattern;
}

std::u16string leading_feedback_pattern(std::u16string_view phrases, std::u16string_view fillers) {
  std::u16string pattern = leading_opening(phrases, fillers);
  pattern += uR"()\b)";
  return pattern;
}

std::u16string leading_feedback_command_pattern(std::u16string_view phrases, std::u16string_view fillers) {
  std::u16string pattern = leading_opening(phrases, fillers);
  pattern += command_tail;
  return pattern;
}

// Each accessor returns the compiled half of its SourcedRule, built on the first call.
const js_text::Rule& praise_rule() { return praise_sourced().rule; }
const js_text::Rule& scold_rule() { return scold_sourced().rule; }
const js_text::Rule& hostile_rule() { return hostile_sourced().rule; }
const js_text::Rule& soft_praise_rule() { return soft_praise_sourced().rule; }
const js_text::Rule& soft_praise_command_rule() { return soft_praise_command_sourced().rule; }
const js_text::Rule& soft_scold_rule() { return soft_scold_sourced().rule; }
const js_text::Rule& soft_scold_command_rule() { return soft_scold_command_sourced().rule; }

// Token pasting pairs each rule with its source, so dog_word_rule compiles dog_word_rule_source
// once per process.
#define PIMLET_FEEDBACK_RULE(name)                                 \
  const js_text::Rule& name() {                                    \
    static const js_text::Rule rule = lexicon_rule(name##_source); \
    return rule;                                                   \
  }

PIMLET_FEEDBACK_RULE(dog_word_rule)
PIMLET_FEEDBACK_RULE(stop_stealing_request_rule)
PIMLET_FEEDBACK_RULE(stop_stealing_rule)
PIMLET_FEEDBACK_RULE(no_biting_rule)
PIMLET_FEEDBACK_RULE(quote_open_rule)

#undef PIMLET_FEEDBACK_RULE

const std::vector<std::u16string>& dont_do_that_phrases() {
  // The same four phrases as the second row of feedback_cue_rules.
  static const std::vector<std::u16string> phrases = {u"do not do that", u"dont do that", u"don t do that",
                                                      u"no pimlet"};
  return phrases;
}

// Each phrase is normalized and framed by single spaces, the same framing row_applies puts on the
// utterance, so phrases match only on whole words.
std::vector<std::u16string> pad_phrases(const std::vector<std::u16string>& phrases) {
  std::vector<std::u16string> padded;
  padded.reserve(phrases.size());
  for (const auto& phrase : phrases) {
    std::u16string text = u" ";
    text += normalize_utterance(phrase).text;
    text += u' ';
    padded.push_back(std::move(text));
  }
  return padded;
}

// Built once by an immediately called lambda. Every row of the verdict's kind that matches
// applies, and the deltas of all such rows add up.
const std::vector<FeedbackCueRule>& feedback_cue_rules() {
  static const std::vector<FeedbackCueRule> table = [] {
    std::vector<FeedbackCueRule> rules;
    // No phrases and no words: this row applies to every utterance of kind 1.
    rules.push_back(cue_rule(1, {}, {}, {{u"pride", 0.04}, {u"irritation", -0.035}, {u"playfulness", 0.06}},
                             {{u"affinity", 0.012}, {u"trust", 0.008}}));
    // The row at index 1, whose emotion deltas default_scold_emotions hands out.
    rules.push_back(cue_rule(2, {u"do not do that", u"dont do that", u"don t do that", u"no pimlet"}, {},
                             {{u"irritation", 0.045}, {u"pride", -0.01}, {u"playfulness", -0.015}}, {}));
    // Insults are looked up as single normalized words, so "you stupid mutt" matches through
    // "stupid" and "mutt", yet the row's deltas are still added only once.
    rules.push_back(
        cue_rule(2, {u"bad dog", u"bad boy", u"bad girl", u"shut up"},
                 {u"mutt",    u"mongrel",  u"cur",       u"mangy",    u"stupid",         u"dumb",     u"idiot",
                  u"idiotic", u"useless",  u"worthless", u"pathetic", u"naughty",        u"filthy",   u"lazy",
                  u"clumsy",  u"rotten",   u"wretched",  u"dreadful", u"vile",           u"nasty",    u"disgusting",
                  u"coward",  u"fool",     u"foolish",   u"brute",    u"hound",          u"beast",    u"terrible",
                  u"awful",   u"horrible", u"hopeless",  u"disgrace", u"disappointment", u"imbecile", u"moron",
                  u"cretin",  u"oaf"},
                 {{u"irritation", 0.13}, {u"pride", -0.035}, {u"playfulness", -0.035}}, {{u"affinity", -0.014}}));
    return rules;
  }();
  return table;
}

const NamedLevels& default_scold_emotions() {
  // Binds a reference to an element of the static table, which lives for the process, so the
  // reference stays valid; reordering the rows changes what this returns.
  static const NamedLevels& levels = feedback_cue_rules()[1].emotion_deltas;
  return levels;
}

// The views point into static strings and constexpr literals, so they outlive the returned vector.
std::vector<std::u16string_view> feedback_rule_sources() {
  return {praise_sourced().source,
          scold_sourced().source,
          hostile_sourced().source,
          dog_word_rule_source,
          soft_praise_sourced().source,
          soft_praise_command_sourced().source,
          soft_scold_sourced().source,
          soft_scold_command_sourced().source,
          stop_stealing_request_rule_source,
          stop_stealing_rule_source,
          no_biting_rule_source,
          quote_open_rule_source};
}

// Taking each table's address forces its static to be built now instead of on first use; the array
// itself is discarded.
void build_feedback_lexicon() {
  // A braced list is evaluated left to right, so the tables are built in the order they are listed.
  const void* const tables[] = {&praise_phrases(),
                                &joined_praise_phrases(),
                                &praise_rule(),
                                &scold_phrases(),
                                &joined_scold_phrases(),
                                &scold_rule(),
                                &hostile_rule(),
                                &dog_word_rule(),
                                &joined_soft_praise_phrases(),
                                &joined_soft_scold_phrases(),
                                &soft_praise_rule(),
                                &soft_praise_command_rule(),
                                &soft_scold_rule(),
                                &soft_scold_command_rule(),
                                &stop_stealing_request_rule(),
                                &stop_stealing_rule(),
                                &no_biting_rule(),
                                &quote_open_rule(),
                                &dont_do_that_phrases(),
                                &feedback_cue_rules(),
                                &default_scold_emotions()};
  (void)tables;
}

}  // namespace pimlet
