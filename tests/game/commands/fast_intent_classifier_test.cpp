/*
 * Drives classify_fast_intent through tables of utterances and compares the returned record member
 * by member: kind, intent, action, confidence, shouldRespond and reason. Optionally it also
 * compares the serialized members that follow reason and the targetHint. Records are compared as
 * JSON text written through to_js_json, so member order and number form are checked as well.
 * Further tests cover the no-words case, the phrase sets, very long filler inputs that may hit the
 * rule engine's match limit, and classification from eight threads at once.
 */
#include "game/commands/fast_intent_classifier.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Converting to UTF-8 lets records be compared as std::string and printed in failure messages.
std::string serialised(const Json& value) { return js_text::to_utf8(js_text::to_js_json(value)); }

// One expected classification. extras and hint default to "", which skips that check, so rows list
// only what they test.
struct Row {
  std::u16string utterance;
  const char* kind;
  const char* intent;
  const char* action;  // null: JSON null
  // Compared after reading the record's value as a double.
  double confidence;
  bool respond;
  const char* reason;
  // Members after "reason", serialised, or the hint when the row is about it ("" checks nothing).
  const char* extras = "";
  const char* hint = "";
};

// Copies every member that iterates after the reason key into a new object, keeping their order,
// then serializes it. The reason member itself is left out because the flag is set only after the
// copy test. The initial record shown below ends with reason, so this isolates what a rule added
// on top of it.
std::string extras_of(const Json& record) {
  Json extras = Json::object();
  bool past_reason = false;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (past_reason) extras[it.key()] = it.value();
    if (it.key() == "reason") past_reason = true;
  }
  return serialised(extras);
}

// Every failure is labelled with the utterance in UTF-8 so table rows can be told apart.
void check(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const std::string label = js_text::to_utf8(row.utterance);
    const FastIntent record = classify_fast_intent(row.utterance);
    EXPECT_EQ(record["kind"], row.kind) << label;
    EXPECT_EQ(record["intent"], row.intent) << label;
    // A null action expects JSON null, and the record's actual action is printed if it is anything
    // else.
    if (row.action == nullptr) {
      EXPECT_TRUE(record["action"].is_null()) << label << ": " << record["action"];
    } else {
      EXPECT_EQ(record["action"], row.action) << label;
    }
    // Reading confidence as a double makes integer 0 and 0.0 compare equal here; ControlAndTalk
    // checks the integer type separately.
    EXPECT_DOUBLE_EQ(record["confidence"].get<double>(), row.confidence) << label;
    EXPECT_EQ(record["shouldRespond"], row.respond) << label;
    EXPECT_EQ(record["reason"], row.reason) << label;
    // "{}" asserts that nothing follows reason, which differs from "", which checks nothing.
    if (*row.extras != '\0') {
      EXPECT_EQ(extras_of(record), row.extras) << label;
    }
    if (*row.hint != '\0') {
      EXPECT_EQ(serialised(record["targetHint"]), row.hint) << label;
    }
  }
}

// Texts with no words must give exactly the initial record from make_fast_intent.
TEST(FastIntentClassifier, NoWordsGivesTheInitialRecord) {
  for (const std::u16string text : {u"\u00bf?", u"...", u""}) {
    EXPECT_EQ(serialised(classify_fast_intent(text)), serialised(make_fast_intent(text)));
  }
  // This is the full initial record. rawText keeps the input, action and mode are null, targetHint
  // has null text with kind and strategy none, confidence is integer 0 and reason is empty. That
  // makes ten members, the minimum HostileTexts expects.
  EXPECT_EQ(serialised(classify_fast_intent(u"\u00bf?")),
            "{\"source\":\"fast\",\"rawText\":\"\u00bf?\",\"kind\":\"unknown\",\"intent\":\"unknown\",\"action\":null,"
            "\"mode\":null,\"targetHint\":{\"text\":null,\"kind\":\"none\",\"strategy\":\"none\"},\"confidence\":0,"
            "\"shouldRespond\":false,\"reason\":\"\"}");
}

TEST(FastIntentClassifier, ControlAndTalk) {
  // Rows that check only a hint pass "" for extras so that the hint lands in the last field. Rows
  // with extras show the control object or speechCandidate each control adds after reason.
  check({
      {u"Don't touch anything!", "command", "autonomous_item_hold", nullptr, 1.0, true,
       "temporary autonomous item hold requested",
       R"({"autonomousItemHoldControl":{"durationSource":"bond"},"speechCandidate":{"mode":"text","text":"All right. I won't touch anything.","reason":"autonomous_item_hold","bodyPromise":false}})"},
      {u"please be quiet please", "command", "speech_budget", nullptr, 1.0, true,
       "temporary quiet speech budget requested",
       R"({"speechBudgetControl":{"mode":"temporary","calmLimit":1,"combatLimit":3,"durationMs":300000},"speechCandidate":{"mode":"text","text":"Fine. I'll keep it down for a while.","reason":"speech_budget_quiet","bodyPromise":false}})"},
      {u"You can talk more", "command", "speech_budget", nullptr, 1.0, true, "baseline speech budget requested",
       R"({"speechBudgetControl":{"mode":"baseline"},"speechCandidate":{"mode":"text","text":"All right. I'll speak more freely.","reason":"speech_budget_baseline","bodyPromise":false}})"},
      {u"I invoke the bornless one", "command", "spawn_companion", "dog_spawn", 1.0, false,
       "Pimlet invocation phrase matched"},
      {u"I banish you to darkness, now", "command", "despawn_companion", "dog_despawn", 1.0, false,
       "Pimlet banishment phrase matched"},
      {u"ok", "backchannel", "backchannel", nullptr, 0.92, false, "bare backchannel matched"},
      {u"I want to go hunting", "statement", "chat", nullptr, 0.9, true, "first-person volitional action statement"},
      {u"I'm going to grab the sword", "chat", "chat", nullptr, 0.5, true, "first-person action announcement"},
      {u"I keep seeing her face", "chat", "emotional_bid", nullptr, 0.83, true, "vulnerable emotional bid matched",
       R"({"domain":"relationship","topic":"grief"})"},
      {u"actually you're carrying my ring", "correction", "companion_inventory_claim", nullptr, 0.86, true,
       "companion inventory possession statement matched"},
      {u"fetch it but actually no", "unknown", "unknown", nullptr, 0.35, true,
       "contrast/retraction \u2014 defer to planner"},
      {u"cut to the chase", "chat", "chat", nullptr, 0.4, true, "verb idiom \u2014 not a command"},
      {u"you don't need to guard me", "chat", "chat", nullptr, 0.74, true, "negated protection request"},
      {u"help me pimlet", "command", "protect", nullptr, 0.9, true, "emergency protection request", "",
       R"({"text":"hostile","kind":"role","strategy":"nearbyActors"})"},
      {u"Hey Pimlet", "chat", "greeting", nullptr, 0.86, true, "greeting language matched"},
      {u"Hello!", "chat", "greeting", nullptr, 0.86, true, "greeting language matched"},
      {u"when I whistle, attack the wolf", "unknown", "unknown", nullptr, 0.0, false,
       "conditional plan language requires planner", R"({"requiresObservableTriggerPlan":true})"},
      {u"sit then bark", "unknown", "unknown", nullptr, 0.0, false, "conditional plan language requires planner", "{}"},
      {u"attack him, is that allowed?", "unknown", "unknown", nullptr, 0.0, false,
       "attack legality uncertainty requires planner"},
      {u"how are you", "chat", "ask_how_are_you", nullptr, 0.84, true, "wellbeing question matched"},
      {u"who are you", "question", "identity_query", nullptr, 0.86, true, "identity question matched"},
      {u"tell me a story about the farm", "chat", "request_story", nullptr, 0.88, true, "story request matched",
       R"({"domain":"story","topic":"story"})"},
      {u"say something funny", "chat", "request_joke", nullptr, 0.82, true, "joke request matched",
       R"({"domain":"banter","topic":"joke"})"},
      {u"good boy", "chat", "praise", "dog_praise", 0.9, true, "praise language matched"},
      {u"No biting, Pimlet!", "chat", "scold", "dog_scold", 0.78, true, "scold language matched"},
      {u"no pimlet", "chat", "scold", "dog_scold", 0.78, true, "scold language matched"},
      {u"what did you bring me", "question", "companion_delivery_query", nullptr, 0.88, true,
       "recent companion delivery question matched"},
      {u"do i smell", "question", "player_smell_question", nullptr, 0.82, true, "first-person smell question"},
      {u"why do you bark", "chat", "chat", nullptr, 0.5, true, "question about an act, not a command"},
  });
  // Integer 0 for the planner-required deferrals.
  EXPECT_TRUE(classify_fast_intent(u"when I whistle, attack the wolf")["confidence"].is_number_integer());
  // A leading please keeps the item-hold phrase from matching, since the phrase set takes the
  // whole utterance.
  EXPECT_NE(classify_fast_intent(u"please don't touch anything")["intent"], "autonomous_item_hold");
  // A greeting before a command does not stop the command.
  EXPECT_EQ(classify_fast_intent(u"hey pimlet sit")["intent"], "sit");
  // Each phrase set must equal the set built from its public phrase list, so list and set cannot
  // drift apart. The item-hold set is pinned at 12 entries.
  EXPECT_EQ(quiet_phrase_set(), make_phrase_set(quiet_phrases()));
  EXPECT_EQ(talk_more_phrase_set(), make_phrase_set(talk_more_phrases()));
  EXPECT_EQ(item_hold_phrase_set().size(), 12u);
}

// The hint rows show that guarding the thatched hut aims at the look target while guarding the
// camp has no target, and that lead without a destination uses the selected quest location.
TEST(FastIntentClassifier, StanceAndMovement) {
  check({
      {u"keep an eye on him", "command", "warn", "dog_warn_enemy", 0.8, true, "watch target command matched", "",
       R"({"text":null,"kind":"deictic","strategy":"lookTarget_or_forward_direction"})"},
      {u"Be very quiet", "command", "set_mode", nullptr, 0.76, true, "stealth language matched"},
      {u"wag your tail", "command", "body_emote", "dog_emote", 0.82, false, "tail-wag emote command matched",
       R"({"actionArguments":{"emote":"happy","durationMs":1800,"lookAtPlayer":true}})"},
      {u"head tilt", "command", "body_emote", "dog_emote", 0.82, false, "head-tilt emote command matched"},
      {u"hey, coming along please", "command", "follow", nullptr, 0.92, false, "follow command matched"},
      {u"sit and stay", "command", "sit_wait", "dog_sit_wait", 0.9, false, "sit-and-wait command matched"},
      {u"wait here", "command", "wait", nullptr, 0.9, false, "wait/stop command matched"},
      {u"warp", "command", "teleport_to_player", "dog_teleport_to_player", 0.9, false,
       "teleport catch-up command matched"},
      {u"back off", "command", "come_here", nullptr, 0.9, false, "fallback command matched"},
      {u"go to the apple and eat it", "command", "eat", "dog_eat", 0.86, false,
       "compound movement eat command matched"},
      {u"come here", "command", "come_here", nullptr, 0.9, false, "come command matched"},
      {u"sit", "command", "sit", "dog_sit", 0.88, false, "sit command matched"},
      {u"guard the thatched hut", "command", "guard", "dog_guard", 0.84, true, "guard command matched", "",
       R"({"text":null,"kind":"deictic","strategy":"lookTarget_or_forward_direction"})"},
      {u"guard the camp", "command", "guard", "dog_guard", 0.84, true, "guard command matched", "",
       R"({"text":null,"kind":"none","strategy":"none"})"},
      {u"bark", "command", "bark", "dog_bark", 0.84, true, "bark command matched"},
      {u"lead the way", "command", "lead", "dog_lead_player", 0.78, true, "lead command matched", "",
       R"({"text":null,"kind":"location","strategy":"selectedQuest"})"},
      {u"lead me to the mill", "command", "lead_to_target", "dog_lead_player", 0.84, true,
       "targeted lead command matched"},
      {u"lead us there", "command", "lead", "dog_lead_player", 0.84, true, "deictic lead command matched"},
      {u"walk to the tree", "command", "go_to", "dog_go_to", 0.84, true, "targeted movement command matched"},
      {u"go there", "command", "go_to", "dog_go_to", 0.84, true, "pointed movement command matched"},
  });
  // Stealth sets the mode as well as the intent.
  EXPECT_EQ(classify_fast_intent(u"Be very quiet")["mode"], "sneak");
  // Negation, extra trailing words and an inflected verb must each keep the intent from matching.
  EXPECT_NE(classify_fast_intent(u"don't follow me")["intent"], "follow");
  EXPECT_NE(classify_fast_intent(u"lead the way to glory!")["intent"], "lead");
  EXPECT_NE(classify_fast_intent(u"warped")["intent"], "teleport_to_player");
}

// go get yields attack with dog_attack while get alone yields engage with no action. A bare
// "attack here" falls back to the hostile role hint at 0.78, against 0.84 with a named target. An
// emotional bid before an order is kept in the extras and turns shouldRespond on.
TEST(FastIntentClassifier, EngagementAndItems) {
  check({
      {u"go get the rabbit", "command", "attack", "dog_attack", 0.82, false, "named engage command matched"},
      {u"get the rabbit", "command", "engage", nullptr, 0.82, false, "named engage command matched"},
      {u"chase the deer", "command", "engage", nullptr, 0.82, false, "chase pursuit command matched"},
      {u"attack here", "command", "attack", nullptr, 0.78, false, "attack command matched", "",
       R"({"text":"hostile","kind":"role","strategy":"nearbyActors"})"},
      {u"attack the wolf", "command", "attack", nullptr, 0.84, false, "attack command matched", "",
       R"({"text":"wolf","kind":"role","strategy":"nearbyActors"})"},
      {u"I'm scared, attack it!", "command", "attack", nullptr, 0.84, true, "attack command matched",
       R"({"emotionalBid":{"matched":true,"topic":"fear","type":"fear","explicitCommand":true},"speechCandidate":{"mode":"text","text":"I heard the fear. Stay behind me.","reason":"emotional_attack_command","bodyPromise":true,"clipBank":null}})"},
      {u"bite", "command", "bite", nullptr, 0.78, false, "pointed bite command matched"},
      {u"have some bread", "command", "eat", "dog_eat", 0.84, false, "eat command matched"},
      {u"loot the chest over here", "command", "loot", "dog_loot", 0.84, false, "loot command matched"},
      {u"bring me the apple", "command", "fetch", nullptr, 0.84, false, "fetch command matched"},
      {u"take the sword", "command", "pick_up", "dog_pick_up", 0.84, false, "pick-up command matched"},
      {u"pick up the thing", "command", "pick_up", "dog_pick_up", 0.82, false, "pick-up command matched"},
      {u"don't give it to him", "unknown", "unknown", nullptr, 0.35, true,
       "negated inventory transfer - defer to planner"},
      {u"drop it", "command", "drop_object", "dog_drop_object", 0.84, false, "drop command matched", "{}"},
      {u"give it to me straight", "chat", "chat", nullptr, 0.5, true, "give idiom - not an inventory command"},
      {u"hand it over", "command", "give_item", "dog_give_item", 0.84, false, "give held item command matched"},
      {u"drop the shield", "command", "drop_object", "dog_drop_object", 0.84, false, "drop command matched",
       R"({"actionArguments":{"targetName":"shield"}})"},
      {u"drink the potion", "command", "use", "dog_use", 0.84, false, "direct use command matched"},
      {u"read the letter", "command", "inspect", "dog_sniff", 0.84, true, "read command matched"},
      {u"sniff the ground", "command", "inspect", "dog_sniff", 0.84, true, "sniff command matched"},
      {u"look at this", "command", "comment", nullptr, 0.74, true, "comment command matched", "",
       R"({"text":null,"kind":"deictic","strategy":"lookTarget"})"},
      {u"the weather is lovely", "chat", "chat", nullptr, 0.4, true, "no fast command matched"},
  });
  // "chase your tail" must not be read as a pursuit.
  EXPECT_NE(classify_fast_intent(u"chase your tail")["reason"], "chase pursuit command matched");
  // never must negate an otherwise matching attack.
  EXPECT_NE(classify_fast_intent(u"never attack the guard")["intent"], "attack");
  // Take-down wording that reaches the pick-up step returns the initial record.
  EXPECT_EQ(serialised(classify_fast_intent(u"take it down and pick up the axe")),
            serialised(make_fast_intent(u"take it down and pick up the axe")));
}

TEST(FastIntentClassifier, GivesNamedAndCarriedItems) {
  // A quantity with a plural noun still gives a give_item command.
  const FastIntent named = classify_fast_intent(u"give me two apples");
  EXPECT_EQ(named["intent"], "give_item");
  EXPECT_EQ(named["reason"], "give named inventory item command matched");
  // The named item travels in actionArguments.
  EXPECT_TRUE(named.contains("actionArguments"));
  // An abstract object is no item to hand over.
  EXPECT_NE(classify_fast_intent(u"give me a hug")["intent"], "give_item");
}

// Concatenates the piece times times. For example, "please " taken 10000 times gives 70000 code
// units before "sit" is appended.
std::u16string repeated(std::u16string_view piece, std::size_t times) {
  std::u16string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Long filler-heavy texts classify; only the rule engine may give up (its match limit), and then no record.
TEST(FastIntentClassifier, HostileTexts) {
  // Each text repeats filler thousands of times. The fifth text repeats an unpaired UTF-16 high
  // surrogate followed by "a ", so malformed text is covered as well.
  const std::vector<std::u16string> texts = {
      repeated(u"please ", 10000) + u"sit",
      repeated(u"hey pimlet ", 5000) + u"go get the rabbit",
      repeated(u"give me ", 4000) + u"two apples",
      repeated(u"I keep seeing ", 3000) + u"her face, attack!",
      repeated(u"\xd800" u"a ", 20000),
      repeated(u"when i say go ", 2000) + u"attack",
  };
  // Either a record comes back, with at least the ten members of the initial record and source
  // fast, or a runtime_error arrives whose message starts with the rule-engine prefix. rfind at
  // position 0 is a starts-with test. Any other exception type escapes the catch and fails the
  // test.
  for (const std::u16string& text : texts) {
    try {
      const FastIntent record = classify_fast_intent(text);
      EXPECT_GE(record.size(), 10u);
      EXPECT_EQ(record["source"], "fast");
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Native JS rule match failed: ", 0), 0u) << error.what();
    }
  }
  // This input must classify rather than throw, and the please filler must not hide sit.
  EXPECT_EQ(classify_fast_intent(repeated(u"please ", 10000) + u"sit")["intent"], "sit");
}

// The classifier shares only read-only tables, so threads classify at once with the same answers.
TEST(FastIntentClassifier, ThreadsAgree) {
  // The corpus mixes matched commands, a deferral, chat, control phrases and noise.
  const std::vector<std::u16string> corpus = {u"sit",
                                              u"go get the rabbit",
                                              u"I'm scared, attack it!",
                                              u"when I whistle, attack the wolf",
                                              u"good boy",
                                              u"drop the shield",
                                              u"give me two apples",
                                              u"lead the way",
                                              u"read the letter",
                                              u"nonsense words here",
                                              u"be quiet for a while",
                                              u"hey pimlet could you follow me"};
  // Expected records come from one serial pass before any thread starts, so the threads compare
  // against fixed strings.
  std::vector<std::string> expected;
  for (const auto& text : corpus) expected.push_back(serialised(classify_fast_intent(text)));
  std::vector<std::thread> threads;
  // There is one counter per thread, and each thread writes only its own slot, so the counts need
  // no locking and are read only after join.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value so each thread keeps its own index. The rest is captured by
    // reference, which holds because every thread is joined before these vectors go out of scope.
    threads.emplace_back([&, t] {
      // Twenty rounds over twelve texts give 240 classifications per thread, 1920 across the eight
      // threads.
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < corpus.size(); ++i) {
          if (serialised(classify_fast_intent(corpus[i])) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Any nonzero count means some thread got a record different from the serial one.
  for (const int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace pimlet::game
