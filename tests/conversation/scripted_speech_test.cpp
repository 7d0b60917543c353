/*
 * Tests Conversation::speak_scripted, which starts a reply of its own for text that does not come
 * from the brain. Each case builds a ScriptedRig, sets private state through
 * ConversationTestAccess and calls speak_scripted with a source name. It then reads the JSON
 * messages the page received and the ResponseItems the speech double was fed. The source decides
 * whether the start is flagged scripted, whether a delta goes out, whether the text is split into
 * chunks, and whether the call gives way to a busy companion or to an active reply.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;

// Keeps the captured page messages whose type field equals the given one, in the order they were
// sent. So .at(0) is the first of that type, and it throws when none came.
std::vector<nlohmann::json> of_type(const test::ConversationRig& rig, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& message : rig.messages()) {
    if (message.value("type", "") == type) found.push_back(message);
  }
  return found;
}

struct ScriptedRig {
  // Gives each case a freshly built conversation with silent speech, attached to the rig and in
  // jar mode. It then clears what setup already sent, fed and styled, so the checks see only the
  // scripted line.
  ScriptedRig() {
    rig.speech_script.silent = true;
    conversation = rig.build();
    rig.attach(*conversation);
    Access::jar_mode(*conversation) = true;
    rig.sent.clear();
    rig.speech->fed.clear();  // the warm-up's line
    rig.speech->styles.clear();
  }
  std::vector<ResponseItem> fed() const { return rig.speech->fed; }

  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;
};

TEST(ScriptedSpeech, SourcesAndChunks) {
  // 60 words of 4 letters: 300 units, so the 170-unit limit splits it.
  std::u16string long_text;
  // The first word is capitalised and each later one gets a leading space: 4 + 59 × 5 + 1 for the
  // final point makes 300 UTF-16 units.
  for (int i = 0; i < 60; ++i) long_text += i ? u" word" : u"Word";
  long_text += u".";
  const struct {
    const char* source;
    bool scripted;
    bool delta;
    bool one_chunk;
  } cases[] = {
      {"scripted", true, false, false},
      {"game_return", false, true, true},
      {"continuation", false, true, false},
  };
  for (const auto& c : cases) {
    ScriptedRig r;
    // speak_scripted takes the next serial, so starting from 41 the reply is expected as native:42
    // with audio serial 42. Every fed item then carries reply id 1000042.
    Access::reply_serial(*r.conversation) = 41;
    r.conversation->speak_scripted(long_text, u"happy", c.source, 1000);
    const nlohmann::json start = of_type(r.rig, "assistant_start").at(0);
    EXPECT_EQ(start["requestId"], "native:42") << c.source;
    EXPECT_EQ(start["scripted"], c.scripted) << c.source;
    EXPECT_EQ(start["source"], c.source) << c.source;
    EXPECT_EQ(start["audioSerial"], 42) << c.source;
    EXPECT_FALSE(start.contains("audioBinary")) << c.source << ": no binary channel";
    EXPECT_EQ(of_type(r.rig, "assistant_delta").size(), c.delta ? 1u : 0u) << c.source;

    const std::vector<ResponseItem> fed = r.fed();
    ASSERT_FALSE(fed.empty()) << c.source;
    EXPECT_EQ(fed[0].kind, ResponseItem::started) << c.source;
    for (const ResponseItem& item : fed) EXPECT_EQ(item.reply_id, 1000042u) << c.source;
    // The first fed item is the started marker, so the items after it are the text segments.
    const std::size_t segments = fed.size() - 1;
    // game_return sends the whole 300-unit text as one segment. The other sources split it, with
    // each piece at most 170 units and indexed from 0.
    if (c.one_chunk) {
      EXPECT_EQ(segments, 1u) << c.source;
      EXPECT_EQ(fed[1].text, long_text) << c.source;
    } else {
      EXPECT_GE(segments, 2u) << c.source;
      for (std::size_t i = 1; i < fed.size(); ++i) {
        EXPECT_LE(fed[i].text.size(), 170u) << c.source;
        EXPECT_EQ(fed[i].index, i - 1) << c.source;
      }
    }
    EXPECT_EQ(Access::segments(*r.conversation).size(), segments) << c.source;
    // An accepted style becomes both the spoken style and the conversation's new mood.
    EXPECT_EQ(r.rig.speech->styles.back(), "happy") << c.source;
    EXPECT_EQ(Access::mood(*r.conversation), u"happy") << c.source;
  }
}

// An unknown or empty style is replaced by a mood. That mood is neutral with no emotion state and
// happy once an emotion state with playfulness 0.6 exists, while the style quiet is kept as given.
TEST(ScriptedSpeech, StyleFallsBackToTheMood) {
  const struct {
    const char* name;
    std::u16string style;
    bool emotions;
    const char* mood;
  } cases[] = {
      {"unknown without emotions", u"furious", false, "neutral"},
      {"empty without emotions", u"", false, "neutral"},
      {"unknown with playful emotions", u"furious", true, "happy"},
      {"a scripted style", u"quiet", true, "quiet"},
  };
  for (const auto& c : cases) {
    ScriptedRig r;
    if (c.emotions) {
      Access::emotions(*r.conversation) = EmotionState{};
      Access::emotions(*r.conversation)->playfulness = 0.6;
    }
    r.conversation->speak_scripted(u"Fine. I will sit.", c.style, "scripted", 1000);
    EXPECT_EQ(r.rig.speech->styles.back(), c.mood) << c.name;
  }
}

TEST(ScriptedSpeech, Refusals) {
  {
    ScriptedRig r;  // a busy companion gets no continuation
    Access::voice_turn_open(*r.conversation) = true;
    r.conversation->speak_scripted(u"One more thing about the ball.", u"", "continuation", 1000);
    EXPECT_TRUE(r.rig.sent.empty());
  }
  {
    ScriptedRig r;  // a game-return greeting never interrupts a reply
    Access::start_reply(*r.conversation, "native:7");
    r.conversation->speak_scripted(u"I'm back.", u"", "game_return", 1000);
    EXPECT_TRUE(r.rig.sent.empty());
    EXPECT_EQ(Access::active_reply(*r.conversation).request_id, "native:7");
  }
  {
    ScriptedRig r;  // any other source supersedes it
    Access::start_reply(*r.conversation, "native:7");
    r.conversation->speak_scripted(u"Listen.", u"", "scripted", 1000);
    // The running native:7 reply is aborted with reason superseded, and the scripted reply takes
    // its place.
    EXPECT_EQ(of_type(r.rig, "assistant_abort").at(0)["reason"], "superseded");
    EXPECT_EQ(Access::active_reply(*r.conversation).source, "scripted");
  }
}

}  // namespace
}  // namespace pimlet
