/*
 * Tests ResponseSpeech, the controller that takes response items in order, answers each with
 * ignored, taken or busy, and later reports segment begin, audio, segment end, stopped and failure
 * Events through drain. Controller wires a real Worker whose only playable content is a "Hello."
 * clip in the happy mood and whose model folders do not exist, so any synthesised segment fails.
 * settle alternates drain with waits on the test waker until active() turns false, which lets the
 * tests observe the worker thread's output without sleeping.
 */
#include "speech/response_speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/speech_clips.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/speech_waker.h"

namespace pimlet::pocket {
namespace {

namespace fs = std::filesystem;
using RS = ResponseSpeech;
using test::response_item;

// A controller whose "Hello." in the mood "happy" is a clip of `samples` samples; anything else is
// synthesised by an engine that cannot be built, so it fails.
class Controller {
 public:
  // Policy settings: one available voice, fallback, classic style, steering off; Worker settings:
  // missing model and voice folders, the clip base, and the audio queue capacity.
  explicit Controller(std::size_t samples = 5000, std::uint64_t capacity = 16) {
    test::write_hello_clip(base_.path(), samples);
    Policy::Settings policy{{"a.wav"}, "a.wav", "classic", false};
    Worker::Settings worker{"/nonexistent-models", "/nonexistent-voices", false, base_.path(), capacity};
    speech_ = std::make_unique<ResponseSpeech>(std::move(policy), std::move(worker));
    // Installed before any item is fed so every wake the worker sends reaches the waker that
    // settle waits on.
    speech_->worker().set_wake(waker_.callback());
  }
  test::SpeechWaker& waker() { return waker_; }
  ResponseSpeech& operator*() { return *speech_; }
  ResponseSpeech* operator->() { return speech_.get(); }

 private:
  test::SpeechTempDir base_;
  test::SpeechWaker waker_;
  std::unique_ptr<ResponseSpeech> speech_;
};

const Policy::Options kHappy{"happy", std::nullopt, std::nullopt, std::nullopt};

// Kind, segment index and count of one Event; count holds the samples of an audio Event and is
// zero otherwise.
struct Seen {
  std::int32_t kind;
  std::uint64_t segment;
  std::size_t count;
  bool operator==(const Seen&) const = default;
};

// Drains until the controller has settled its segment (and owes nothing), collecting the Events.
std::vector<Seen> settle(Controller& speech) {
  std::vector<Seen> seen;
  for (;;) {
    // The wake counter is read before draining so a wake arriving between drain and the wait is
    // not missed.
    const auto wakes = speech.waker().seen();
    speech->drain([&](const RS::Event& e) { seen.push_back({e.kind, e.segment, e.count}); });
    if (!speech->active()) return seen;
    // wait_after returns false when no further wake arrives, which ends the loop as a failure.
    if (!speech.waker().wait_after(wakes)) break;
  }
  ADD_FAILURE() << "never settled";
  return seen;
}

// Returns the message of any std::exception thrown by f, or an empty string when it returns
// normally.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ResponseSpeech, ReplyOrderAndBusyRules) {
  Controller speech;
  // Before the reply has started, its speech and stop items are ignored.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 0, u"Hello."), kHappy), RS::ignored);
  EXPECT_EQ(speech->feed(response_item(ResponseItem::stop_playing, 1), kHappy), RS::ignored);
  // started opens reply 1; afterwards items of another reply and delta items are ignored.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::started, 1), kHappy), RS::taken);
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 2, 0, u"Hello."), kHappy), RS::ignored);
  EXPECT_EQ(speech->feed(response_item(ResponseItem::delta, 1), kHappy), RS::ignored);
  // Segment indices must follow one another from 0: index 1 first is a hard error, not an ignore.
  EXPECT_EQ(thrown([&] { speech->feed(response_item(ResponseItem::speech, 1, 1, u"Hello."), kHappy); }),
            "Speech segment out of order");
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 0, u"Hello."), kHappy), RS::taken);
  EXPECT_TRUE(speech->active());
  // While a segment is active, any item gets busy before its order is checked, so repeating index
  // 0 here does not throw.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 0, u"Hello."), kHappy), RS::busy);  // busy comes first
  EXPECT_EQ(speech->feed(response_item(ResponseItem::started, 2), kHappy), RS::busy);
  // The 5000-sample clip arrives in chunks of at most 1920 samples: 1920 + 1920 + 1160.
  EXPECT_EQ(settle(speech), (std::vector<Seen>{{RS::segment_begin, 0, 0},
                                               {RS::audio, 0, 1920},
                                               {RS::audio, 0, 1920},
                                               {RS::audio, 0, 1160},
                                               {RS::segment_end, 0, 0}}));
  // Once settled, index 0 has been consumed, so feeding it again is out of order.
  EXPECT_EQ(thrown([&] { speech->feed(response_item(ResponseItem::speech, 1, 0, u"Hello."), kHappy); }),
            "Speech segment out of order");
  // Nothing speakable: taken, the index moves on, no Event.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 1, u"  "), kHappy), RS::taken);
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 2, u"**"), kHappy), RS::taken);
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 3, u"```\ncode\n```"), kHappy), RS::taken);
  // Segments with nothing to speak never start a job, so the controller stays inactive and owes no
  // Event.
  EXPECT_FALSE(speech->active());
  EXPECT_TRUE(settle(speech).empty());
  // 65537 UTF-16 units is one over the limit; 65536 is accepted and goes to synthesis.
  EXPECT_EQ(
      thrown([&] { speech->feed(response_item(ResponseItem::speech, 1, 4, std::u16string(65537, u'a')), kHappy); }),
      "Response speech text too large");
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 4, std::u16string(65536, u'a')), kHappy), RS::taken);
  const auto failed = settle(speech);
  ASSERT_EQ(failed.size(), 1u);  // the engine cannot be built: one failure and the reply stops
  EXPECT_EQ(failed[0].kind, RS::failure);
  // After a failure the rest of the reply is ignored, while a new reply can start.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 5, u"Hello."), kHappy), RS::ignored);
  EXPECT_EQ(speech->feed(response_item(ResponseItem::started, 2), kHappy), RS::taken);
}

TEST(ResponseSpeech, StopsAreReportedOnceAndDropQueuedAudio) {
  // A 40-chunk clip against a 2-entry queue keeps the worker blocked on a full queue, so the stop
  // lands mid-segment.
  Controller speech(40 * 1920, 2);
  ASSERT_EQ(speech->feed(response_item(ResponseItem::started, 1), kHappy), RS::taken);
  ASSERT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 0, u"Hello."), kHappy), RS::taken);
  std::vector<Seen> before;
  // Collects three Events before stopping so audio has already been reported when stop_playing
  // arrives.
  while (before.size() < 3) {
    const auto wakes = speech.waker().seen();
    speech->drain([&](const RS::Event& e) { before.push_back({e.kind, e.segment, e.count}); });
    if (before.size() < 3) {
      ASSERT_TRUE(speech.waker().wait_after(wakes));
    }
  }
  EXPECT_EQ(speech->feed(response_item(ResponseItem::stop_playing, 1), kHappy), RS::taken);
  // A second stop is also taken, yet only one stopped Event follows.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::stop_playing, 1), kHappy), RS::taken);
  EXPECT_EQ(speech->feed(response_item(ResponseItem::started, 2), kHappy), RS::busy);  // a report is owed
  const auto after = settle(speech);
  EXPECT_EQ(after, (std::vector<Seen>{{RS::stopped, 0, 0}}));  // no audio, no segment_end, no failure
  // After the stop, the reply's closing items are taken without producing any Event.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech_end, 1), kHappy), RS::taken);
  EXPECT_EQ(speech->feed(response_item(ResponseItem::aborted, 1), kHappy), RS::taken);
  EXPECT_TRUE(settle(speech).empty());
  // A stop after the reply has ended still owes one stopped report, and once it is drained reply 2
  // can start.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::stop_playing, 1), kHappy), RS::taken);
  EXPECT_EQ(settle(speech), (std::vector<Seen>{{RS::stopped, 0, 0}}));
  EXPECT_EQ(speech->feed(response_item(ResponseItem::started, 2), kHappy), RS::taken);
}

TEST(ResponseSpeech, ConsumerFaultsAndMisuse) {
  Controller speech;
  // An empty Consumer is refused outright.
  EXPECT_EQ(thrown([&] { speech->drain(RS::Consumer{}); }), "Missing speech event consumer");
  ASSERT_EQ(speech->feed(response_item(ResponseItem::started, 1), kHappy), RS::taken);
  ASSERT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 0, u"Hello."), kHappy), RS::taken);
  std::string reentrant;
  bool thrown_on_audio = false;
  // Drains until the consumer throws on the first audio Event; at segment_begin it tries both
  // re-entrant calls.
  for (bool woken = true; woken && !thrown_on_audio;) {
    const auto wakes = speech.waker().seen();
    try {
      speech->drain([&](const RS::Event& e) {
        if (e.kind == RS::segment_begin) {
          reentrant = thrown([&] { speech->feed(response_item(ResponseItem::speech, 1, 1, u"Hi."), kHappy); });
          EXPECT_EQ(thrown([&] { speech->drain([](const RS::Event&) {}); }), "Reentrant speech controller call");
        }
        if (e.kind == RS::audio) throw std::runtime_error("page gone");
      });
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "page gone");
      thrown_on_audio = true;
    }
    if (!thrown_on_audio) woken = speech.waker().wait_after(wakes);
  }
  EXPECT_EQ(reentrant, "Reentrant speech controller call");
  ASSERT_TRUE(thrown_on_audio);
  const auto after = settle(speech);
  ASSERT_FALSE(after.empty());
  // After the consumer throws, the segment is stopped: the remaining audio and segment_end are
  // replaced by one stopped Event.
  EXPECT_EQ(after, (std::vector<Seen>{{RS::stopped, 0, 0}}));
  // The stop ended the reply, so its later segments are ignored.
  EXPECT_EQ(speech->feed(response_item(ResponseItem::speech, 1, 1, u"Hello."), kHappy), RS::ignored);
}

TEST(ResponseSpeech, SegmentTextPreparation) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  // prepare_segment_text converts UTF-16 to UTF-8, drops underscores, joins some runs of dotted
  // letters, collapses white space and turns a trailing three dots into one character; a lone high
  // surrogate becomes a three-byte sequence, while a valid pair becomes one four-byte sequence.
  const std::vector<Case> cases = {
      {u"a.b.c.", "abc."},
      {u"U.S.A.F.", "USAF."},
      {u"U.S.A.", "U.S.A."},
      {u"e.g.", "e.g."},
      {u"snake_case", "snakecase"},
      {u"(x.y.z.)!  and __init__...", "(xyz.)! and init…"},
      {u"a..b.c.d", "a..b.c.d"},  // an empty group keeps the periods
      {u"No.spelled here", "No.spelled here"},
      {u"high \xD83D alone", "high \xEF\xBF\xBD alone"},
      {u"pair \xD83D\xDE00", "pair \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_segment_text(c.in), c.out);
}

}  // namespace
}  // namespace pimlet::pocket
