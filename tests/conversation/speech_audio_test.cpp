/*
 * Tests how Conversation drains speech events from the speech double and forwards them to the
 * page. Audio goes out as binary frames when attach was given a BinarySink, and otherwise as
 * tts_audio JSON messages. Failures become error messages, a backlog over the configured limit
 * stops draining, and game speech can be held and then released in batches. The SpeechToPage
 * fixture builds the conversation with drain_all on. Each test calls attach first, seeds a reply
 * or game speech through ConversationTestAccess, pushes events and drains at a chosen time.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "conversation/conversation_text.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;
using Types = std::vector<std::string>;

// Builds an audio event for the given response id and segment. The tests pass 0 for events aimed
// at the reply started with start_reply.
SpeechEvent audio_event(std::uint64_t response, std::uint64_t segment, std::vector<std::int16_t> samples) {
  SpeechEvent event;
  event.kind = SpeechEvent::audio;
  event.response_id = response;
  event.segment = segment;
  event.samples = std::move(samples);
  return event;
}

struct SpeechToPage : ::testing::Test {
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;
  std::vector<std::string> frames;
  // Value the page-backlog callback reports. CongestedPageGetsNothing raises it past the
  // configured limit.
  std::uint64_t backlog = 0;

  void SetUp() override {
    rig.speech_script.silent = true;
    conversation = rig.build();
    rig.speech->drain_all = true;
  }

  // With binary false an empty BinarySink is passed, which makes audio go out as JSON instead of
  // frames. The sent log is cleared so that attach's own messages don't count.
  void attach(bool binary) {
    conversation->attach([this](std::string_view text) { rig.sent.emplace_back(text); },
                         binary ? Conversation::BinarySink([this](std::string_view bytes) { frames.emplace_back(bytes); })
                                : Conversation::BinarySink(),
                         [this] { return backlog; });
    rig.sent.clear();
  }
};

TEST_F(SpeechToPage, FramesOfAReplacingReply) {
  attach(true);
  Access::start_reply(*conversation, "native:9");
  auto& reply = Access::active_reply(*conversation);
  reply.replace_playback = true;
  reply.request_time = 100;
  reply.segments.resize(1);
  Access::reply_serial(*conversation) = 0x0A0B0C0D;
  rig.speech->push_event(audio_event(0, 0, {0x0102, -2}));
  // Segment 7 has no slot in the one-entry segments vector, yet its audio is still framed.
  rig.speech->push_event(audio_event(0, 7, {5}));
  Access::drain(*conversation, 400);
  ASSERT_EQ(frames.size(), 2u);
  // The whole first frame is pinned byte for byte, so any change to the frame layout or sample
  // encoding must update this string.
  EXPECT_EQ(frames[0], std::string("\x01\x02\x00\x00\x0D\x0C\x0B\x0A\x00\x00\x00\x00\xC0\x5D\x00\x00\x02\x01\xFE\xFF", 20));
  // Only the 12-byte header of the second frame is compared.
  EXPECT_EQ(frames[1].substr(0, 12), std::string("\x01\x01\x00\x00\x0D\x0C\x0B\x0A\x07\x00\x00\x00", 12));
  EXPECT_EQ(Access::segments(*conversation)[0].samples, 2u) << "segment 7 lies beyond the counts";
  // With a binary channel, the timing report is the only JSON message. request_time 100 and a
  // drain at 400 give 300 ms.
  EXPECT_EQ(rig.types(), (Types{"turn_timing"}));
  const nlohmann::json timing = rig.first("turn_timing");
  EXPECT_EQ(timing["requestToAudioMs"], 300);
  EXPECT_FALSE(timing.contains("closeToAudioMs")) << "no voice turn behind the reply";
}

TEST_F(SpeechToPage, JsonAudioWithoutABinaryChannel) {
  attach(false);
  Access::start_reply(*conversation, "native:3");
  Access::active_reply(*conversation).replace_playback = true;
  // A last_turn_close of 50 and a drain at 80 give closeToAudioMs 30.
  Access::last_turn_close(*conversation) = 50;
  rig.speech->push_event(audio_event(0, 0, {0x0102}));
  rig.speech->push_event(audio_event(0, 0, {0x0102}));
  Access::drain(*conversation, 80);
  // The first audio message of a replacing reply carries replacePlayback with append false. Later
  // ones leave replacePlayback out and append.
  EXPECT_EQ(rig.types(), (Types{"turn_timing", "tts_audio", "tts_audio"}));
  EXPECT_EQ(rig.first("turn_timing")["closeToAudioMs"], 30);
  const std::vector<nlohmann::json> messages = rig.messages();
  EXPECT_EQ(messages[1]["audio"], "AgE=");
  EXPECT_EQ(messages[1]["replacePlayback"], true);
  EXPECT_EQ(messages[1]["append"], false);
  EXPECT_EQ(messages[1]["sampleRate"], 24000);
  EXPECT_EQ(messages[1]["encoding"], "pcm_s16le");
  EXPECT_FALSE(messages[2].contains("replacePlayback"));
  EXPECT_EQ(messages[2]["append"], true);
}

// Each failure event maps to an error message. A std::exception's what() is prefixed with "TTS:",
// while no exception, or a thrown non-exception value like 42, gives the plain "TTS failed".
TEST_F(SpeechToPage, FailuresBecomeErrors) {
  attach(false);
  Access::start_reply(*conversation, "native:2");
  SpeechEvent bare;
  bare.kind = SpeechEvent::failure;
  SpeechEvent thrown = bare;
  thrown.error = std::make_exception_ptr(std::runtime_error("voice file unreadable"));
  SpeechEvent odd = bare;
  odd.error = std::make_exception_ptr(42);
  for (SpeechEvent* event : {&bare, &thrown, &odd}) rig.speech->push_event(*event);
  Access::drain(*conversation, 10);
  std::vector<std::string> errors;
  for (const nlohmann::json& message : rig.messages()) errors.push_back(message["message"]);
  EXPECT_EQ(errors, (std::vector<std::string>{"TTS failed", "TTS: voice file unreadable", "TTS failed"}));
}

// A backlog of limit + 1 skips the drain entirely, so the speech double's drain count stays put.
// At exactly the limit, the queued chunk is delivered.
TEST_F(SpeechToPage, CongestedPageGetsNothing) {
  attach(true);
  backlog = rig.config.page_backlog_limit + 1;
  Access::start_reply(*conversation, "native:1");
  rig.speech->push_event(audio_event(0, 0, {1}));
  const int drains = rig.speech->drains;
  Access::drain(*conversation, 10);
  EXPECT_EQ(rig.speech->drains, drains);
  EXPECT_TRUE(frames.empty());
  backlog = rig.config.page_backlog_limit;
  Access::drain(*conversation, 11);
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(SpeechToPage, HeldGameSpeech) {
  attach(true);
  std::vector<std::string> ends;
  int starts = 0;
  // The start hook counts game speech starts, and the end hook records each end message.
  Access::set_game_speech_hooks(
      *conversation, [&](std::uint64_t) { ++starts; },
      [&](std::uint64_t, std::uint64_t, std::string message) { ends.push_back(message); });

  // Holding that ends with nothing held is dropped.
  Access::start_game_speech(*conversation, 7, true);
  SpeechEvent end;
  end.kind = SpeechEvent::end;
  end.response_id = 2000007;
  rig.speech->push_event(end);
  Access::drain(*conversation, 1);
  EXPECT_TRUE(Access::held_speech_dropped(*conversation));

  // Forty held chunks go out 16, 16 and 8, the end with the last of them.
  Access::start_game_speech(*conversation, 8, true);
  // Response ids 2000007 and 2000008 are the ones this test pairs with game speech 7 and 8.
  for (int i = 0; i < 40; ++i) rig.speech->push_event(audio_event(2000008, 0, {static_cast<std::int16_t>(i)}));
  end.response_id = 2000008;
  rig.speech->push_event(end);
  Access::drain(*conversation, 2);
  // Held audio sends nothing, even after its end event has arrived.
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(Access::held_chunks(*conversation), 40u);
  Access::release_held_speech(*conversation);
  const std::size_t counts[] = {16, 32, 40};
  for (std::size_t expected : counts) {
    // The end hook must not fire before the last batch is out.
    EXPECT_TRUE(ends.empty());
    Access::drain(*conversation, 3);
    EXPECT_EQ(frames.size(), expected);
  }
  EXPECT_EQ(ends, std::vector<std::string>{""});
  // One start over both game speeches: the one dropped for holding nothing did not add a start.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(static_cast<unsigned char>(frames[0][1]), 0u);
  EXPECT_EQ(static_cast<unsigned char>(frames[1][1]), 1u);
}

}  // namespace
}  // namespace pimlet
