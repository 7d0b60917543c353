/*
 * Drives the output built by make_conversation_output with response items and checks the speech
 * events it reports. speech_config points at a clips root holding one clip and at synthesiser
 * models that do not exist, so only that text plays and other text fails. settle collects events
 * after each wake until the output is no longer active. The tests cover a played clip, a busy
 * refusal while a segment is in flight, a failed segment, a stop that reports nothing, and
 * settings refused at construction.
 */
#include "speech/conversation_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversation/conversation_config.h"
#include "tests/support/speech_clips.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/speech_waker.h"

namespace pimlet::pocket {
namespace {

namespace fs = std::filesystem;
using test::response_item;

// The configuration's speech groups over a clips root whose "Hello." in the mood "happy" is a clip of
// 5,000 samples; the synthesiser's models are missing, so anything else fails.
ConversationConfig speech_config(const fs::path& base, const std::string& manifest_sha = "") {
  // The test of bad settings passes a digest that does not match the clip, and construction then
  // refuses the cache.
  test::write_hello_clip(base, 5000, manifest_sha);
  ConversationConfig config;
  config.pocket_models = "/nonexistent-models";
  config.pocket_voices = "/nonexistent-voices";
  config.speech_flag = false;
  config.clips_root = base;
  config.voice_files = {"a.wav"};
  config.default_voice = "a.wav";
  config.voice_profile = "classic";
  config.policy_flag = false;
  return config;
}

// A SpeechEvent reduced to plain values, with the number of samples instead of the samples and
// whether an error was set, so whole sequences compare with ==.
struct Seen {
  std::uint32_t kind;
  std::uint64_t reply;
  std::uint64_t segment;
  std::size_t samples;
  bool failure;
  bool operator==(const Seen&) const = default;
};

// Drains until the output has settled, waiting on the worker's wakes in between.
std::vector<Seen> settle(ConversationSpeech& output, test::SpeechWaker& waker) {
  std::vector<Seen> seen;
  for (;;) {
    // The wake count is read before draining and passed to wait_after, so a wake that arrives
    // during the drain counts as after it. A false from wait_after ends the loop as a failure
    // instead of waiting forever.
    const auto wakes = waker.seen();
    output.drain([&](SpeechEvent& e) {
      seen.push_back({e.kind, e.response_id, e.segment, e.samples.size(), static_cast<bool>(e.error)});
    });
    if (!output.active()) return seen;
    if (!waker.wait_after(wakes)) break;
  }
  ADD_FAILURE() << "never settled";
  return seen;
}

TEST(ConversationOutput, SpeaksAClipAndReportsAFailedSegment) {
  test::SpeechTempDir base;
  test::SpeechWaker waker;
  const auto output = make_conversation_output(speech_config(base.path()));
  output->set_wake(waker.callback());
  const Policy::Options happy{"happy", std::nullopt, std::nullopt, std::nullopt};

  ASSERT_EQ(output->feed(response_item(ResponseItem::started, 7), happy), ConversationSpeech::taken);
  ASSERT_EQ(output->feed(response_item(ResponseItem::speech, 7, 0, u"Hello."), happy), ConversationSpeech::taken);
  EXPECT_TRUE(output->active());
  // While segment 0 plays, a further speech item is refused as busy. It is fed again once the
  // output has settled, and the 5,000-sample clip arrives as 1920 + 1920 + 1160.
  EXPECT_EQ(output->feed(response_item(ResponseItem::speech, 7, 1, u"More."), happy), ConversationSpeech::busy);
  // The controller's own begin report stays inside; the conversation sees audio and the end.
  EXPECT_EQ(settle(*output, waker), (std::vector<Seen>{{SpeechEvent::audio, 7, 0, 1920, false},
                                                       {SpeechEvent::audio, 7, 0, 1920, false},
                                                       {SpeechEvent::audio, 7, 0, 1160, false},
                                                       {SpeechEvent::end, 7, 0, 0, false}}));

  // Segment 1's text has no clip, so the output reports one failure event with its error set and
  // no audio.
  ASSERT_EQ(output->feed(response_item(ResponseItem::speech, 7, 1, u"More."), happy), ConversationSpeech::taken);
  const auto failed = settle(*output, waker);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kind, SpeechEvent::failure);
  EXPECT_EQ(failed[0].segment, 1u);
  EXPECT_TRUE(failed[0].failure);

  // A stop is the controller's business: nothing reaches the conversation.
  ASSERT_EQ(output->feed(response_item(ResponseItem::started, 8), happy), ConversationSpeech::taken);
  ASSERT_EQ(output->feed(response_item(ResponseItem::stop_playing, 8), happy), ConversationSpeech::taken);
  EXPECT_TRUE(settle(*output, waker).empty());
}

TEST(ConversationOutput, RefusesBadSettings) {
  test::SpeechTempDir base;
  // Queue sizes of -1, 0 and 1025 each make construction throw invalid_argument. The other
  // settings are the ones the first test builds with.
  for (const std::int64_t entries : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1025}}) {
    ConversationConfig config = speech_config(base.path());
    config.audio_queue_entries = entries;
    EXPECT_THROW(make_conversation_output(config), std::invalid_argument) << entries;
  }
  // A separate root, so the clip written with a mismatched digest is the only clip this
  // construction sees.
  test::SpeechTempDir other;
  try {
    make_conversation_output(speech_config(other.path(), std::string(64, '0')));
    ADD_FAILURE() << "a clip whose digest does not match was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid cached Pimlet speech");
  }
}

}  // namespace
}  // namespace pimlet::pocket
