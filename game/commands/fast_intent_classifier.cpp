/*
 * Sorts one player utterance into a FastIntent record by running a fixed cascade of phrase tests,
 * where the first test that matches writes the record and ends the run. classify_fast_intent
 * builds the default record, normalises the text once into an Utterance, and then runs four stages
 * in order: talk and deferrals, movement, engagement, and items. Each stage returns true once it
 * has written a result. Because earlier steps shadow later ones, moving a step changes what wins.
 * The emotional bid read in the talk stage is carried into the engagement stage. Every rule
 * pattern is compiled lazily and kept for the life of the program, and classifier_rules exposes
 * all forty of them.
 */
#include "game/commands/fast_intent_classifier.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>

#include "game/commands/command_lexicon.h"
#include "game/commands/command_signals.h"
#include "game/commands/conversation_matchers.h"
#include "game/commands/deferral_tests.h"
#include "game/commands/item_phrases.h"
#include "game/commands/loot_verb.h"
#include "game/commands/object_reference.h"
#include "game/commands/phrase_matchers.h"
#include "game/commands/praise.h"
#include "game/commands/pronouns.h"
#include "game/commands/referents.h"
#include "memory/lexicon/feedback_lexicon.h"
#include "memory/lexicon/request_lexicon.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;
using Markers = std::vector<std::u16string_view>;
using Text = std::optional<std::u16string>;

// Every rule in this file is compiled through this helper from JavaScript-syntax source, always
// with the same false flag.
Rule rule(std::u16string_view source) { return Rule::from_js(source, false); }

// The texts every step reads: the utterance as given, its normalised words, and those words without
// the address prefix.
struct Utterance {
  // The raw utterance, which only the volition, emotional-bid and chatter checks read.
  std::u16string_view u;
  // The normalised split words; has_word and the please-stripping step compare whole entries from
  // this list.
  js_text::Words w;
  // A view built from w.text in the constructor. Members initialise in declaration order, so w
  // must stay declared before n or n would read an unbuilt w.
  std::u16string_view n;
  // A cache for address_stripped(). An empty string means "not yet computed", so an empty
  // stripping result is recomputed on each call.
  std::u16string a;

  // Normalises the text once; every step then reads these members instead of normalising again.
  explicit Utterance(std::u16string_view text) : u(text), w(js_text::words(text)), n(w.text) {}

  // Computed on first use because only a few steps need the text without its address prefix.
  const std::u16string& address_stripped() {
    if (a.empty()) a = strip_address_prefix(n);
    return a;
  }
  // A raw substring test, so it also matches across word boundaries: contains(u"take the") is true
  // for "take them", and contains(u"this") is true for "thistle".
  bool contains(std::u16string_view phrase) const { return n.find(phrase) != std::u16string_view::npos; }
  bool contains_any(std::initializer_list<std::u16string_view> phrases) const {
    return std::any_of(phrases.begin(), phrases.end(), [&](std::u16string_view p) { return contains(p); });
  }
  // Exact equality against single words, unlike contains: has_word(u"chase") is false for
  // "chasing".
  bool has_word(std::u16string_view word) const {
    return std::find(w.words.begin(), w.words.end(), word) != w.words.end();
  }
  bool has_any_word(std::initializer_list<std::u16string_view> words) const {
    return std::any_of(words.begin(), words.end(), [&](std::u16string_view word) { return has_word(word); });
  }
};

// Converts to UTF-8 because the std::string values inside the nlohmann JSON record are written as
// UTF-8.
std::string utf8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

// Builds a targetHint object from its text, kind and strategy. The text is optional, and nullopt
// becomes a null text.
Json hint(Text text, std::u16string_view kind, std::u16string_view strategy) {
  return make_target_hint(std::move(text), kind, strategy);
}

Json no_hint() { return hint(std::nullopt, u"none", u"none"); }
Json look_or_forward_hint() { return hint(std::nullopt, u"deictic", u"lookTarget_or_forward_direction"); }
// Fixes the kind as "entity" and the strategy as "nearbyEntities". The fallback, if any, is handed
// on to referent_hint together with the extracted name and pronoun.
Json nearby_entity_hint(std::u16string_view n, const Text& name, const Text& pronoun, std::optional<Json> fallback) {
  return referent_hint(n, name, pronoun, std::move(fallback), u"entity", u"nearbyEntities");
}

FastIntent& command(FastIntent& record, std::u16string_view intent, std::optional<std::u16string_view> action,
                    double confidence, bool respond, std::u16string_view reason) {
  return make_command_intent(record, intent, action, confidence, respond, reason);
}

FastIntent& chat(FastIntent& record, std::u16string_view kind, std::u16string_view intent, double confidence,
                 bool respond, std::u16string_view reason) {
  return make_chat_intent(record, kind, intent, confidence, respond, reason);
}

// The uncertain forms: the planner decides, the companion may answer.
FastIntent& defer_uncertain(FastIntent& record, std::u16string_view reason) {
  record["kind"] = "unknown";
  record["action"] = nullptr;
  record["confidence"] = 0.35;
  record["shouldRespond"] = true;
  record["reason"] = utf8(reason);
  return record;
}

// Writes the integer 0, the same form the default record uses. The trigger flag is added only when
// it is true, and because the record is an ordered_json it lands after the fixed members.
FastIntent& defer_to_planner(FastIntent& record, bool trigger_plan, std::u16string_view reason) {
  record["kind"] = "unknown";
  record["intent"] = "unknown";
  record["confidence"] = 0;
  record["shouldRespond"] = false;
  if (trigger_plan) record["requiresObservableTriggerPlan"] = true;
  record["reason"] = utf8(reason);
  return record;
}

// Picks the higher confidence when either a name or a pronoun was found. For example,
// targeted("apple", nullopt, 0.86, 0.8) gives 0.86, and two nullopts give 0.8.
double targeted(const Text& name, const Text& pronoun, double with, double without) {
  return name || pronoun ? with : without;
}

// Marker lists for the name and pronoun extractors. The eat and pick-up steps give the two
// extractors different lists: "wanna eat" is offered only to the name extractor, and "pick this
// up" is offered only to the name extractor for pick-up.
const Markers eat_markers = {u"eat", u"bite", u"snack on"};
const Markers lead_markers = {u"take me to", u"take us to",      u"lead me to",
                              u"lead us to", u"lead the way to", u"show me the way to"};
const Markers movement_markers = {u"go over to", u"go to",  u"head to", u"move to",
                                  u"walk to",    u"run to", u"get in",  u"go in"};
const Markers engage_markers = {u"go get", u"get"};
const Markers chase_markers = {u"chase down", u"chase"};
const Markers attack_markers = {u"hunt down", u"take down", u"go after", u"attack", u"fight",
                                u"kill",      u"hunt",      u"slay",     u"sic"};
const Markers bite_markers = {u"bite", u"have a bite", u"take a bite", u"snack on"};
const Markers eat_name_markers = {u"can you eat", u"do you want to eat", u"do you wanna eat",      u"wanna eat",
                                  u"eat",         u"come have a snack",  u"come and have a snack", u"have a snack",
                                  u"have some"};
const Markers eat_pronoun_markers = {u"can you eat",           u"eat",          u"come have a snack",
                                     u"come and have a snack", u"have a snack", u"have some"};
const Markers loot_markers = {u"rifle through", u"dump the contents of", u"dump", u"empty", u"ransack", u"loot"};
const Markers fetch_markers = {u"fetch", u"retrieve", u"bring me", u"bring"};
const Markers pick_up_name_markers = {u"can you pick this up",
                                      u"can you pick that up",
                                      u"can you pick up",
                                      u"pick this up",
                                      u"pick that up",
                                      u"pick up",
                                      u"pick",
                                      u"can you grab",
                                      u"grab",
                                      u"can you take",
                                      u"take"};
const Markers pick_up_pronoun_markers = {u"pick", u"pick up", u"grab", u"take"};
const Markers drop_request_words = {u"drop", u"put"};
const Markers give_request_words = {u"give", u"hand"};
const Markers give_markers = {u"give me", u"hand me"};
const Markers drop_marker = {u"drop"};
const Markers read_name_markers = {u"read", u"summarize"};
const Markers read_pronoun_markers = {u"read", u"summarize", u"what does", u"tell me what"};
const Markers read_report_markers = {u"read", u"summarize", u"sniff", u"smell", u"scent", u"track", u"trail"};
const Markers sniff_markers = {u"sniff", u"smell", u"scent", u"track", u"trail"};

// Only the topics "shame" and "fear" get their own line; any other bid topic gets the plain
// answer.
std::u16string_view attack_answer(std::u16string_view topic) {
  if (topic == u"shame") return u"I heard you. Teeth first; shame later.";
  if (topic == u"fear") return u"I heard the fear. Stay behind me.";
  return u"I heard you. Teeth first.";
}

// Steps 1 to 26: control, talk and the deferrals. The emotional bid is kept for the attack step.
bool classify_talk(Utterance& x, FastIntent& r, std::optional<EmotionalBid>& bid) {
  // Each branch below writes the record and returns true, so the first branch that matches decides
  // the result.
  const std::u16string_view n = x.n;
  // Tested on the normalised text as it is, before any please-word stripping. The record carries a
  // control object with durationSource "bond" and a speech line whose bodyPromise is false.
  if (in_set(item_hold_phrase_set(), n)) {
    command(r, u"autonomous_item_hold", std::nullopt, 1.0, true, u"temporary autonomous item hold requested");
    r["autonomousItemHoldControl"] = {{"durationSource", "bond"}};
    r["speechCandidate"] = make_speech_candidate(u"All right. I won't touch anything.", u"autonomous_item_hold", false);
    return true;
  }
  // The quiet and talk-more sets are matched against the words with please-words removed, whereas
  // the item-hold set above saw the full normalised text.
  const std::u16string p = strip_please_words(x.w.words);
  const bool quiet = in_set(quiet_phrase_set(), p);
  if (quiet || in_set(talk_more_phrase_set(), p)) {
    command(r, u"speech_budget", std::nullopt, 1.0, true,
            quiet ? u"temporary quiet speech budget requested" : u"baseline speech budget requested");
    if (quiet) {
      // durationMs 300000 is five minutes. During that time the calm limit is 1 and the combat
      // limit is 3.
      r["speechBudgetControl"] = {{"mode", "temporary"}, {"calmLimit", 1}, {"combatLimit", 3}, {"durationMs", 300000}};
      r["speechCandidate"] =
          make_speech_candidate(u"Fine. I'll keep it down for a while.", u"speech_budget_quiet", false);
    } else {
      r["speechBudgetControl"] = {{"mode", "baseline"}};
      r["speechCandidate"] =
          make_speech_candidate(u"All right. I'll speak more freely.", u"speech_budget_baseline", false);
    }
    return true;
  }
  // Spawning and despawning carry a concrete action but set shouldRespond to false.
  if (invocation_rule().test(n)) {
    command(r, u"spawn_companion", u"dog_spawn", 1.0, false, u"Pimlet invocation phrase matched");
    return true;
  }
  if (banishment_rule().test(n)) {
    command(r, u"despawn_companion", u"dog_despawn", 1.0, false, u"Pimlet banishment phrase matched");
    return true;
  }
  if (is_backchannel(n)) {
    chat(r, u"backchannel", u"backchannel", 0.92, false, u"bare backchannel matched");
    return true;
  }
  // A first-person volition test that, unlike most steps, also receives the raw utterance.
  if (is_first_person_volition(n, x.u)) {
    chat(r, u"statement", u"chat", 0.9, true, u"first-person volitional action statement");
    r["action"] = nullptr;
    return true;
  }
  // All three tests must hold, so a line with a request form never counts as an announcement.
  if (!has_request_form(n) && volitional_opener_rule().test(n) && announced_action_verb_rule().test(n)) {
    chat(r, u"chat", u"chat", 0.5, true, u"first-person action announcement");
    return true;
  }
  // Stored in the caller's bid even when this step does not return. Bids marked as explicit
  // commands, and help pleas, fall through: help pleas go on to the protect step below, and
  // explicit-command bids are read later by the attack step.
  bid = match_emotional_bid(x.u);
  if (bid && bid->matched && !bid->explicitCommand && !is_help_plea(n)) {
    chat(r, u"chat", u"emotional_bid", 0.83, true, u"vulnerable emotional bid matched");
    r["action"] = nullptr;
    r["mode"] = nullptr;
    r["domain"] = "relationship";
    r["topic"] = utf8(bid->topic);
    return true;
  }
  // The kind becomes "correction" when the claim insists and "statement" otherwise. Both flags are
  // copied into inventoryClaim.
  if (const std::optional<InventoryClaim> claim = parse_inventory_claim(n)) {
    chat(r, claim->insists ? u"correction" : u"statement", u"companion_inventory_claim", 0.86, true,
         u"companion inventory possession statement matched");
    r["topic"] = utf8(claim->item);
    r["inventoryClaim"] = {{"explicitInventory", claim->speaks_of_carrying}, {"correction", claim->insists}};
    return true;
  }
  // These three checks come before the help-plea step, so a line that matches one of them and
  // is_help_plea is answered as chat or deferred instead of becoming a protect command.
  if (is_contrast_or_retraction(n)) {
    defer_uncertain(r, u"contrast/retraction \u2014 defer to planner");
    return true;
  }
  if (is_verb_idiom(n)) {
    chat(r, u"chat", u"chat", 0.4, true, u"verb idiom \u2014 not a command");
    return true;
  }
  if (negated_protection_rule().test(n)) {
    chat(r, u"chat", u"chat", 0.74, true, u"negated protection request");
    return true;
  }
  if (is_help_plea(n)) {
    command(r, u"protect", std::nullopt, 0.9, true, u"emergency protection request");
    r["targetHint"] = hint(u"hostile", u"role", u"nearbyActors");
    return true;
  }
  // Both plan tests run before the greeting check, so a greeting carrying plan language defers to
  // the planner instead of greeting.
  const bool trigger = is_trigger_plan(n);
  const bool sequenced = has_sequenced_command_language(n);
  const bool plan = trigger || sequenced;
  const bool greeting =
      n == u"hello" || n == u"hi" || n == u"hey" || n == u"hey pimlet" || n == u"hello pimlet" || n == u"hey there";
  if (greeting && !has_command_signal(n) && !plan) {
    chat(r, u"chat", u"greeting", 0.86, true, u"greeting language matched");
    return true;
  }
  // Only trigger-plan language adds requiresObservableTriggerPlan. Sequenced commands alone defer
  // without that flag.
  if (plan) {
    defer_to_planner(r, trigger, u"conditional plan language requires planner");
    return true;
  }
  // An attack verb alone is not enough. It needs either the allowed-question pattern, or the
  // no-wait pattern together with "that" or "this".
  if (attack_verb_rule().test(n) &&
      (is_that_allowed_rule().test(n) || (no_wait_rule().test(n) && that_or_this_rule().test(n)))) {
    defer_to_planner(r, false, u"attack legality uncertainty requires planner");
    return true;
  }
  if (is_wellbeing_question(n)) {
    chat(r, u"chat", u"ask_how_are_you", 0.84, true, u"wellbeing question matched");
    return true;
  }
  if (is_identity_question(n)) {
    chat(r, u"question", u"identity_query", 0.86, true, u"identity question matched");
    return true;
  }
  if (x.contains_any({u"tell me a story", u"tell me a tale", u"tell a story", u"tell a tale", u"give me a story",
                      u"tell me a legend"})) {
    chat(r, u"chat", u"request_story", 0.88, true, u"story request matched");
    r["domain"] = "story";
    r["topic"] = "story";
    return true;
  }
  if (x.contains_any({u"tell me a joke", u"make a joke", u"say something funny"})) {
    chat(r, u"chat", u"request_joke", 0.82, true, u"joke request matched");
    r["domain"] = "banter";
    r["topic"] = "joke";
    return true;
  }
  // Praise and scold are chat records that still carry an action, dog_praise or dog_scold, so the
  // companion can react with its body.
  if (is_praise(n)) {
    chat(r, u"chat", u"praise", 0.9, true, u"praise language matched");
    r["action"] = "dog_praise";
    return true;
  }
  // Also catches bare scolding substrings and the exact line "no pimlet".
  if (is_scolding(n) || x.contains_any({u"do not do that", u"dont do that", u"don t do that"}) ||
      stop_stealing_question_rule().test(n) || stop_stealing_rule().test(n) || no_behaviour_rule().test(n) ||
      n == u"no pimlet") {
    chat(r, u"chat", u"scold", 0.78, true, u"scold language matched");
    r["action"] = "dog_scold";
    return true;
  }
  if (is_delivery_question(n)) {
    chat(r, u"question", u"companion_delivery_query", 0.88, true, u"recent companion delivery question matched");
    return true;
  }
  // An empty item string means no inventory question was found.
  if (const std::u16string item = inventory_question_item(n); !item.empty()) {
    chat(r, u"question", u"companion_inventory_query", 0.84, true, u"companion inventory question matched");
    r["topic"] = utf8(item);
    return true;
  }
  if (is_smell_self_question(n)) {
    chat(r, u"question", u"player_smell_question", 0.82, true, u"first-person smell question");
    return true;
  }
  // Follow requests are excluded here so that they reach the follow step in classify_movement.
  if ((is_command_verb_chatter(n, x.u) && !is_follow_request(n)) || past_act_question_rule().test(n) ||
      should_we_rule().test(n)) {
    chat(r, u"chat", u"chat", 0.5, true, u"question about an act, not a command");
    return true;
  }
  return false;
}

// Steps 27 to 42: stance, gestures and movement.
bool classify_movement(Utterance& x, FastIntent& r) {
  const std::u16string_view n = x.n;
  // A substring match, so "keep an eye on the door" also gives a warn with a look-or-forward hint.
  if (x.contains_any({u"watch him", u"watch them", u"keep an eye"})) {
    command(r, u"warn", u"dog_warn_enemy", 0.8, true, u"watch target command matched");
    r["targetHint"] = look_or_forward_hint();
    return true;
  }
  // Stealth is checked before follow and wait, and the bare word "quiet" must be the whole text.
  if (x.has_any_word({u"sneak", u"sneaky", u"stealth"}) || be_quiet_rule().test(n) || n == u"quiet" ||
      x.contains_any({u"quiet down", u"lay low", u"stay low", u"keep low", u"get low", u"do not let them see"})) {
    command(r, u"set_mode", std::nullopt, 0.76, true, u"stealth language matched");
    r["mode"] = "sneak";
    return true;
  }
  if (x.contains_any({u"wag your tail", u"tail wag"})) {
    command(r, u"body_emote", u"dog_emote", 0.82, false, u"tail-wag emote command matched");
    // The emote arguments are fixed: "happy" for 1.8 seconds while looking at the player. The head
    // tilt below uses "curious" for 1.6 seconds.
    r["actionArguments"] = {{"emote", "happy"}, {"durationMs", 1800}, {"lookAtPlayer", true}};
    return true;
  }
  if (x.contains_any({u"tilt your head", u"head tilt"})) {
    command(r, u"body_emote", u"dog_emote", 0.82, false, u"head-tilt emote command matched");
    r["actionArguments"] = {{"emote", "curious"}, {"durationMs", 1600}, {"lookAtPlayer", true}};
    return true;
  }
  bool follow = false;
  // A negated follow line skips every follow test. coming_rule is anchored at both ends, so
  // "coming along now" matches but "i am coming" does not.
  if (!negated_follow_rule().test(n)) {
    follow = is_follow_request(n) || coming_rule().test(x.address_stripped()) ||
             dont_lag_behind_rule().test(x.address_stripped());
  }
  if (follow) {
    command(r, u"follow", std::nullopt, 0.92, false, u"follow command matched");
    return true;
  }
  // Checked before the wait and sit steps so those steps do not take the compound phrases.
  if (x.contains_any(
          {u"sit and wait", u"sit and stay", u"stay sitting", u"sit there", u"sit here", u"settle and wait"})) {
    command(r, u"sit_wait", u"dog_sit_wait", 0.9, false, u"sit-and-wait command matched");
    return true;
  }
  if (is_wait_or_stop(n, x.w.words)) {
    command(r, u"wait", std::nullopt, 0.9, false, u"wait/stop command matched");
    return true;
  }
  // Either word anywhere is enough. port_to_me_rule is anchored and must match the whole
  // address-stripped text.
  if (x.has_any_word({u"teleport", u"warp"}) ||
      x.contains_any(
          {u"teleport to me", u"teleports to me", u"warp to me", u"snap to me", u"catch up now", u"catch up to me"}) ||
      port_to_me_rule().test(x.address_stripped())) {
    command(r, u"teleport_to_player", u"dog_teleport_to_player", 0.9, false, u"teleport catch-up command matched");
    return true;
  }
  // Fallback phrases map to come_here and sit ahead of the compound-eat and come steps. "come
  // back" therefore matches here and does not reach the later come test.
  if (n == u"retreat" || x.contains_any({u"fall back", u"pull back", u"back off", u"come back"})) {
    command(r, u"come_here", std::nullopt, 0.9, false, u"fallback command matched");
    return true;
  }
  // go_to_and_eat_target runs twice: once here and once below. When it finds a target, that target
  // becomes the name, and the pronoun and clause hint are dropped.
  if (!is_negated_eating(n) && (come_and_eat_rule().test(n) || go_to_and_eat_target(n).has_value())) {
    const Text target = go_to_and_eat_target(n);
    const Text name = target ? target : object_name_after_markers(n, eat_markers);
    const Text pronoun = target ? std::nullopt : pronoun_after_markers(n, eat_markers);
    const std::optional<Json> clause = target ? std::nullopt : clause_target_hint(n, eat_markers);
    command(r, u"eat", u"dog_eat", targeted(name, pronoun, 0.86, 0.8), false, u"compound movement eat command matched");
    // A clause hint, when one is found, replaces the deictic-or-nearby choice entirely.
    r["targetHint"] = clause ? *clause : deictic_or_nearby_hint(n, name, pronoun);
    return true;
  }
  if (x.contains_any({u"come here", u"come to me"}) || n == u"come" ||
      x.contains_any({u"come over here", u"get over here", u"get back here"})) {
    command(r, u"come_here", std::nullopt, 0.9, false, u"come command matched");
    return true;
  }
  // Plain "sit" must be the whole address-stripped text, so "sit" inside a longer line only counts
  // through the phrases or polite_sit_rule.
  if (x.address_stripped() == u"sit" || x.contains_any({u"sit down", u"settle down", u"take a seat", u"have a seat"}) ||
      polite_sit_rule().test(n)) {
    command(r, u"sit", u"dog_sit", 0.88, false, u"sit command matched");
    return true;
  }
  if (is_guard_request(n)) {
    command(r, u"guard", u"dog_guard", 0.84, true, u"guard command matched");
    // Uses substring tests, so "that" or "this" anywhere in the line, even inside a longer word,
    // switches to the look-or-forward hint.
    r["targetHint"] = x.contains(u"this") || x.contains(u"that") ? look_or_forward_hint() : no_hint();
    return true;
  }
  if (x.has_any_word({u"bark", u"growl"}) || x.contains_any({u"make noise", u"call out"})) {
    command(r, u"bark", u"dog_bark", 0.84, true, u"bark command matched");
    r["targetHint"] = look_or_forward_hint();
    return true;
  }
  const bool lead = x.contains_any({u"lead the way", u"take me there", u"take me to", u"take us there", u"take us to",
                                    u"lead me to", u"lead us to", u"lead me there", u"lead us there", u"show me where",
                                    u"show us where", u"show me the way to"}) ||
                    n == u"lead";
  // to_glory_rule is anchored at the end, so "lead us to victory" sets lead but is skipped here
  // and continues down the cascade.
  if (lead && !to_glory_rule().test(n)) {
    const Text name = object_name_after_markers(n, lead_markers);
    const Text pronoun = pronoun_after_markers(n, lead_markers);
    const bool deictic = x.contains(u"there") || to_deictic_rule().test(n);
    // Confidence is 0.84 for a named or deictic lead and 0.78 for a bare "lead". Only a named
    // target changes the intent to lead_to_target.
    if (name || pronoun) {
      command(r, u"lead_to_target", u"dog_lead_player", 0.84, true, u"targeted lead command matched");
    } else if (deictic) {
      command(r, u"lead", u"dog_lead_player", 0.84, true, u"deictic lead command matched");
    } else {
      command(r, u"lead", u"dog_lead_player", 0.78, true, u"lead command matched");
    }
    // With no name or pronoun, the hint falls back to the look direction when the line was
    // deictic, and to the selected quest location otherwise.
    Json fallback = deictic ? look_or_forward_hint() : hint(std::nullopt, u"location", u"selectedQuest");
    r["targetHint"] = nearby_entity_hint(n, name, pronoun, std::move(fallback));
    return true;
  }
  if (n == u"go" ||
      x.contains_any({u"go there", u"go over there", u"go over here", u"head over there", u"head over here"}) ||
      go_here_rule().test(n) ||
      x.contains_any({u"go to", u"head to", u"move to", u"walk to", u"run to", u"get in", u"go in"})) {
    const Text name = object_name_after_markers(n, movement_markers);
    const Text pronoun = pronoun_after_markers(n, movement_markers);
    // Confidence stays at 0.84 either way; only the reason text records whether a target was
    // named.
    command(r, u"go_to", u"dog_go_to", 0.84, true,
            name || pronoun ? u"targeted movement command matched" : u"pointed movement command matched");
    r["targetHint"] = nearby_entity_hint(n, name, pronoun, std::nullopt);
    return true;
  }
  return false;
}

// Steps 43 to 48: engage, chase, attack, bite, eat and loot.
bool classify_engagement(Utterance& x, FastIntent& r, const std::optional<EmotionalBid>& bid) {
  const std::u16string_view n = x.n;
  // Runs before the chase and attack steps, so "go get him" becomes engage and not attack.
  if (x.contains(u"go get") || js_text::starts_with(n, u"get ") ||
      x.contains_any({u" get the ", u"get em", u"get them", u"go get em"}) || get_object_rule().test(n)) {
    const Text name = object_name_after_markers(n, engage_markers);
    const Text pronoun = pronoun_after_markers(n, engage_markers);
    // Only an address-stripped line starting "go get " whose extracted name matches
    // small_prey_rule becomes an attack. With no name, the rule is tested on "" and fails.
    const bool prey =
        js_text::starts_with(x.address_stripped(), u"go get ") && small_prey_rule().test(name ? *name : u"");
    const bool named = name || pronoun;
    command(r, prey ? u"attack" : u"engage", prey ? std::optional<std::u16string_view>(u"dog_attack") : std::nullopt,
            named ? 0.82 : 0.78, false, named ? u"named engage command matched" : u"deictic engage command matched");
    // The fallback hint carries the text "em" with a deictic look-or-forward strategy.
    r["targetHint"] = nearby_entity_hint(n, name, pronoun, hint(u"em", u"deictic", u"lookTarget_or_forward_direction"));
    return true;
  }
  // Computed once because both the chase step and the attack step exclude negated lines and praise
  // for a kill. Only the chase step also excludes tail-chasing.
  const bool negated = negated_attack_rule().test(n);
  const bool tail = chase_tail_rule().test(n);
  const bool kill_praise = kill_praise_rule().test(n);
  // Needs the exact word "chase"; "chasing" does not trigger this step.
  if (x.has_word(u"chase") && !negated && !tail && !kill_praise) {
    const Text name = object_name_after_markers(n, chase_markers);
    const Text pronoun = pronoun_after_markers(n, chase_markers);
    command(r, u"engage", std::nullopt, targeted(name, pronoun, 0.82, 0.78), false, u"chase pursuit command matched");
    r["targetHint"] = nearby_entity_hint(n, name, pronoun, look_or_forward_hint());
    return true;
  }
  const std::optional<TakeDownTarget> take_down = take_down_target(n);
  // Exact attack words, a take-down target, or the substring "go after" make a candidate.
  const bool candidate =
      x.has_any_word({u"attack", u"fight", u"kill", u"hunt", u"slay", u"sic"}) || take_down || x.contains(u"go after");
  if (candidate && !negated && !kill_praise) {
    // Compared with the whole address-stripped text; any other wording goes through the hint
    // cascade below.
    const bool here = x.address_stripped() == u"attack here";
    const ObjectReference reference =
        take_down ? ObjectReference(take_down->name) : object_reference_after_markers(n, attack_markers);
    const Text name = reference ? *reference : std::nullopt;
    // The take-down's own reference wins when it has one; otherwise a pronoun is searched after
    // the attack markers.
    const Text pronoun =
        take_down && take_down->reference ? take_down->reference : pronoun_after_markers(n, attack_markers);
    const std::optional<Json> deictic = deictic_referent(n);
    // The companion answers an attack only when the bid was an explicit command. This same flag
    // gates the speech line below.
    const bool ordered = bid && bid->matched && bid->explicitCommand;
    command(r, u"attack", std::nullopt, targeted(name, pronoun, 0.84, 0.78), ordered, u"attack command matched");
    // The hint precedence is: "attack here", then a deictic referent, then a pronoun, then a name,
    // then a reference with no name, and finally no hint.
    if (here) {
      r["targetHint"] = hint(u"hostile", u"role", u"nearbyActors");
    } else if (deictic) {
      r["targetHint"] = *deictic;
    } else if (pronoun) {
      r["targetHint"] = pronoun_referent(*pronoun, u"actor");
    } else if (name) {
      r["targetHint"] = hint(name, u"role", u"nearbyActors");
    } else if (reference) {
      r["targetHint"] = look_or_forward_hint();
    } else {
      r["targetHint"] = no_hint();
    }
    // Copied for any matched bid, including a bid that is not marked as an explicit command.
    if (bid && bid->matched) {
      r["emotionalBid"] = {{"matched", true},
                           {"topic", utf8(bid->topic)},
                           {"type", utf8(bid->type)},
                           {"explicitCommand", bid->explicitCommand}};
    }
    if (ordered) {
      // bodyPromise is true and clipBank is set to null explicitly.
      Json speech = make_speech_candidate(attack_answer(bid->topic), u"emotional_attack_command", true);
      speech["clipBank"] = nullptr;
      r["speechCandidate"] = std::move(speech);
    }
    return true;
  }
  // Compound "come and bite" lines were already taken by the eat step in classify_movement, so
  // this step sees only the remaining bite wording.
  if (x.has_word(u"bite") || x.contains_any({u"have a bite", u"take a bite", u"snack on"})) {
    const Text name = object_name_after_markers(n, bite_markers);
    const Text pronoun = pronoun_after_markers(n, bite_markers);
    const bool named = name || pronoun;
    command(r, u"bite", std::nullopt, named ? 0.84 : 0.78, false,
            named ? u"targeted bite command matched" : u"pointed bite command matched");
    r["targetHint"] = nearby_entity_hint(n, name, pronoun, std::nullopt);
    return true;
  }
  if (!is_negated_eating(n) &&
      (x.contains_any({u"can you eat", u"do you want to eat", u"do you wanna eat", u"wanna eat", u"eat that",
                       u"eat the", u"eat this", u"come have a snack", u"come and have a snack", u"have a snack"}) ||
       have_some_rule().test(n))) {
    const Text name = object_name_after_markers(n, eat_name_markers);
    const Text pronoun = pronoun_after_markers(n, eat_pronoun_markers);
    command(r, u"eat", u"dog_eat", targeted(name, pronoun, 0.84, 0.78), false, u"eat command matched");
    // The clause hint is searched with the name markers even though the pronoun was read with the
    // shorter pronoun list.
    const std::optional<Json> clause = clause_target_hint(n, eat_name_markers);
    r["targetHint"] = clause ? *clause : deictic_or_nearby_hint(n, name, pronoun);
    return true;
  }
  if (loot_verb(n).verb) {
    // The extractors see the text with "over here" removed, while the hint below still reads the
    // original n.
    const std::u16string without_here = js_text::replace_all(n, over_here_rule(), u"");
    const Text name = object_name_after_markers(without_here, loot_markers);
    const Text pronoun = pronoun_after_markers(without_here, loot_markers);
    command(r, u"loot", u"dog_loot", targeted(name, pronoun, 0.84, 0.82), false, u"loot command matched");
    r["targetHint"] = nearby_entity_hint(n, name, pronoun, std::nullopt);
    return true;
  }
  return false;
}

// Shared by the read and sniff steps. Both give intent inspect with action dog_sniff and always
// let the companion answer, at 0.84 with a target or 0.83 without.
FastIntent& inspect(Utterance& x, FastIntent& r, const Markers& report_markers, const Markers& name_markers,
                    const Markers& pronoun_markers, std::u16string_view reason) {
  const std::u16string_view n = x.n;
  const std::optional<Json> report = report_request_target(n, report_markers);
  const Text name = object_name_after_markers(n, name_markers);
  const Text pronoun = pronoun_after_markers(n, pronoun_markers);
  command(r, u"inspect", u"dog_sniff", targeted(name, pronoun, 0.84, 0.83), true, reason);
  // A report-request target, when one is found, replaces the nearby-entity hint.
  r["targetHint"] = report ? *report : nearby_entity_hint(n, name, pronoun, std::nullopt);
  return r;
}

// Steps 49 to 60: items, reading, sniffing and the end of the cascade.
void classify_items(Utterance& x, FastIntent& r) {
  const std::u16string_view n = x.n;
  // Fetch wins over pick-up, give and drop because it is tested first.
  if (x.has_any_word({u"fetch", u"retrieve"}) || x.contains_any({u"bring it", u"bring me"}) ||
      get_that_rule().test(n)) {
    // Mentions of holding or hands point the hint at the player's held item, unless a deictic
    // referent is found first.
    const bool held =
        x.has_any_word({u"holding", u"hold", u"held", u"hand", u"hands"}) || x.contains(u"what i am holding");
    const std::optional<Json> deictic = deictic_referent(n);
    const Text name = object_name_after_markers(n, fetch_markers);
    const Text pronoun = pronoun_after_markers(n, fetch_markers);
    // Confidence is 0.84 when a name, a held item or a pronoun is present, and 0.82 otherwise.
    command(r, u"fetch", std::nullopt, name || held || pronoun ? 0.84 : 0.82, false, u"fetch command matched");
    if (deictic) {
      r["targetHint"] = *deictic;
    } else if (held) {
      r["targetHint"] = hint(u"held item", u"deictic", u"heldItem");
    } else {
      r["targetHint"] = nearby_entity_hint(n, name, pronoun, std::nullopt);
    }
    return;
  }
  // Substring tests, so "take the" also fires on "take them".
  if (x.contains_any({u"pick up", u"pick this up", u"pick that up", u"pick the", u"grab that", u"grab the",
                      u"can you grab", u"take that", u"take the", u"can you take", u"pick it up", u"grab it",
                      u"take it"})) {
    // Take-down wording the attack step left alone: the planner decides.
    if (is_take_down_request(n)) return;
    Text name = object_name_after_markers(n, pick_up_name_markers);
    // The generic-word rule is anchored at both ends, so only a name that is exactly "thing",
    // "item" and so on is discarded. "pick up the thing" then scores 0.82 unless a pronoun was
    // found.
    if (name && generic_object_word_rule().test(*name)) name.reset();
    const Text pronoun = pronoun_after_markers(n, pick_up_pronoun_markers);
    command(r, u"pick_up", u"dog_pick_up", targeted(name, pronoun, 0.84, 0.82), false, u"pick-up command matched");
    r["targetHint"] = nearby_entity_hint(n, name, pronoun, std::nullopt);
    return;
  }
  // Checked before the drop and give requests are even computed, so a negated transfer never
  // becomes an inventory command.
  if (negated_transfer_rule().test(n)) {
    defer_uncertain(r, u"negated inventory transfer - defer to planner");
    return;
  }
  // Both flags are computed once and reused by the later drop and give branches.
  const bool drop_request =
      request_starts_with_phrase(n, drop_request_words) || is_can_you_request(n, drop_request_words);
  const bool give_request =
      request_starts_with_phrase(n, give_request_words) || is_can_you_request(n, give_request_words);
  if (drop_request) {
    if (x.contains_any({u"drop it", u"drop that", u"put it down"})) {
      command(r, u"drop_object", u"dog_drop_object", 0.84, false, u"drop command matched");
      r["targetHint"] = no_hint();
      return;
    }
    // Needs both the unnamed-drop wording and a mention of the companion's inventory or an item
    // word. The carried item name is passed on only when one is found.
    if (drop_unnamed_rule().test(n) && (mentions_companion_inventory(n) || mentions_item_word(n))) {
      const Text item = carried_item_name(n);
      command(r, u"drop_object", u"dog_drop_object", 0.82, false, u"drop carried item command matched");
      if (item) r["actionArguments"] = {{"targetName", utf8(*item)}};
      r["targetHint"] = no_hint();
      return;
    }
  }
  // Must come before the give branch because give_it_here_rule also matches "give it to me" inside
  // "give it to me straight".
  if (give_it_straight_rule().test(n)) {
    chat(r, u"chat", u"chat", 0.5, true, u"give idiom - not an inventory command");
    return;
  }
  if (give_request) {
    if (give_it_here_rule().test(n) || hand_it_over_rule().test(n)) {
      command(r, u"give_item", u"dog_give_item", 0.84, false, u"give held item command matched");
      r["targetHint"] = no_hint();
      return;
    }
    if (give_me_rule().test(n) && mentions_companion_inventory(n)) {
      const Text carried = carried_item_name(n);
      // The leading count is stripped from the carried name. item_count_arguments receives both
      // the original text and the stripped item.
      const Text item = carried ? strip_leading_count(*carried) : std::nullopt;
      // Abstract phrases are rejected unless the line also mentions an item word. Without either,
      // the step falls through to the named-item test.
      if ((item && !is_abstract_object_phrase(*item)) || mentions_item_word(n)) {
        command(r, u"give_item", u"dog_give_item", 0.82, false, u"give carried item command matched");
        if (item) r["actionArguments"] = item_count_arguments(n, *carried, *item);
        r["targetHint"] = no_hint();
        return;
      }
    }
    if (give_me_item_rule().test(n)) {
      const Text named = object_name_before_follow_up(n, give_markers);
      // Like the carried-item branch, but the name is read before any follow-up wording after
      // "give me" or "hand me".
      const Text item = named ? strip_leading_count(*named) : std::nullopt;
      if (item && !is_abstract_object_phrase(*item)) {
        command(r, u"give_item", u"dog_give_item", 0.84, false, u"give named inventory item command matched");
        r["actionArguments"] = item_count_arguments(n, *named, *item);
        r["targetHint"] = no_hint();
        return;
      }
    }
  }
  // Reached only when the earlier drop branches did not fire, and only for lines using the word
  // "drop"; a "put" request never takes this branch.
  if (drop_request && x.has_word(u"drop")) {
    if (const Text named = object_name_before_follow_up(n, drop_marker)) {
      command(r, u"drop_object", u"dog_drop_object", 0.84, false, u"drop command matched");
      r["actionArguments"] = {{"targetName", utf8(*named)}};
      r["targetHint"] = no_hint();
      return;
    }
  }
  if (const std::optional<DirectUseRequest> use = match_direct_use(n)) {
    const Text name = use->object ? object_name(*use->object) : std::nullopt;
    // The pronoun is searched within the matched use text, with the matched verb as the only
    // marker.
    const Text pronoun = pronoun_after_markers(use->text, {use->verb});
    command(r, u"use", u"dog_use", 0.84, false, u"direct use command matched");
    r["targetHint"] = nearby_entity_hint(n, name, pronoun, std::nullopt);
    return;
  }
  // Read is tested before sniff, so a line that mentions both is a read.
  if (is_read_request(n, x.w.words)) {
    inspect(x, r, read_report_markers, read_name_markers, read_pronoun_markers, u"read command matched");
    return;
  }
  const bool sniffing = x.has_any_word({u"sniff", u"smell", u"scent", u"track", u"trail"}) ||
                        x.contains_any({u"sniff that out", u"smell that out"});
  if (sniffing) {
    inspect(x, r, sniff_markers, sniff_markers, sniff_markers, u"sniff command matched");
    return;
  }
  if (x.contains(u"look at this")) {
    command(r, u"comment", std::nullopt, 0.74, true, u"comment command matched");
    // The hint uses the lookTarget strategy alone, with no forward-direction fallback.
    r["targetHint"] = hint(std::nullopt, u"deictic", u"lookTarget");
    return;
  }
  // The catch-all: anything unmatched becomes low-confidence chat that the companion answers.
  chat(r, u"chat", u"chat", 0.4, true, u"no fast command matched");
}

}  // namespace

// The memory lexicon's sets, built with the same builder from the same phrases.
const PhraseSet& item_hold_phrase_set() { return pimlet::dont_touch_phrases(); }
const PhraseSet& quiet_phrase_set() { return pimlet::quiet_phrases(); }
const PhraseSet& talk_more_phrase_set() { return pimlet::talk_more_phrases(); }

// These rules are the memory lexicon's, word for word.
const Rule& invocation_rule() { return pimlet::invocation_rule(); }
const Rule& banishment_rule() { return pimlet::banishment_rule(); }
const Rule& volitional_opener_rule() { return pimlet::self_intent_rule(); }
const Rule& announced_action_verb_rule() { return pimlet::action_verb_rule(); }
const Rule& negated_protection_rule() { return pimlet::dont_guard_rule(); }
const Rule& attack_verb_rule() { return pimlet::attack_verb_rule(); }
const Rule& is_that_allowed_rule() { return pimlet::allowed_question_rule(); }
const Rule& no_wait_rule() { return pimlet::no_wait_rule(); }
const Rule& that_or_this_rule() { return pimlet::is_that_rule(); }
const Rule& stop_stealing_question_rule() { return pimlet::stop_stealing_request_rule(); }
const Rule& stop_stealing_rule() { return pimlet::stop_stealing_rule(); }
const Rule& no_behaviour_rule() { return pimlet::no_biting_rule(); }

// Each use defines a function holding a function-local static, compiled on its first call and kept
// until the program exits. C++ makes that first initialisation thread-safe.
#define PIMLET_GAME_RULE(name, source)         \
  const Rule& name() {                         \
    static const Rule compiled = rule(source); \
    return compiled;                           \
  }

// These patterns spell contractions both as "don t" and as "dont". For example, "did you eat"
// matches past_act_question_rule, so classify_talk treats it as chat about an act.
PIMLET_GAME_RULE(past_act_question_rule, uR"(\b(?:did|have|had|were|was)\s+(?:you|i|we|they|he|she|it)\b)")
PIMLET_GAME_RULE(should_we_rule, uR"(\bshould\s+(?:i|we)\b)")
PIMLET_GAME_RULE(be_quiet_rule, uR"(\b(?:be|stay|keep|get|go|real|very)\s+(?:more\s+)?quiet\b)")
PIMLET_GAME_RULE(
    negated_follow_rule,
    uR"(\b(?:don\s?t|dont|do not|never|quit|no need to|stop)\b[\s\w]{0,14}?\b(?:follow|heel|come with|stay (?:close|near|by)|keep close)\b)")
PIMLET_GAME_RULE(coming_rule, uR"(^coming(?: along)?(?: please| now)?$)")
PIMLET_GAME_RULE(dont_lag_behind_rule, uR"(\b(?:do not|don t|dont|never)\s+(?:lag|fall|drop)\s+behind\b)")
PIMLET_GAME_RULE(port_to_me_rule, uR"(^(?:tell the )?port to me$)")
PIMLET_GAME_RULE(come_and_eat_rule, uR"(\bcome(?: here| to me| over)?\s+(?:and\s+)?(?:then\s+)?(?:eat|bite)\b)")
PIMLET_GAME_RULE(polite_sit_rule, uR"(\b(?:(?:can|could|will|would) you|please) sit\b|\bsit please\b)")
PIMLET_GAME_RULE(
    to_glory_rule,
    uR"(\b(?:to|towards?)\s+(?:the\s+|our\s+|my\s+|your\s+|eternal\s+|sweet\s+|certain\s+)?(?:glory|victory|greatness|triumph|fame|fortune|riches|destiny|doom|salvation)\b\s*[!.]*\s*$)")
PIMLET_GAME_RULE(to_deictic_rule, uR"(\bto (?:this|that|these|those)\b)")
PIMLET_GAME_RULE(go_here_rule, uR"(\bgo here\b)")
PIMLET_GAME_RULE(get_object_rule,
                 uR"((?:^|[\s,;!?])(?:go\s+)?get\s+(?:that|this|those|these|the|them|em|him|her|it)\b)")
PIMLET_GAME_RULE(small_prey_rule, uR"(\b(?:rabbit|bunny|fox)\b)")
PIMLET_GAME_RULE(
    negated_attack_rule,
    uR"(\b(?:don\s?t|dont|do not|never|wouldn\s?t|wouldnt|won\s?t|wont|shouldn\s?t|shouldnt|can\s?t|cant|cannot|stop|quit|no need to)\b[\s\w]{0,14}?\b(?:attack|fight|kill|hunt|slay|chase|sic|take down|go after)\b)")
PIMLET_GAME_RULE(chase_tail_rule, uR"(\b(?:chase|chasing)\b.*\btail\b)")
PIMLET_GAME_RULE(
    kill_praise_rule,
    uR"(\b(?:good|nice|great|clean|fine|perfect|beautiful|impressive|lovely|well done|what a|that s a|that was a|hell of a)\s+(?:kill|hunt|fight|chase|catch|take ?down)\b)")
PIMLET_GAME_RULE(have_some_rule, uR"(\bhave some\b)")
PIMLET_GAME_RULE(over_here_rule, uR"(\bover here\b)")
PIMLET_GAME_RULE(get_that_rule, uR"(\bget that\b)")
PIMLET_GAME_RULE(generic_object_word_rule, uR"(^(?:thing|object|item|one|stuff|sting)$)")
PIMLET_GAME_RULE(
    negated_transfer_rule,
    uR"(\b(?:don\s?t|dont|do not|never|wouldn\s?t|wouldnt|won\s?t|wont|shouldn\s?t|shouldnt|can\s?t|cant|cannot)\b[\s\w]{0,18}?\b(?:give|hand|drop|put)\b)")
PIMLET_GAME_RULE(drop_unnamed_rule, uR"(\bdrop (?:one|something|anything|an item|a thing|a weapon|one of)\b)")
PIMLET_GAME_RULE(give_it_straight_rule, uR"(\bgive it to me straight\b)")
PIMLET_GAME_RULE(give_it_here_rule, uR"(\b(?:give|hand) (?:it|that|this) (?:to me|here|over)\b)")
PIMLET_GAME_RULE(hand_it_over_rule, uR"(\bhand (?:it|that|this) over\b)")
PIMLET_GAME_RULE(give_me_rule, uR"(\b(?:give|hand) me\b)")

#undef PIMLET_GAME_RULE

const Rule& give_me_item_rule() {
  // Built once, on the first call. The literal pieces open and close groups across the two
  // inserted alternations, so the fragments must stay in this order. A count word or number
  // followed by any letter also matches: "give me two apples" matches at "two a".
  static const Rule compiled = [] {
    std::u16string source =
        uR"(\b(?:give|hand) me (?:(?:(?:the|that|this|my|your|a|an|some|any|all|every|each|both|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|[0-9]+) [a-z0-9])|(?:(?:[a-z0-9]+\s+){0,3})";
    source += item_noun_alternation();
    source += uR"()\b|(?:(?:[a-z0-9]+\s+){0,3})";
    source += item_category_alternation();
    source += uR"()\b))";
    return rule(source);
  }();
  return compiled;
}

// Returns forty pointers in a fixed order. Calling it compiles every rule built in this file that
// was not compiled yet. The pointers to the macro-built rules refer to function-local statics that
// last for the program's life.
std::vector<const Rule*> classifier_rules() {
  return {&invocation_rule(),
          &banishment_rule(),
          &volitional_opener_rule(),
          &announced_action_verb_rule(),
          &negated_protection_rule(),
          &attack_verb_rule(),
          &is_that_allowed_rule(),
          &no_wait_rule(),
          &that_or_this_rule(),
          &stop_stealing_question_rule(),
          &stop_stealing_rule(),
          &no_behaviour_rule(),
          &past_act_question_rule(),
          &should_we_rule(),
          &be_quiet_rule(),
          &negated_follow_rule(),
          &coming_rule(),
          &dont_lag_behind_rule(),
          &port_to_me_rule(),
          &come_and_eat_rule(),
          &polite_sit_rule(),
          &to_glory_rule(),
          &to_deictic_rule(),
          &go_here_rule(),
          &get_object_rule(),
          &small_prey_rule(),
          &negated_attack_rule(),
          &chase_tail_rule(),
          &kill_praise_rule(),
          &have_some_rule(),
          &over_here_rule(),
          &get_that_rule(),
          &generic_object_word_rule(),
          &negated_transfer_rule(),
          &drop_unnamed_rule(),
          &give_it_straight_rule(),
          &give_it_here_rule(),
          &hand_it_over_rule(),
          &give_me_rule(),
          &give_me_item_rule()};
}

FastIntent classify_fast_intent(std::u16string_view utterance) {
  FastIntent record = make_fast_intent(utterance);
  Utterance x(utterance);
  // When normalisation yields no words, the default record is returned unchanged.
  if (x.w.words.empty()) return record;
  std::optional<EmotionalBid> bid;
  // The stage order is fixed. The bid filled in by classify_talk is only read by
  // classify_engagement, which must therefore run after it.
  if (classify_talk(x, record, bid)) return record;
  if (classify_movement(x, record)) return record;
  if (classify_engagement(x, record, bid)) return record;
  // The last stage returns nothing. It usually writes a result, but the take-down deferral leaves
  // the default record in place.
  classify_items(x, record);
  return record;
}

}  // namespace pimlet::game
