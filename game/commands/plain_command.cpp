/*
 * Decides whether an utterance already given a command intent (JSON whose kind is "command", with
 * an intent name) is a plain one-step order. is_plain_command rejects timed or conditional
 * wording, normalises the words and peels greetings, call word, request openers and courtesy tails
 * with strip_command_preamble, accepts exact stock phrases, rejects a second sentence, and then
 * dispatches on the intent name. Most intents then need one of their verb phrases followed by a
 * short object phrase with no clause word or subject pronoun. Pick-up and use also consult the
 * world snapshot: the focused look target, nearby objects and forward targets.
 */
#include "game/commands/plain_command.h"

#include <algorithm>
#include <map>

#include "game/commands/loot_verb.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Upper bound on preamble-peeling passes; the loop also ends as soon as a pass changes nothing.
constexpr int max_preamble_passes = 8;
// An object phrase with more words than this counts as more than a name, making the command
// non-plain.
constexpr std::size_t max_object_words = 6;

Rule rule(std::u16string_view source) { return Rule::from_js(source, false); }

// A plain prefix test; the word boundary comes from the entries' own trailing blank ("hey ", "can
// you "), which is what keeps "heyday" from losing "hey".
bool starts_with_word_phrase(std::u16string_view text, std::u16string_view phrase) {
  return js_text::starts_with(text, phrase);
}

bool ends_with(std::u16string_view text, std::u16string_view tail) {
  return tail.size() <= text.size() && text.substr(text.size() - tail.size()) == tail;
}

// Removes the first entry the text starts with; true when one was removed.
bool remove_first_prefix(std::u16string& text, const std::vector<std::u16string_view>& entries) {
  // Entries are tried in list order and only the first that fits is erased, so a longer form must
  // come before any entry that is its own prefix.
  for (const std::u16string_view entry : entries) {
    if (starts_with_word_phrase(text, entry)) {
      text.erase(0, entry.size());
      return true;
    }
  }
  return false;
}

bool any_in(const std::vector<std::u16string>& values, const WordSet& set) {
  return std::any_of(values.begin(), values.end(), [&](const std::u16string& v) { return in_set(set, v); });
}

const Json* look_target(const Json& snapshot) {
  return js_text::member(js_text::member(&snapshot, "focus"), "lookTarget");
}

std::u16string lower_text(std::u16string_view text) { return js_text::lower(js_text::trim_view(text)); }

// Order matters because starts_with_verb_phrase settles on the first phrase that fits: with
// "chase" listed first, "chase down the rat" would be judged on the object "down the rat".
const std::vector<std::u16string_view> engage_first = {u"go get", u"get"};
const std::vector<std::u16string_view> engage_second = {u"chase down", u"chase"};
const std::vector<std::u16string_view> give_phrases = {u"give me", u"hand me"};

}  // namespace

// Each entry needs its trailing blank, so a lone "please" with nothing after it is not removed
// here.
const std::vector<std::u16string_view>& preamble_words() {
  static const std::vector<std::u16string_view> words = {u"hey ",  u"ok ",  u"okay ", u"please ", u"yes ",
                                                         u"yeah ", u"yep ", u"sure ", u"here ",   u"there "};
  return words;
}

const std::vector<std::u16string_view>& address_words() {
  static const std::vector<std::u16string_view> words = {u"pimlet ", u"dog "};
  return words;
}

// Longer openers come first, so "can you please fetch it" loses "can you please " in one step
// instead of leaving "please fetch it" for the next pass.
const std::vector<std::u16string_view>& request_openers() {
  static const std::vector<std::u16string_view> openers = {u"can you please ",
                                                           u"could you please ",
                                                           u"will you please ",
                                                           u"would you please ",
                                                           u"can you ",
                                                           u"could you ",
                                                           u"will you ",
                                                           u"would you ",
                                                           u"you should ",
                                                           u"you go ",
                                                           u"i need you to ",
                                                           u"i want you to ",
                                                           u"i would really like you to ",
                                                           u"i would really love you to ",
                                                           u"i d really like you to ",
                                                           u"i d really love you to ",
                                                           u"i would like you to ",
                                                           u"i would love you to ",
                                                           u"i d like you to ",
                                                           u"i d love you to "};
  return openers;
}

// Tails start with a blank so only a whole final word is taken; strip_command_preamble removes the
// longest that fits, so "sit right now" loses " right now" and not just " now".
const std::vector<std::u16string_view>& courtesy_tails() {
  static const std::vector<std::u16string_view> tails = {u" right now", u" please", u" now", u" for me", u" for us"};
  return tails;
}

// A word from this set anywhere in an object phrase marks it as more than a name, whether it joins
// a clause, sets a time or manner, or places the object: "the ball" is plain, "the ball near the
// tree" is not.
const WordSet& clause_words() {
  static const WordSet set = {u"and",
                              u"then",
                              u"after",
                              u"once",
                              u"when",
                              u"whenever",
                              u"if",
                              u"while",
                              u"until",
                              u"before",
                              u"unless",
                              u"plan",
                              u"signal",
                              u"code",
                              u"codeword",
                              u"whistle",
                              u"because",
                              u"since",
                              u"so",
                              u"or",
                              u"plus",
                              u"also",
                              u"next",
                              u"afterward",
                              u"afterwards",
                              u"meanwhile",
                              u"first",
                              u"last",
                              u"later",
                              u"eventually",
                              u"again",
                              u"instead",
                              u"rather",
                              u"without",
                              u"but",
                              u"only",
                              u"generally",
                              u"speaking",
                              u"hypothetically",
                              u"theoretically",
                              u"soon",
                              u"tonight",
                              u"tomorrow",
                              u"morning",
                              u"evening",
                              u"noon",
                              u"midnight",
                              u"dawn",
                              u"dusk",
                              u"quietly",
                              u"silently",
                              u"carefully",
                              u"slowly",
                              u"quickly",
                              u"secretly",
                              u"to",
                              u"from",
                              u"at",
                              u"in",
                              u"into",
                              u"on",
                              u"onto",
                              u"near",
                              u"beside",
                              u"behind",
                              u"inside",
                              u"outside",
                              u"under",
                              u"with"};
  return set;
}

// With clause_words, these make is_plain_object_phrase reject an object that carries its own
// subject, as in "bring what you found".
const WordSet& subject_pronouns() {
  static const WordSet set = {u"i", u"you", u"we", u"they", u"he", u"she"};
  return set;
}

const WordSet& pickable_kinds() {
  static const WordSet set = {u"item", u"plant", u"flora"};
  return set;
}

const WordSet& pickable_tags() {
  static const WordSet set = {u"item",  u"loot", u"pickupable", u"fetchable", u"plant",
                              u"flora", u"food", u"edible",     u"ingredient"};
  return set;
}

// These veto even when a pickable tag is also present, so tags ["food", "container"] are not
// pickable.
const WordSet& unpickable_tags() {
  static const WordSet set = {u"actor", u"container", u"corpse", u"surface"};
  return set;
}

// Compared with the whole stripped text; an exact hit makes the command plain before the
// second-sentence and per-intent checks run.
const WordSet& direct_command_phrases() {
  static const WordSet set = {u"follow",
                              u"follow me",
                              u"come here follow me",
                              u"heel",
                              u"let s go",
                              u"lets go",
                              u"come on let s go",
                              u"come on lets go",
                              u"are you coming",
                              u"you coming",
                              u"coming",
                              u"are you following me",
                              u"you following me",
                              u"wait",
                              u"wait here",
                              u"wait there",
                              u"stay",
                              u"stay here",
                              u"stay there",
                              u"stop",
                              u"halt",
                              u"sit",
                              u"sit down",
                              u"settle down",
                              u"sit and wait",
                              u"sit and stay",
                              u"stay sitting",
                              u"sit there",
                              u"sit here",
                              u"settle and wait",
                              u"come",
                              u"come here",
                              u"come to me",
                              u"come over here",
                              u"teleport",
                              u"warp",
                              u"teleport to me",
                              u"dude teleport to me",
                              u"tell the port to me",
                              u"port to me",
                              u"warp to me",
                              u"snap to me",
                              u"catch up",
                              u"catch up now",
                              u"catch up to me",
                              u"help me",
                              u"save me",
                              u"cover me",
                              u"protect me",
                              u"shield me",
                              u"get me out",
                              u"pull me out",
                              u"pull me back",
                              u"pull me away",
                              u"guard",
                              u"guard this",
                              u"guard that",
                              u"guard here",
                              u"guard there",
                              u"guard this spot",
                              u"guard that spot",
                              u"keep watch",
                              u"watch this spot",
                              u"protect this place",
                              u"bark",
                              u"growl",
                              u"make noise",
                              u"call out",
                              u"lead",
                              u"lead the way",
                              u"take me there",
                              u"take us there",
                              u"lead me there",
                              u"lead us there",
                              u"show me where",
                              u"show us where",
                              u"go",
                              u"go there",
                              u"go over there",
                              u"go over here",
                              u"go here",
                              u"get in",
                              u"go in",
                              u"head over there",
                              u"head over here",
                              u"come have a snack",
                              u"come and have a snack",
                              u"have a snack",
                              u"drop it",
                              u"drop that",
                              u"put it down",
                              u"sniff this book and tell me what it says"};
  return set;
}

#define PIMLET_GAME_RULE(name, source)         \
  const Rule& name() {                         \
    static const Rule compiled = rule(source); \
    return compiled;                           \
  }

// Marks a conditional or delayed order ("bark when they come", "after you eat sit");
// is_plain_command tests it on the whole lowered text, so a trigger anywhere rejects plainness.
PIMLET_GAME_RULE(
    trigger_time_rule,
    uR"(\b(?:when|whenever|until|as soon as|every ?time|each time)\b|\b(?:after|once)\s+(?:i|you|we|they|he|she)\b)")
PIMLET_GAME_RULE(
    trigger_moment_rule,
    uR"(\bupon\b|\bfollowing\s+(?:the|a|an|my|your|his|her|their|our)\b|\bthe\s+(?:moment|instant|second)\b)")
PIMLET_GAME_RULE(second_sentence_rule, uR"((?:[.!?]\s+|;\s*)\S)")
PIMLET_GAME_RULE(take_object_down_rule, uR"(^take (.+) (?:down|out)$)")
PIMLET_GAME_RULE(this_that_it_rule, uR"(\b(?:this|that|it)\b)")
PIMLET_GAME_RULE(collective_word_rule, uR"(\b(?:all|both|each|every|everything|whole|pile|contents?)\b)")
PIMLET_GAME_RULE(plain_give_it_here_rule, uR"(^(?:give|hand) (?:it|that|this) (?:(?:to )?me|here|over)$)")
PIMLET_GAME_RULE(use_object_rule, uR"(^(?:drink|quaff|consume|use|activate)(?:\s+(.+))?$)")
PIMLET_GAME_RULE(use_verb_rule, uR"(^(drink|quaff|consume|use|activate)(?:\s|$))")

#undef PIMLET_GAME_RULE

std::vector<const Rule*> plain_command_rules() {
  return {&trigger_time_rule(),       &trigger_moment_rule(), &second_sentence_rule(),
          &take_object_down_rule(),   &this_that_it_rule(),   &collective_word_rule(),
          &plain_give_it_here_rule(), &use_object_rule(),     &use_verb_rule()};
}

// Unknown intent names get the shared empty list, so starts_with_verb_phrase finds nothing and
// returns false; the reference points into function statics and stays valid. Within each list
// longer forms precede their prefixes ("pick up" before "pick", "hunt down" before "hunt").
const std::vector<std::u16string_view>& intent_verb_phrases(std::u16string_view intent) {
  static const std::map<std::u16string_view, std::vector<std::u16string_view>> lists = {
      {u"lead",
       {u"take me to", u"take us to", u"lead me to", u"lead us to", u"lead the way to", u"show me the way to"}},
      {u"lead_to_target",
       {u"take me to", u"take us to", u"lead me to", u"lead us to", u"lead the way to", u"show me the way to"}},
      {u"go_to", {u"go over to", u"go to", u"head to", u"move to", u"walk to", u"run to"}},
      {u"attack", {u"hunt down", u"go after", u"attack", u"fight", u"kill", u"hunt", u"slay", u"sic"}},
      {u"bite", {u"bite", u"have a bite", u"take a bite", u"snack on"}},
      {u"eat", {u"can you eat", u"you can eat", u"you eat", u"eat", u"have some"}},
      {u"fetch", {u"fetch", u"retrieve", u"bring me", u"bring"}},
      {u"pick_up", {u"pick up", u"pick", u"grab", u"take"}},
      {u"give_item", {u"give me", u"hand me"}},
      {u"drop_object", {u"drop"}},
      {u"inspect", {u"sniff", u"smell", u"scent", u"track", u"trail", u"read", u"summarize"}},
  };
  static const std::vector<std::u16string_view> none;
  const auto found = lists.find(intent);
  return found == lists.end() ? none : found->second;
}

std::u16string command_words(std::u16string_view text) { return js_text::words(js_text::trim_view(text)).text; }

// Each pass removes at most one preamble word, one call word, one opener and the longest courtesy
// tail, in that order, then trims. "hey pimlet could you please fetch the ball right now" becomes
// "fetch the ball" in one pass and the second pass ends the loop; "hey please sit" needs two
// passes, since "please " only surfaces after "hey " is gone.
std::u16string strip_command_preamble(std::u16string_view text) {
  std::u16string x(text);
  for (int pass = 0; pass < max_preamble_passes; ++pass) {
    const std::u16string before = x;
    remove_first_prefix(x, preamble_words());
    remove_first_prefix(x, address_words());
    remove_first_prefix(x, request_openers());
    std::size_t longest = 0;
    for (const std::u16string_view tail : courtesy_tails()) {
      if (tail.size() > longest && ends_with(x, tail)) longest = tail.size();
    }
    // With no tail found longest stays 0 and nothing is erased.
    x.erase(x.size() - longest);
    x = js_text::trim(x);
    if (x == before) break;
  }
  return x;
}

// True for one to six words with no clause word or subject pronoun: "the red ball" is plain, "the
// ball to me" fails on "to", and empty text is false.
bool is_plain_object_phrase(std::u16string_view text) {
  const js_text::Words n = js_text::words(js_text::trim_view(text));
  if (n.words.empty()) return false;
  for (const std::u16string_view word : n.words) {
    if (in_set(clause_words(), word) || in_set(subject_pronouns(), word)) return false;
  }
  return n.words.size() <= max_object_words;
}

bool starts_with_verb_phrase(std::u16string_view text, const std::vector<std::u16string_view>& phrases) {
  for (const std::u16string_view phrase : phrases) {
    // The first phrase followed by a blank decides, even when its object then fails; the phrase
    // alone with no object never matches, so "fetch" by itself is false here.
    if (text.size() > phrase.size() && js_text::starts_with(text, phrase) && text[phrase.size()] == u' ') {
      return is_plain_object_phrase(js_text::trim_view(text.substr(phrase.size() + 1)));
    }
  }
  return false;
}

// Either word order counts, "take down the goblin" or "take the goblin down", as long as the part
// naming the target is a plain object phrase.
bool is_take_down_phrase(std::u16string_view text) {
  constexpr std::u16string_view take_down = u"take down ";
  if (js_text::starts_with(text, take_down)) return is_plain_object_phrase(text.substr(take_down.size()));
  const js_text::Match match = take_object_down_rule().match(text, 0);
  return match.matched && is_plain_object_phrase(match.group(text, 1));
}

std::u16string json_text_lower(const Json* value) { return lower_text(js_text::to_string(value)); }

// A string or number is its own id; otherwise the first of id, targetEntityId, entityId and refId
// that is present and not null is used, even when its text trims to empty, and a null entity gives
// empty text.
std::u16string entity_id_text(const Json* entity) {
  if (entity == nullptr) return {};
  if (entity->is_string() || entity->is_number()) return js_text::trim(js_text::to_string(entity));
  for (const char* key : {"id", "targetEntityId", "entityId", "refId"}) {
    const Json* value = js_text::find_member(entity, key);
    if (value != nullptr && !value->is_null()) return js_text::trim(js_text::to_string(value));
  }
  return {};
}

std::vector<std::u16string> entity_tags(const Json* entity) {
  std::vector<std::u16string> tags;
  for (const Json& tag : js_text::as_array(js_text::member(entity, "tags"))) tags.push_back(json_text_lower(&tag));
  return tags;
}

// An id is required first; actor, container, corpse and environment kinds and any unpickable tag
// rule it out, and then either a pickable kind or one pickable tag is enough. Tags and kind are
// compared lower-cased.
bool look_target_is_pickable(const Json& snapshot) {
  const Json* target = look_target(snapshot);
  if (entity_id_text(target).empty()) return false;
  const std::u16string kind = json_text_lower(js_text::member(target, "kind"));
  if (kind == u"actor" || kind == u"container" || kind == u"corpse" || kind == u"environment") return false;
  const std::vector<std::u16string> tags = entity_tags(target);
  if (any_in(tags, unpickable_tags())) return false;
  return in_set(pickable_kinds(), kind) || any_in(tags, pickable_tags());
}

// Empty when the stripped command does not begin with drink, quaff, consume, use or activate as a
// whole word.
std::u16string use_verb(std::u16string_view text) {
  const std::u16string p = strip_command_preamble(command_words(text));
  const js_text::Match match = use_verb_rule().match(p, 0);
  return match.matched ? std::u16string(match.group(p, 1)) : std::u16string();
}

// Collects nearby objects, then the look target, then forward targets, keeping only the first
// entity for each id and dropping those without one. The pointers refer into snapshot, which must
// outlive the result.
std::vector<std::pair<std::u16string, const Json*>> use_candidates(const Json& snapshot) {
  std::vector<std::pair<std::u16string, const Json*>> candidates;
  const auto add = [&](const Json* entity) {
    std::u16string id = entity_id_text(entity);
    if (id.empty()) return;
    const bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == id; });
    if (!seen) candidates.emplace_back(std::move(id), entity);
  };
  for (const Json& entity : js_text::as_array(js_text::member(js_text::member(&snapshot, "objects"), "nearby"))) {
    add(&entity);
  }
  const Json* focus = js_text::member(&snapshot, "focus");
  if (const Json* target = js_text::member(focus, "lookTarget")) add(target);
  for (const Json& entity : js_text::as_array(js_text::member(focus, "forwardTargets"))) add(&entity);
  return candidates;
}

// Drink, quaff and consume need a potion or drinkable kind or tag, activate needs activator or
// usable, and any other verb, in practice "use", accepts either.
bool usable_with_verb(const Json& entity, std::u16string_view verb) {
  const std::u16string kind = json_text_lower(js_text::member(&entity, "kind"));
  const std::vector<std::u16string> tags = entity_tags(&entity);
  const auto is_any = [&](std::initializer_list<std::u16string_view> words) {
    for (const std::u16string_view word : words) {
      if (kind == word || std::find(tags.begin(), tags.end(), word) != tags.end()) return true;
    }
    return false;
  };
  const bool drinkable = is_any({u"potion", u"drinkable"});
  const bool activatable = is_any({u"activator", u"usable"});
  if (verb == u"drink" || verb == u"quaff" || verb == u"consume") return drinkable;
  if (verb == u"activate") return activatable;
  return drinkable || activatable;
}

// Every query word must appear as a whole word among the normalised name, baseName, kind and tags,
// in any order: hint "blue potion" fits an entity named "small blue potion" but not "red potion".
bool entity_matches_words(const Json& entity, std::u16string_view text) {
  const js_text::Words query = js_text::words(js_text::trim_view(text));
  if (query.words.empty()) return false;
  std::vector<std::u16string> parts;
  for (const char* key : {"name", "baseName", "kind"}) {
    std::u16string part = command_words(js_text::to_string(js_text::member(&entity, key)));
    if (!part.empty()) parts.push_back(std::move(part));
  }
  for (const Json& tag : js_text::as_array(js_text::member(&entity, "tags"))) {
    std::u16string part = command_words(js_text::to_string(&tag));
    if (!part.empty()) parts.push_back(std::move(part));
  }
  const std::u16string haystack = js_text::join(parts, u" ");
  const std::vector<std::u16string_view> words = js_text::split_spaces(haystack);
  return std::all_of(query.words.begin(), query.words.end(), [&](std::u16string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
  });
}

// Only dog_use actions with a use verb at the start qualify; the target then has to be settled
// without doubt from the snapshot.
bool is_direct_use_command(std::u16string_view text, const Json& intent, const Json& snapshot) {
  if (json_text_lower(js_text::member(&intent, "action")) != u"dog_use") return false;
  const std::u16string verb = use_verb(text);
  if (verb.empty()) return false;
  const auto candidates = use_candidates(snapshot);
  const Json* hint = js_text::member(&intent, "targetHint");
  const std::u16string hint_kind = json_text_lower(js_text::member(hint, "kind"));
  // For "it", "this" or "that" the look target's id must be among the candidates; the entity
  // checked is the first candidate with that id, which may be a nearby entry rather than the
  // look-target object itself.
  if (hint_kind == u"pronoun" || hint_kind == u"deictic") {
    const std::u16string id = entity_id_text(look_target(snapshot));
    if (id.empty()) return false;
    for (const auto& [candidate_id, entity] : candidates) {
      if (candidate_id == id) return usable_with_verb(*entity, verb);
    }
    return false;
  }
  const std::u16string hint_text = json_text_lower(js_text::member(hint, "text"));
  if (hint_text.empty()) return false;
  // Exactly one usable candidate must fit the hint words; none or several, as with two blue
  // potions in reach, leave the target open, so the command is not plain.
  const auto fits = std::count_if(candidates.begin(), candidates.end(), [&](const auto& c) {
    return usable_with_verb(*c.second, verb) && entity_matches_words(*c.second, hint_text);
  });
  return fits == 1;
}

// The order of checks matters: trigger wording rejects before stock phrases are consulted, and
// stock phrases accept before the second-sentence test.
bool is_plain_command(std::u16string_view text, const Json& intent, const Json& snapshot) {
  if (!intent.is_object() || js_text::to_string(js_text::find_member(&intent, "kind")) != u"command") return false;
  const std::u16string t = lower_text(text);
  // Tested on the lowered raw text rather than the stripped form, so a trigger inside an opener or
  // tail still counts.
  if (trigger_time_rule().test(t) || trigger_moment_rule().test(t)) return false;
  const std::u16string p = strip_command_preamble(command_words(text));
  if (p.empty()) return false;
  if (in_set(direct_command_phrases(), p)) return true;
  // Run on the raw text, as typed, so the sentence punctuation the rule looks for is examined
  // there.
  if (second_sentence_rule().test(text)) return false;

  const std::u16string name = json_text_lower(js_text::member(&intent, "intent"));
  // These two intent names are plain once the checks above have passed.
  if (name == u"speech_budget" || name == u"autonomous_item_hold") return true;
  if (name == u"engage") return starts_with_verb_phrase(p, engage_first) || starts_with_verb_phrase(p, engage_second);
  if (name == u"attack") return is_take_down_phrase(p) || starts_with_verb_phrase(p, intent_verb_phrases(name));
  if (name == u"loot") return loot_verb(text).complete;
  if (name == u"pick_up") {
    // Only a demonstrative pick-up counts: "take it down" is the attack sense, and "pick up the
    // sword" has no this, that or it, so both are false. "pick that up" passes, since "pick" is
    // followed by the plain object "that up", provided no collective word appears and the look
    // target is pickable.
    if (is_take_down_phrase(p) || !this_that_it_rule().test(p)) return false;
    if (collective_word_rule().test(p) || !look_target_is_pickable(snapshot)) return false;
    return starts_with_verb_phrase(p, intent_verb_phrases(name));
  }
  if (name == u"give_item") return plain_give_it_here_rule().test(p) || starts_with_verb_phrase(p, give_phrases);
  if (name == u"use") {
    const js_text::Match match = use_object_rule().match(p, 0);
    if (!match.matched) return false;
    // The object group is optional; when it is set it must be a plain object phrase, and either
    // way the snapshot check decides, so a bare "use" still needs a hint that settles one target.
    if (match.groups[1].first != js_text::Match::unset && !is_plain_object_phrase(match.group(p, 1))) return false;
    return is_direct_use_command(text, intent, snapshot);
  }
  // lead, lead_to_target, go_to, bite, eat, fetch, drop_object and inspect; any other intent has no list,
  // and the stock-phrase intents (follow, wait, sit ...) count only by their exact phrases.
  return starts_with_verb_phrase(p, intent_verb_phrases(name));
}

}  // namespace pimlet::game
