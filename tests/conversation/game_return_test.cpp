/*
 * Drives Conversation::return_from_game, the entry point for coming back from a game, and checks
 * its effects through ConversationTestAccess and the messages the test rig records. ReturnRig
 * prepares one conversation in jar mode with a happy jar state and its own data and resources
 * folders. It then clears the recorded messages, so each test sees only what its return produced.
 * A return record is a JSON object whose members (returnTurns, mood, reason, prompt, text, trophy,
 * dialogue and others) set flags, queue a greeting or import a souvenir. The greeting tests then
 * call tick, so the queued greeting starts a reply through the brain double.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using nlohmann::json;
using Access = test::ConversationTestAccess;

// Reads the system clock, not the `now` passed to the conversation, truncated to whole
// milliseconds. The office balloon test brackets a return with two readings because the balloon's
// expiry is taken from wall time.
double wall_ms() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A jar at home, awake and idle, with a data folder and a resources folder holding the souvenir.
struct ReturnRig {
  // Passing false skips writing the trophy file, so the souvenir lookup finds no asset. Every path
  // sits under the rig's own temporary folder.
  explicit ReturnRig(bool with_souvenir = true) {
    rig.config.data_dir = (folder.path() / "data").string();
    rig.config.resources_dir = (folder.path() / "resources").string();
    if (with_souvenir) {
      // The file name is the trophy name from the return record plus .png. Its contents are a
      // short fixed payload written in binary mode.
      std::filesystem::create_directories(folder.path() / "resources" / "trophies");
      std::ofstream(folder.path() / "resources" / "trophies" / "cinderlane-selfie.png", std::ios::binary)
          << "\x89PNG\r\n\x1a\nselfie";
    }
    rig.speech_script.silent = true;
    conversation = rig.build();
    // attach follows build so that the rig records what the conversation sends. The settings below
    // are then written straight into its state.
    rig.attach(*conversation);
    Access::jar_mode(*conversation) = true;
    Access::jar_state(*conversation) = u"mood=happy\n";
    Access::picture_tick(*conversation) = -1;
    // Messages sent during setup are dropped here, which lets tests compare the full list of sent
    // types.
    rig.sent.clear();
  }
  // With the default time 1000, a queued greeting falls due at 1750 (the return time plus 750),
  // which is why the greeting tests tick at 1750.
  void back(json record, double now = 1000) { conversation->return_from_game(record, now); }
  std::string greeting_member(const char* key) const {
    const json* greeting = Access::queued_greeting(*conversation);
    return greeting == nullptr ? std::string("<none>") : greeting->value(key, std::string());
  }

  // Members are built in declaration order and destroyed in reverse, so the conversation goes
  // first, then the rig, and the folder is removed last.
  test::ConversationTempDir folder;
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;
};

TEST(GameReturn, ReturnTurns) {
  struct Case {
    json record;
    int turns;
  };
  // Only whole values of 2 or 3 survive. 3.9 is truncated to 3, while 1, 4, 1e300 and the string
  // "3" give 0. An office (tallyhall) return gives 0 even with a valid count.
  const Case cases[] = {
      {{{"returnTurns", 3.9}}, 3},
      {{{"returnTurns", 2}}, 2},
      {{{"returnTurns", 1}}, 0},
      {{{"returnTurns", 4}}, 0},
      {{{"returnTurns", 1e300}}, 0},
      {{{"returnTurns", "3"}}, 0},
      {{{"returnTurns", 3}, {"reason", "tallyhall"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    ReturnRig rig;
    // A nonzero starting value shows that every return overwrites the count rather than leaving it
    // alone.
    Access::return_turns_of(*rig.conversation) = 7;
    rig.back(c.record);
    EXPECT_EQ(Access::return_turns(*rig.conversation), c.turns);
  }
}

TEST(GameReturn, FlagsContextAndRecordsThatAreNotObjects) {
  ReturnRig rig;
  // Returning at 500, quiet-until and words-until both become 500 + 60000 = 60500, and the
  // greeting falls due at 500 + 750 = 1250.
  rig.back({{"mood", "angry"}, {"reason", "betrayal"}, {"context", "He lost the race."}, {"prompt", "Grumble."}}, 500);
  auto& state = Access::game_return(*rig.conversation);
  EXPECT_TRUE(state.angry);
  EXPECT_TRUE(state.after_betrayal);
  EXPECT_FALSE(state.plain);
  EXPECT_EQ(state.words_until, 60500);
  EXPECT_EQ(Access::human_return_quiet_until(*rig.conversation), 60500);
  EXPECT_EQ(Access::return_context(*rig.conversation), u"He lost the race.");
  EXPECT_EQ(rig.greeting_member("prompt"), "Grumble.");
  EXPECT_EQ(Access::greeting_due(*rig.conversation), 1250);

  // A record that is not an object is still handled as a return. It drops the queued greeting but
  // leaves the angry flag from the earlier return.
  rig.back(json::array({1, 2}), 600);
  EXPECT_EQ(Access::queued_greeting(*rig.conversation), nullptr) << "only the queued greeting goes";
  EXPECT_TRUE(state.angry);
}

TEST(GameReturn, Souvenir) {
  {
    SCOPED_TRACE("brought home");
    ReturnRig rig;
    rig.back({{"trophy", "cinderlane-selfie"}, {"prompt", "Say hello."}});
    // The first stored picture gets the id i0, which the greeting's context and prompt then name.
    const StoredPicture* award = Access::pictures(*rig.conversation).find("i0");
    ASSERT_NE(award, nullptr);
    EXPECT_TRUE(award->displayed);
    EXPECT_EQ(award->status, "ready");
    EXPECT_EQ(rig.greeting_member("context"), std::string("You brought home picture i0") + catalog_text(5));
    EXPECT_EQ(rig.greeting_member("prompt"),
              "Say hello. Briefly react to your souvenir picture i0, using a visible detail from its image observations.");
    const auto& memories = Access::memories(*rig.conversation);
    EXPECT_TRUE(std::any_of(memories.begin(), memories.end(),
                            [](const MemoryRecord& m) { return m.key == u"world:game:cinderlane-trophy"; }));
    // The picture list is the only message sent; no error or other type is expected.
    EXPECT_EQ(rig.rig.types(), std::vector<std::string>{"images"});
  }
  {
    SCOPED_TRACE("office return");
    ReturnRig rig;
    // An office return imports no souvenir even when a trophy is named.
    rig.back({{"trophy", "cinderlane-selfie"}, {"reason", "tallyhall"}});
    EXPECT_TRUE(Access::pictures(*rig.conversation).rows().empty());
  }
  {
    SCOPED_TRACE("missing file");
    ReturnRig rig(false);
    rig.back({{"trophy", "cinderlane-selfie"}, {"prompt", "Say hello."}});
    // The missing asset is reported as an assistant error. The greeting still keeps its own
    // prompt, and no picture is stored.
    EXPECT_EQ(rig.rig.first("assistant_error")["message"], "Cinderlane trophy could not be displayed: trophy asset missing");
    EXPECT_EQ(rig.greeting_member("prompt"), "Say hello.") << "the return goes on";
    EXPECT_TRUE(Access::pictures(*rig.conversation).rows().empty());
  }
}

TEST(GameReturn, OfficeRemarkAndBalloon) {
  ReturnRig rig;
  const double before = wall_ms();
  // The at value 4321.5 becomes part of the balloon id, while the conversation's now of 5000 plays
  // no part in the expiry.
  rig.back({{"reason", "tallyhall"}, {"outcome", "escaped"}, {"context", "Filed the forms."}, {"at", 4321.5}}, 5000);
  const double after = wall_ms();
  const json balloon = rig.rig.first("office_balloon");
  EXPECT_EQ(balloon["id"], "deskfern:4321.5");
  // expiresAt lies one hour (3600000 ms) past wall time, so it must fall between the two clock
  // readings plus that hour.
  EXPECT_GE(balloon["expiresAt"].get<double>(), before + 3600000);
  EXPECT_LE(balloon["expiresAt"].get<double>(), after + 3600000);
  auto& state = Access::game_return(*rig.conversation);
  ASSERT_TRUE(state.item.has_value());
  EXPECT_EQ(*state.item, std::u16string(catalog_wtext(8)) + u"Filed the forms.");
  EXPECT_EQ(Access::return_remark_mood(*rig.conversation), u"playful");
  EXPECT_FALSE(state.plain);

  rig.rig.sent.clear();
  // A caught outcome sends nothing and sets the remark mood to quiet instead of playful.
  rig.back({{"reason", "tallyhall"}, {"outcome", "caught"}});
  EXPECT_TRUE(rig.rig.sent.empty()) << "no balloon unless he escaped";
  EXPECT_EQ(Access::return_remark_mood(*rig.conversation), u"quiet");
}

TEST(GameReturn, GreetingQueue) {
  ReturnRig rig;
  rig.back({{"text", "first"}});
  rig.back({{"text", "second"}});
  EXPECT_EQ(rig.greeting_member("text"), "second") << "a second return replaces the queued greeting";
  // quiet:true clears the queued greeting instead of replacing it.
  rig.back({{"text", "third"}, {"quiet", true}});
  EXPECT_EQ(Access::queued_greeting(*rig.conversation), nullptr);
}

TEST(GameReturn, Dialogue) {
  ReturnRig rig;
  json dialogue = json::array();
  // Ten alternating lines, with human on the even indexes; index 6 is then replaced by a
  // non-object.
  for (int i = 0; i < 10; ++i) dialogue.push_back({{"role", i % 2 ? "dog" : "human"}, {"text", "line " + std::to_string(i)}});
  dialogue[6] = "not an object";
  const json before = json::array({{{"role", "human"}, {"text", "line 8"}}, {{"role", "dog"}, {"text", "before"}}, 5});
  rig.back({{"dialogue", dialogue}, {"beforeGameDialogue", before}});
  ASSERT_EQ(Access::recent_dialogue_size(*rig.conversation), 7u) << "the last 8, one of them skipped";
  EXPECT_EQ(Access::recent_dialogue_text(*rig.conversation, 0), u"line 2");
  const std::u16string block = Access::return_dialogue(*rig.conversation);
  // Of the three earlier entries, only the dog's "before" line appears in the expected block. The
  // number 5 is not an object and does not show up.
  const std::u16string office = u"CONVERSATION IN THE JAR BEFORE THE OFFICE VISIT\n{\"role\":\"dog\",\"text\":\"before\"}\n" +
                                std::u16string(catalog_wtext(9)) +
                                u"RECENT SHARED CONVERSATION (before returning to the jar)\n{\"role\":\"human\",\"text\":\"line 2\"}\n";
  // Only the start of the block is compared; on failure the whole block is printed as UTF-8.
  EXPECT_EQ(block.substr(0, office.size()), office) << js_text::utf16_to_utf8(block);
}

TEST(GameReturn, GreetingWaitsForTheJarAndExpires) {
  struct Case {
    const char* name;
    const char* state;
    double first_tick;
    bool started;
    double due_after;  // negative: dropped or taken
  };
  const Case cases[] = {
      {"ready", "mood=happy\n", 1750, true, -1},
      {"asleep", "mood=asleep\n", 1750, false, 2000},
      {"too old", "mood=happy\n", 61001, false, -1},
  };
  // Each case returns at 1000 with a prompt, so the greeting falls due at 1750. A happy jar starts
  // it and takes it off the queue. An asleep jar leaves it queued and moves it to 2000. A first
  // tick at 61001, more than a minute after the return, drops it without any chat.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReturnRig rig;
    Access::jar_state(*rig.conversation) = std::u16string(c.state, c.state + std::char_traits<char>::length(c.state));
    rig.back({{"prompt", "Tell them you are home."}, {"at", 1000}}, 1000);
    // 1100 is the return time plus 100.
    EXPECT_EQ(rig.conversation->next_deadline(1000), 1100) << "polls every 100 ms while a greeting is queued";
    rig.conversation->tick(1700);
    EXPECT_TRUE(rig.rig.brain->chats().empty()) << "not before it is due";
    rig.conversation->tick(c.first_tick);
    EXPECT_EQ(rig.rig.brain->chats().size(), c.started ? 1u : 0u);
    if (c.due_after >= 0) {
      ASSERT_NE(Access::queued_greeting(*rig.conversation), nullptr);
      EXPECT_EQ(Access::greeting_due(*rig.conversation), c.due_after);
    } else {
      EXPECT_EQ(Access::queued_greeting(*rig.conversation), nullptr);
    }
  }
}

TEST(GameReturn, GreetingReplyStartsAndWithoutPromptIsScripted) {
  {
    SCOPED_TRACE("brain reply");
    ReturnRig rig;
    // mood angry carries over to the reply's returned_angry flag.
    rig.back({{"prompt", "Tell them you are home."}, {"mood", "angry"}});
    rig.conversation->tick(1750);
    ASSERT_EQ(rig.rig.brain->chats().size(), 1u);
    const brain::ChatRequest chat = rig.rig.brain->chats()[0];
    EXPECT_NE(chat.line.find("Event: Tell them you are home."), std::string::npos);
    // native:1 is the first request id of a fresh conversation; the same id appears as requestId
    // in assistant_start.
    EXPECT_EQ(chat.reference, "native:1");
    EXPECT_FALSE(chat.context.has_value());
    const json user = rig.rig.first("user_message");
    EXPECT_EQ(user["source"], "game_return");
    EXPECT_EQ(user["text"], "");
    const json start = rig.rig.first("assistant_start");
    EXPECT_EQ(start["requestId"], "native:1");
    EXPECT_EQ(start["source"], "game_return");
    EXPECT_EQ(start["audioSerial"], 1);
    auto& reply = Access::active_reply(*rig.conversation);
    EXPECT_EQ(reply.source, "game_return");
    EXPECT_TRUE(reply.returned_angry);
    // Waits for the brain double to finish streaming before the scope ends.
    rig.rig.brain->wait_streamed();
  }
  {
    SCOPED_TRACE("scripted");
    ReturnRig rig;
    // Without a prompt, the greeting text is used as written. No chat starts, and the greeting
    // moves from the queue to the in-progress slot.
    rig.back({{"text", "Home!"}, {"style", "happy"}});
    rig.conversation->tick(1750);
    EXPECT_TRUE(rig.rig.brain->chats().empty());
    EXPECT_EQ(Access::queued_greeting(*rig.conversation), nullptr);
    ASSERT_NE(Access::greeting_in_progress(*rig.conversation), nullptr);
    EXPECT_EQ(Access::greeting_in_progress(*rig.conversation)->value("text", ""), "Home!");
  }
}

TEST(GameReturn, WordsSaidOnReturnAreRemembered) {
  ReturnRig rig;
  rig.back({{"prompt", "Tell them you are home."}});
  rig.conversation->tick(1750);
  rig.rig.brain->wait_streamed();
  // Pumping at 1800 delivers the streamed reply, whose words come from the brain double's default
  // script.
  Access::pump(*rig.conversation, 1800);
  // A request id other than the greeting's stores nothing.
  rig.conversation->remember_return_words("native:7", 1900);
  EXPECT_TRUE(Access::said_on_return(*rig.conversation).empty()) << "another request id";
  rig.conversation->remember_return_words("native:1", 2000);
  EXPECT_EQ(Access::said_on_return(*rig.conversation), u"Hello there.");
  EXPECT_EQ(Access::return_words(*rig.conversation), u"Hello there.");
  // Sounds stay quiet until 2000 + 1000 = 3000, one second after the words were stored.
  EXPECT_EQ(Access::sound_quiet_until(*rig.conversation), 3000);
  const auto& memories = Access::memories(*rig.conversation);
  const auto voice = std::find_if(memories.begin(), memories.end(),
                                  [](const MemoryRecord& m) { return m.key == u"world:game:return-voice"; });
  ASSERT_NE(voice, memories.end());
  EXPECT_EQ(voice->text, u"On returning to his jar, Pimlet said: Hello there.");
}

TEST(GameReturn, ReturnFlagsLastForTheirTurns) {
  ReturnRig rig;
  // quiet:true queues no greeting, so only the two-turn flags are under test.
  rig.back({{"mood", "angry"}, {"reason", "betrayal"}, {"returnTurns", 2}, {"quiet", true}});
  auto& state = Access::game_return(*rig.conversation);
  // Each call records an exchange with the given id and human words, then runs
  // remember_return_words on it, which is where a turn gets counted.
  const auto spoke = [&](const std::string& id, std::u16string human) {
    Access::set_last_exchange(*rig.conversation, id, "text", std::move(human), u"Hmph.", true, false);
    rig.conversation->remember_return_words(id, 3000);
  };
  spoke("native:1", u"sorry");
  EXPECT_TRUE(state.angry) << "one turn left";
  EXPECT_TRUE(state.after_betrayal);
  // Empty human words leave the count at one remaining turn.
  spoke("native:2", u"");
  EXPECT_TRUE(state.angry) << "a reply without human words spends no turn";
  spoke("native:3", u"really sorry");
  EXPECT_FALSE(state.angry);
  EXPECT_FALSE(state.after_betrayal);
  // Three exchanges were recorded, one of them without human words, leaving five dialogue entries.
  EXPECT_EQ(Access::recent_dialogue_size(*rig.conversation), 5u);
}

TEST(GameReturn, TripEvidence) {
  ReturnRig rig;
  Access::personality(*rig.conversation).initialize(0.5);
  MemoryRecord trip;
  trip.key = u"world:game:trip";
  trip.text = u"Pimlet raced through Cinderlane.";
  Access::memories(*rig.conversation).push_back(trip);
  // The count is taken after the personality is initialized and a world:game:trip memory is
  // present. Even a quiet return then adds exactly one evidence entry.
  const std::size_t before = Access::evidence_count(*rig.conversation);
  rig.back({{"quiet", true}});
  EXPECT_EQ(Access::evidence_count(*rig.conversation), before + 1);
}

}  // namespace
}  // namespace pimlet
