/*
 * Tests prompt assembly and the data that feeds it. The state block is rewritten when personality
 * state exists, and the personality text is appended only when it differs from the installed
 * block. Action results and stored pictures are listed as sections. Prepared turns are cached per
 * key, up to eight, and built from warmed or current state; turn context depends on jar mode and
 * being away. Each test builds a conversation with a scripted brain, fake speech and default
 * config, and forces state through ConversationTestAccess. The last test reads a jar event from
 * JSON.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/jar_records.h"
#include "life/emotion_words.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;

// The engines are factories that receive the config; both doubles get empty scripts, so no test
// here depends on brain or speech output.
std::unique_ptr<Conversation> make_conversation() {
  Conversation::Engines engines;
  engines.brain = [](const Conversation::Config&) { return std::make_unique<test::ScriptedBrain>(test::ScriptedBrain::Script{}); };
  engines.speech = [](const Conversation::Config&) { return std::make_unique<test::FakeSpeech>(test::FakeSpeech::Script{}); };
  return std::make_unique<Conversation>(Conversation::Config{}, std::move(engines));
}

TEST(PromptContext, StateBlockAndPersonality) {
  auto conversation = make_conversation();
  // Two phase lines and a relationship line show which lines the rewrite changes and which it
  // keeps.
  const std::u16string state = u"phase=a\nrelationship=close\nphase=b\nmood=calm\n";
  // No personality state: the text stays as it is.
  EXPECT_EQ(conversation->build_prompt(state, u"").rfind(state, 0), 0u);

  TraitEngine& personality = Access::personality(*conversation);
  personality.state = nlohmann::ordered_json::object();
  personality.attachment = 0.9;
  personality.block_text = u"bold";
  // The installed block matches block_text, so no PERSONALITY section is added yet.
  Access::installed_block_of(*conversation) = u"bold";
  // With attachment 0.9, the first phase line takes the stage label for 0.9, the relationship line
  // is dropped, and the later phase line and the mood line stay as they were.
  const std::u16string label(relationship_stage(0.9).label);
  const std::u16string expected = u"phase=" + label + u"\nphase=b\nmood=calm\n";
  EXPECT_EQ(conversation->build_prompt(state, u"").rfind(expected, 0), 0u);
  EXPECT_EQ(conversation->build_prompt(u"mood=calm\n", u"").rfind(u"mood=calm\n", 0), 0u) << "no phase line is added";
  EXPECT_EQ(conversation->build_prompt(state, u"").find(u"PERSONALITY"), std::u16string::npos);

  // Once block_text differs from the installed block, it follows the state after a blank line
  // under a PERSONALITY heading.
  personality.block_text = u"bolder";
  EXPECT_EQ(conversation->build_prompt(state, u"").rfind(expected + u"\nPERSONALITY\nbolder\n", 0), 0u);
}

// Only the newest five of eight results are listed (i = 4 to 8). A detail follows an em dash (i =
// 7), and an empty target shows as "-" (i = 8).
TEST(PromptContext, ActionResultsAndPictures) {
  auto conversation = make_conversation();
  auto& results = Access::action_results(*conversation);
  for (int i = 1; i <= 8; ++i) {
    results.push_back({u"E", i == 8 ? u"" : u"bowl", u"done", i == 7 ? u"full" : u""});
  }
  auto& pictures = Access::pictures(*conversation);
  const std::string long_summary(100, 'x');
  const auto row = [](int seq, const std::string& summary, bool displayed) {
    return nlohmann::json{{"seq", seq}, {"summary", summary}, {"displayed", displayed}};
  };
  // Rows 1, 2, 3 and 5 are not displayed, so the count is 4. The newest three by seq are 5, 3 and
  // 2, listed as i4, i2 and i1. The id is seq - 1, the displayed row is left out, and the
  // 100-character summary is cut to 70.
  const nlohmann::json images{{"nextSeq", 6},
                              {"rows", {row(1, "old", false), row(3, "sun", false), row(4, "a \"cat\"", true),
                                        row(5, long_summary, false), row(2, "sea", false)}}};
  pictures = PictureStore::load({}, images.dump());
  const std::u16string prompt = conversation->build_prompt(u"", u"");
  const std::u16string expected = u"ACTION RESULTS\nE:bowl done\nE:bowl done\nE:bowl done \u2014 full\nE:- done\n"
                                  u"\nSTORED PICTURES (4; newest 3)\n"
                                  u"i4=\"" + std::u16string(70, u'x') + u"\";do=display\n"
                                  u"i2=\"sun\";do=display\n"
                                  u"i1=\"sea\";do=display\n";
  EXPECT_EQ(prompt.rfind(expected, 0), 0u) << std::string(prompt.begin(), prompt.end());

  // With no pictures the whole section is left out.
  pictures.clear();
  EXPECT_EQ(conversation->build_prompt(u"", u"").find(u"STORED PICTURES"), std::u16string::npos);
}

TEST(PromptContext, PreparedTurnsKeepTheNewestEight) {
  auto conversation = make_conversation();
  // Nine keys with room for eight: k1, the oldest, is dropped.
  for (int i = 1; i <= 9; ++i) conversation->prepare_turn("k" + std::to_string(i), u"");
  EXPECT_EQ(Access::prepared_turn_count(*conversation), 8u);
  EXPECT_FALSE(Access::has_prepared_turn(*conversation, "k1"));
  EXPECT_TRUE(Access::has_prepared_turn(*conversation, "k9"));

  // A key still first in the list whose record was dropped comes back and keeps its new record.
  Access::drop_prepared_turn(*conversation, "k2");
  conversation->prepare_turn("k2", u"again");
  EXPECT_TRUE(Access::has_prepared_turn(*conversation, "k2"));

  // A second call with the same key returns the same object and ignores the new words.
  const Conversation::PreparedTurn& first = conversation->prepare_turn("k9", u"other words");
  EXPECT_EQ(&first, &conversation->prepare_turn("k9", u"")) << "built once per key";
}

// A warmed state stamped within the allowed gap of its warm-up (1000 to 1200) replaces the current
// block even though phase differs. At 1301 it is too late, and a different sleep state is never
// taken.
TEST(PromptContext, PreparedTurnWakesAndUsesTheWarmedState) {
  auto conversation = make_conversation();
  Access::jar_state(*conversation) = u"mood=calm\nphase=day\n";
  Access::set_warmed(*conversation, u"mood=calm\nphase=dusk\n", 1000, 1200);
  EXPECT_EQ(conversation->prompt_state_block(), u"mood=calm\nphase=dusk\n");
  Access::set_warmed(*conversation, u"mood=calm\nphase=dusk\n", 1000, 1301);
  EXPECT_EQ(conversation->prompt_state_block(), u"mood=calm\nphase=day\n") << "changed too long after the warm-up";
  Access::set_warmed(*conversation, u"mood=asleep\n", 1000, 1100);
  EXPECT_EQ(conversation->prompt_state_block(), u"mood=calm\nphase=day\n") << "sleep differs";

  Access::jar_state(*conversation) = u"mood=asleep\n";
  // Outside the jar no sleep decision is made, the state is used as it is, and no context slot is
  // given.
  Access::jar_mode(*conversation) = false;  // no sleep in force outside the jar
  const Conversation::PreparedTurn& turn = conversation->prepare_turn("t", u"");
  EXPECT_EQ(turn.sleep_decision, 0);
  EXPECT_EQ(turn.woken_state, u"mood=asleep\n");
  EXPECT_FALSE(turn.context_slot);
  EXPECT_EQ(turn.time_stamp.rfind("[Local time: ", 0), 0u);
}

// turn_context needs jar mode and not being away. Its words are the UTF-8 form of the text, and
// reference and weight stay empty and 1.0 until note_heard sets them.
TEST(PromptContext, TurnContext) {
  auto conversation = make_conversation();
  EXPECT_FALSE(conversation->turn_context(u"ctx")) << "jar mode off";
  Access::jar_mode(*conversation) = true;
  auto context = conversation->turn_context(u"ctx\u00e9");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->words, "ctx\xc3\xa9");
  EXPECT_EQ(context->reference, "");
  EXPECT_EQ(context->weight, 1.0);
  Access::note_heard(*conversation, "native:3", 0.4);
  context = conversation->turn_context(u"ctx");
  EXPECT_EQ(context->reference, "native:3");
  EXPECT_EQ(context->weight, 0.4);
  Access::away(*conversation) = true;
  EXPECT_FALSE(conversation->turn_context(u"ctx")) << "away in a game";
}

// Only boolean, string and number facts are kept, and they come out sorted by name (big, name,
// speed). Null and list values are dropped. A numeric target and a numeric chainId read as absent
// or empty.
TEST(JarRecords, ReadJarEvent) {
  const auto object = nlohmann::json::parse(R"({
    "id": "e1", "kind": "ball.kicked", "target": 5, "summary": "The ball rolled.",
    "facts": {"speed": 2.5, "name": "red", "big": true, "list": [1], "none": null},
    "parentId": "p1", "chainId": 7, "key": "ball", "evaluate": false})");
  JarEvent event;
  read_jar_event(object, event);
  EXPECT_EQ(event.id, u"e1");
  EXPECT_EQ(event.kind, u"ball.kicked");
  EXPECT_FALSE(event.target) << "a number is no target";
  EXPECT_EQ(event.summary, u"The ball rolled.");
  const std::vector<EventFact> facts = {{u"big", true}, {u"name", std::u16string(u"red")}, {u"speed", 2.5}};
  EXPECT_EQ(event.facts, facts);
  ASSERT_TRUE(event.parent);
  EXPECT_EQ(event.parent->parent_id, u"p1");
  EXPECT_EQ(event.parent->chain_id, u"");
  EXPECT_EQ(event.key, u"ball");
  EXPECT_EQ(event.evaluate, false);

  // Ids are written as UTF-8 JSON strings.
  EXPECT_EQ(event_ids_json({u"e1", u"caf\u00e9"}).dump(), "[\"e1\",\"caf\xc3\xa9\"]");

  JarEvent empty;
  // A facts array and a non-boolean evaluate are ignored, leaving the defaults.
  read_jar_event(nlohmann::json::parse(R"({"facts": [1], "evaluate": "yes"})"), empty);
  EXPECT_TRUE(empty.facts.empty());
  EXPECT_FALSE(empty.evaluate);
}

}  // namespace
}  // namespace pimlet
