/*
 * Exercises SoundEvents, which turns classifier results from a YamnetFeed into JSON messages sent
 * through a sink: the raw "yamnet" score message, music start and stop state with linked event
 * ids, sound reports with repeat intervals, loud-noise and sustained-music reports that depend on
 * a host flag, and tempo beats. SoundRig wires a real feed whose classifier returns a score vector
 * the test writes, a real main ring and a counting random source. It drives time itself: each 20
 * ms frame advances its clock and the ring together. Tests ask for a result at a chosen time, wait
 * for the worker, then call the session's tick, so every message comes from a known score set at a
 * known time.
 */
#include "voice/session/sound_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "audio/yamnet/worker.h"
#include "audio/yamnet/yamnet_feed.h"
#include "ear/pcm/pcm_ring_buffer.h"

namespace pimlet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Class indices of the session's named events in the test class map.
const std::map<std::string, int> kEventClass = {{"bark", 10},  {"meow", 11},  {"whistle", 12}, {"snap", 13},
                                                {"clap", 14},  {"burp", 15},  {"fart", 16},    {"siren", 17},
                                                {"music", 18}, {"speech", 19}};

// Builds a map of 521 placeholder names, "Class 0" to "Class 520", so the top list labels each
// score by its index, then registers each named event against its one class index from
// kEventClass.
yamnet::ClassMap session_map() {
  std::vector<std::string> names;
  for (int i = 0; i < 521; ++i) names.push_back("Class " + std::to_string(i));
  yamnet::ClassMap map(std::move(names));
  map.set_gate(yamnet::GateSettings{0.0012, 0.02, 6.0});
  std::vector<yamnet::EventSpec> events;
  // Each event's class list holds a single index, converted to double because that is how the
  // EventSpec list is built here.
  for (const auto& [name, index] : kEventClass) events.push_back({name, {static_cast<double>(index)}});
  map.add_events(events);
  return map;
}

// A session's sound side with a real classifier feed whose classifier returns the scores the test
// sets, a real main ring and a sink that keeps every event.
struct SoundRig {
  // Members are initialised in declaration order, so scores exists before the classifier lambda
  // copies its pointer, and sent, random_works and next_byte exist before events, whose lambdas
  // capture this.
  SoundRig()
      : scores(std::make_shared<std::vector<float>>(521, 0.0f)),
        main_ring(480'000),
        feed(std::make_unique<yamnet::Worker>(session_map(),
                                              [s = scores](yamnet::View) {
                                                // The classifier ignores its input and returns a
                                                // view over the shared score vector, so whatever
                                                // result_at wrote last becomes the result.
                                                return yamnet::View{s->data(), s->size()};
                                              })),
        events({&feed,
                &main_ring,
                [this](json e) { sent.push_back(std::move(e)); },
                {},
                [this](void* b, std::size_t n) {
                  // Fills the buffer from a running counter truncated to a byte (0, 1, ..., 255,
                  // 0, ...), so ids differ from call to call; with random_works false it reports
                  // failure, which RandomSourceFailure expects to surface as an exception.
                  if (!random_works) return false;
                  for (std::size_t i = 0; i < n; ++i)
                    static_cast<std::uint8_t*>(b)[i] = static_cast<std::uint8_t>(next_byte++);
                  return true;
                }}) {
    // With 1.0 passed here, TheYamnetEvent expects an empty detected list, which its comment puts
    // down to every threshold being 1.0.
    events.initialise(1.0);
  }

  // Both time fields of the session take the rig's clock.
  SoundEvents::Session session() const { return {now, now, host_flag, assistant_audio}; }

  // One 20 ms frame: quiet or loud to the feed, the main signal to the main ring.
  std::uint64_t frame(bool loud) {
    // 320 samples per 20 ms frame is 16 samples per ms, the rate behind endSample 16,000 at 1,000
    // ms.
    std::vector<float> f(320, 0.0f), m(320);
    if (loud)
      for (std::size_t i = 0; i < f.size(); ++i) f[i] = i % 2 == 0 ? 0.3f : -0.3f;
    // main_signal is indexed by the ring's absolute sample count, so a signal stays continuous
    // across frames; with no signal set the ring gets silence.
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = main_signal ? main_signal(main_ring.total() + i) : 0.0f;
    main_ring.append(m.data(), m.size());
    // The clock moves before feeding, so the frame is stamped with its end time together with the
    // ring's total after this frame.
    now += 20;
    // A nonzero return marks a classifier request; result_at relies on a loud frame making one.
    return feed.feed_frame(f.data(), f.size(), now, main_ring.total());
  }

  // A classifier result with the given event scores, requested at time `at` (ms) and taken by the
  // session's tick at the same time.
  void result_at(double at, const std::map<std::string, float>& named) {
    // Clearing first gives every event not named a score of 0, as TheYamnetEvent's music score of
    // 0.0 shows.
    std::fill(scores->begin(), scores->end(), 0.0f);
    for (const auto& [name, value] : named) (*scores)[kEventClass.at(name)] = value;
    while (now + 20 < at) frame(false);
    // An ASSERT in a void helper returns only from the helper, so the calling test carries on and
    // its own checks then see the missing messages.
    ASSERT_NE(frame(true), 0u) << "no request at " << now;
    ASSERT_TRUE(feed.worker().wait_done(10s));
    // The tick runs at the same time as the request, which is why "at" and "audioAt" agree in the
    // yamnet message.
    events.on_yamnet(session());
  }

  // Lists the types sent from index from onward, so a test can look at just what one step added.
  std::vector<std::string> types(std::size_t from = 0) const {
    std::vector<std::string> t;
    for (std::size_t i = from; i < sent.size(); ++i) t.push_back(sent[i]["type"]);
    return t;
  }
  std::vector<json> of_type(const std::string& type) const {
    std::vector<json> out;
    for (const json& e : sent)
      if (e["type"] == type) out.push_back(e);
    return out;
  }

  // Shared with the classifier lambda, whose own copy of the pointer keeps the vector reachable
  // from the worker thread.
  std::shared_ptr<std::vector<float>> scores;
  // 480,000 samples is 30 s at 16 samples per ms.
  audio::PcmRingBuffer main_ring;
  YamnetFeed feed;
  std::vector<json> sent;
  bool random_works = true;
  // Counts up as an int; the cast in the random lambda wraps it into a byte.
  int next_byte = 0;
  SoundEvents events;
  std::function<float(std::uint64_t)> main_signal;
  // Milliseconds, moved only by frame or set directly by a test.
  double now = 0;
  bool host_flag = true;
  bool assistant_audio = false;
};

// A lowercase UUID whose version digit is 4 and whose variant digit is 8, 9, a or b.
const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Runs with and without the host flag: music.started needs a second music result (1,000 gives only
// the yamnet message, 1,400 starts the music), and only the evaluate field depends on the flag.
TEST(SoundEvents, MusicStartsAndStops) {
  for (const bool host_flag : {true, false}) {
    SoundRig rig;
    rig.host_flag = host_flag;
    rig.result_at(1'000, {{"music", 0.6f}, {"speech", 0.1f}});
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"yamnet"}));
    const std::size_t before = rig.sent.size();
    rig.result_at(1'400, {{"music", 0.6f}, {"speech", 0.1f}});
    ASSERT_EQ(rig.types(before), (std::vector<std::string>{"yamnet", "music_state", "sound_observed"})) << host_flag;
    // nlohmann::json keeps object keys sorted by default, so comparing dump() strings does not
    // depend on insertion order.
    EXPECT_EQ(rig.sent[before + 1].dump(), R"({"playing":true,"type":"music_state"})");
    const json& started = rig.sent[before + 2]["event"];
    EXPECT_EQ(started["kind"], "music.started");
    EXPECT_EQ(started["summary"], "Music is audible nearby.");
    EXPECT_EQ(started["facts"], json::object());
    EXPECT_TRUE(started["target"].is_null());
    EXPECT_EQ(started.contains("evaluate"), host_flag);
    if (host_flag) {
      EXPECT_EQ(started["evaluate"], false);
    }
    const std::string start_id = started["id"];
    EXPECT_TRUE(std::regex_match(start_id, kUuid4)) << start_id;
    // The start event's id becomes the chain id that the stop event links back to.
    EXPECT_EQ(rig.events.music_chain_id(), start_id);

    // The stop check is due 4,500 ms after the last music.
    ASSERT_EQ(rig.events.music_hold_due(), 1'400.0 + 4'500);
    const std::size_t at_stop = rig.sent.size();
    // 5,899 is one ms short of the due time 5,900, so nothing is sent; at 5,900 the stop sends an
    // inactive beat, the state change and music.stopped, in that order.
    rig.now = 5'899;
    rig.events.check_music_stop(rig.session());
    EXPECT_EQ(rig.sent.size(), at_stop);
    rig.now = 5'900;
    rig.events.check_music_stop(rig.session());
    ASSERT_EQ(rig.types(at_stop), (std::vector<std::string>{"music_beat", "music_state", "sound_observed"}));
    EXPECT_EQ(rig.sent[at_stop].dump(), R"({"active":false,"type":"music_beat"})");
    EXPECT_EQ(rig.sent[at_stop + 1].dump(), R"({"playing":false,"type":"music_state"})");
    const json& stopped = rig.sent[at_stop + 2]["event"];
    EXPECT_EQ(stopped["kind"], "music.stopped");
    // The stop names the start as both parent and chain while taking a fresh id of its own.
    EXPECT_EQ(stopped["parentId"], start_id);
    EXPECT_EQ(stopped["chainId"], start_id);
    EXPECT_TRUE(std::regex_match(stopped["id"].get<std::string>(), kUuid4));
    EXPECT_NE(stopped["id"], start_id);
    // After the stop, the chain id, the playing flag and the due time are all cleared, so the next
    // music begins a new chain.
    EXPECT_EQ(rig.events.music_chain_id(), "");
    EXPECT_FALSE(rig.events.state().playing);
    EXPECT_FALSE(rig.events.music_hold_due().has_value());
  }
}

TEST(SoundEvents, TheYamnetEvent) {
  SoundRig rig;
  std::atomic<int> woken{0};
  // The wake callback is counted; one classifier result wakes it once.
  rig.events.set_wake([&] { ++woken; });
  rig.result_at(1'000, {{"bark", 0.25f}, {"speech", 0.5f}});
  EXPECT_EQ(woken, 1);
  ASSERT_EQ(rig.sent.size(), 1u);
  const json& e = rig.sent[0];
  EXPECT_EQ(e["type"], "yamnet");
  EXPECT_EQ(e["ready"], true);
  // The scores object holds only the 10 named events, read from their class indices.
  EXPECT_EQ(e["scores"]["bark"], 0.25);
  EXPECT_EQ(e["scores"]["speech"], 0.5);
  EXPECT_EQ(e["scores"]["music"], 0.0);
  EXPECT_EQ(e["scores"].size(), 10u);
  // The top list is ordered by score and labelled from the class map: speech's class 19 at 0.5
  // comes before bark's class 10 at 0.25.
  EXPECT_EQ(e["top"][0], (json{{"label", "Class 19"}, {"score", 0.5}}));
  EXPECT_EQ(e["top"][1], (json{{"label", "Class 10"}, {"score", 0.25}}));
  EXPECT_EQ(e["detected"], json::array());  // every threshold is 1.0 here
  EXPECT_EQ(e["audioAt"], 1'000.0);
  EXPECT_EQ(e["endSample"], 16'000u);
  EXPECT_EQ(e["at"], 1'000.0);
  EXPECT_TRUE(e["inferenceMs"].is_number_float());
  const double ms = e["inferenceMs"];
  // inferenceMs has at most 3 decimals: scaling by 1,000 and rounding leaves it unchanged.
  EXPECT_EQ(std::nearbyint(ms * 1000) / 1000, ms);
}

TEST(SoundEvents, SoundClasses) {
  SoundRig rig;
  rig.result_at(1'000, {{"bark", 0.7f}});
  // At 4,000, only 3,000 ms after the first bark, the bark is inside its repeat interval, so the
  // two results give one sound_observed and one heard_sound.
  rig.result_at(4'000, {{"bark", 0.7f}});
  const auto observed = rig.of_type("sound_observed");
  ASSERT_EQ(observed.size(), 1u);
  const json& bark = observed[0]["event"];
  EXPECT_EQ(bark["kind"], "sound.bark");
  EXPECT_EQ(bark["summary"], "Barking is audible nearby; its source is unknown.");
  EXPECT_EQ(bark["facts"].dump(), R"({"confidence":0.7})");
  ASSERT_EQ(rig.of_type("heard_sound").size(), 1u);
  EXPECT_EQ(rig.of_type("heard_sound")[0].dump(), R"({"kind":"bark","type":"heard_sound"})");
  // Past the 8,000 ms interval it reports again.
  rig.result_at(9'100, {{"bark", 0.7f}});
  // 9,100 is 8,100 ms after the first report at 1,000.
  EXPECT_EQ(rig.of_type("heard_sound").size(), 2u);

  // During music only a score of 0.85 counts.
  SoundRig music;
  // A bark of 0.8 beside music at 0.6 stays under the 0.85 bar, while the bark of 0.9 at 10,000
  // clears it.
  music.result_at(1'000, {{"bark", 0.8f}, {"music", 0.6f}});
  EXPECT_TRUE(music.of_type("heard_sound").empty());
  music.result_at(10'000, {{"bark", 0.9f}, {"whistle", 0.56f}, {"music", 0.6f}});
  EXPECT_EQ(music.of_type("heard_sound").size(), 1u);

  // While the assistant's voice is audible: the "yamnet" event only.
  SoundRig speaking;
  speaking.assistant_audio = true;
  // Even at these high scores, with assistant_audio set, two results give no music, sound or siren
  // messages.
  speaking.result_at(1'000, {{"bark", 0.9f}, {"music", 0.9f}, {"siren", 0.99f}});
  speaking.result_at(1'400, {{"bark", 0.9f}, {"music", 0.9f}, {"siren", 0.99f}});
  EXPECT_EQ(speaking.types(), (std::vector<std::string>{"yamnet", "yamnet"}));
}

TEST(SoundEvents, ConfidenceRounding) {
  SoundRig rig;
  const struct {
    double confidence;
    const char* facts;
  } cases[] = {{0.125, R"({"confidence":0.13})"},
               {0.004, R"({"confidence":0.0})"},
               {0.7, R"({"confidence":0.7})"},
               {0.115, R"({"confidence":0.12})"}};
  // Only the fourth field of the argument changes here. The confidence keeps 2 decimals with
  // halves rounded up: 0.125 becomes 0.13 and 0.115 becomes 0.12, while 0.004 becomes 0.0.
  for (const auto& c : cases)
    EXPECT_EQ(rig.events.send_sound_observed({0, 3, false, c.confidence, 0})["event"]["facts"].dump(), c.facts);
  // The inference time keeps 3 decimals with halves to even, unlike the confidence.
  const struct {
    double ms, written;
  } times[] = {{0.0625, 0.062}, {0.1875, 0.188}, {2.25, 2.25}, {0.0, 0.0}, {12.3456, 12.346}};
  // 0.0625 ms is 62.5 thousandths and goes to the even 62; 0.1875 is 187.5 and goes to 188.
  for (const auto& t : times) EXPECT_EQ(SoundEvents::inference_ms(t.ms), t.written) << t.ms;
  // An unknown code reads as a bark; siren facts carry the duration unrounded.
  EXPECT_EQ(rig.events.send_sound_observed({0, 42, false, 0.5, 0})["event"]["kind"], "sound.bark");
  // The fifth field of the argument becomes durationMs, written exactly as given (2,512.5).
  EXPECT_EQ(rig.events.send_sound_observed({0, 7, false, 0.9, 2'512.5})["event"]["facts"].dump(),
            R"({"confidence":0.9,"durationMs":2512.5})");
}

TEST(SoundEvents, Siren) {
  SoundRig rig;
  // Twenty-three siren results, 400 ms apart from 1,000 to 9,800, give a single report with a
  // duration of at least 2,500 ms and a single heard_sound.
  for (double at = 1'000; at <= 10'000; at += 400) rig.result_at(at, {{"siren", 0.9f}});
  const auto observed = rig.of_type("sound_observed");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0]["event"]["kind"], "sound.siren");
  EXPECT_GE(observed[0]["event"]["facts"]["durationMs"].get<double>(), 2'500.0);
  EXPECT_EQ(observed[0]["event"]["facts"]["confidence"], 0.9);
  ASSERT_EQ(rig.of_type("heard_sound").size(), 1u);
  EXPECT_EQ(rig.of_type("heard_sound")[0]["kind"], "siren");
}

TEST(SoundEvents, LoudNoiseNeedsTheHostFlag) {
  for (const bool host_flag : {true, false}) {
    SoundRig rig;
    rig.host_flag = host_flag;
    // Puts alternating ±0.5 on every sample of the main ring, a loud main signal from the first
    // frame, while the feed still gets only the ±0.3 loud frames.
    rig.main_signal = [](std::uint64_t i) { return i % 2 == 0 ? 0.5f : -0.5f; };
    rig.result_at(2'000, {{"speech", 0.1f}});
    rig.result_at(2'400, {{"speech", 0.1f}});  // within 5,000 ms of the first report
    // Sustained music: reported after 6,500 ms of music, with the host flag only.
    for (double at = 10'000; at <= 17'000; at += 400) rig.result_at(at, {{"music", 0.7f}});
    // The music results run from 10,000 to 16,800, spanning 6,800 ms, which is past the 6,500 ms
    // needed for sustained_music.
    std::vector<std::string> kinds;
    for (const json& e : rig.of_type("heard_sound")) kinds.push_back(e["kind"]);
    if (host_flag) {
      // loud_noise is reported once, since the 2,400 result adds nothing, and then sustained_music
      // follows; without the host flag neither is reported.
      EXPECT_EQ(kinds, (std::vector<std::string>{"loud_noise", "sustained_music"}));
    } else {
      EXPECT_TRUE(kinds.empty());
    }
  }
}

TEST(SoundEvents, RandomSourceFailure) {
  SoundRig rig;
  rig.random_works = false;
  // The throw leaves result_at before ADD_FAILURE is reached, after the yamnet message has gone
  // out.
  try {
    rig.result_at(1'000, {{"bark", 0.7f}});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "System random source failed");
  }
  // Only the yamnet message went out, so no bark message is sent when the random source fails.
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"yamnet"}));
}

TEST(SoundEvents, ResetMusic) {
  SoundRig rig;
  rig.result_at(1'000, {{"music", 0.6f}});
  rig.result_at(1'400, {{"music", 0.6f}});
  ASSERT_TRUE(rig.events.state().playing);
  const std::size_t before = rig.sent.size();
  rig.now = 1'500;
  // The reset at 1,500 sends a music_beat and sets the hold-off to 2,700, 1,200 ms later, but
  // leaves playing unchanged.
  rig.events.reset_music(rig.session());
  EXPECT_EQ(rig.types(before), (std::vector<std::string>{"music_beat"}));
  EXPECT_TRUE(rig.events.state().playing);  // left as it was
  EXPECT_EQ(rig.events.state().hold_off_until, 2'700.0);
  // During the hold-off the rules do not run and the stop check re-arms itself.
  rig.result_at(2'000, {{"bark", 0.9f}});
  // A bark of 0.9 at 2,000 falls inside the hold-off that lasts until 2,700, so it is not heard
  // even though it clears the music bar.
  EXPECT_TRUE(rig.of_type("heard_sound").empty());
}

// A click track at 120 BPM in the main ring while music plays: the tempo worker's beat reaches the
// page, and a result that answers no pending request is dropped.
TEST(SoundEvents, MusicBeat) {
  SoundRig rig;
  std::atomic<int> woken{0};
  rig.events.set_wake([&] { ++woken; });
  // A click track: every 8,000 samples (0.5 s at 16 samples per ms, which is 120 BPM) comes a
  // burst of 400 samples that alternates in sign and decays by a factor of e every 80 samples.
  rig.main_signal = [](std::uint64_t i) {
    const std::uint64_t k = i % 8'000;  // a click every 0.5 s
    return k < 400 ? 0.6f * std::exp(-static_cast<float>(k) / 80.0f) * (k % 2 == 0 ? 1.0f : -1.0f) : 0.0f;
  };
  rig.result_at(1'000, {{"music", 0.6f}, {"speech", 0.1f}});
  rig.result_at(1'400, {{"music", 0.6f}, {"speech", 0.1f}});
  EXPECT_EQ(rig.events.tempo(), nullptr);  // not 4 s of audio since the gate yet
  // By 8,000 there is enough audio for the tempo side to exist and hold a pending request.
  rig.result_at(8'000, {{"music", 0.6f}, {"speech", 0.1f}});
  ASSERT_NE(rig.events.tempo(), nullptr);
  ASSERT_TRUE(rig.events.tempo()->pending());
  ASSERT_TRUE(rig.events.tempo()->worker().wait_done(10s));
  EXPECT_GE(woken, 4);  // three classifier results and the beat
  // Taking the finished outcome sends one beat near 120 BPM with a period near 500 ms and a phase
  // inside one period, and it clears pending.
  rig.events.send_music_beat(rig.session());
  const auto beats = rig.of_type("music_beat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["active"], true);
  EXPECT_NEAR(beats[0]["bpm"].get<double>(), 120.0, 1.0);
  EXPECT_NEAR(beats[0]["periodMs"].get<double>(), 500.0, 5.0);
  EXPECT_GE(beats[0]["phaseMs"].get<double>(), 0.0);
  EXPECT_LT(beats[0]["phaseMs"].get<double>(), beats[0]["periodMs"].get<double>());
  EXPECT_TRUE(beats[0]["confidence"].is_number_integer());
  // The confidence is an integer of at least 12, in line with BeatEvent, which refuses a
  // confidence of 11.
  EXPECT_GE(beats[0]["confidence"].get<int>(), 12);
  EXPECT_FALSE(rig.events.tempo()->pending());

  // The next request is cancelled by the music stop before its result is taken.
  rig.result_at(10'600, {{"music", 0.6f}, {"speech", 0.1f}});
  ASSERT_TRUE(rig.events.tempo()->pending());
  // Cancelling before the tick drops the finished outcome: no new beat is sent and the pending
  // ticket reads 0.
  rig.events.tempo()->cancel_pending();
  ASSERT_TRUE(rig.events.tempo()->worker().wait_done(10s));
  rig.events.send_music_beat(rig.session());
  EXPECT_EQ(rig.of_type("music_beat").size(), 1u);
  EXPECT_EQ(rig.events.tempo()->pending_ticket(), 0u);
}

TEST(SoundEvents, NoClassifierFeedNoEvents) {
  audio::PcmRingBuffer ring(480'000);
  std::vector<json> sent;
  // With a null feed, initialise leaves the events uninitialised, and each call after that sends
  // nothing.
  SoundEvents events({nullptr, &ring, [&](json e) { sent.push_back(std::move(e)); }, {}, {}});
  events.initialise(10.0);
  EXPECT_FALSE(events.initialised());
  const SoundEvents::Session s{2'000, 2'000, true, false};
  events.on_yamnet(s);
  events.check_music_stop(s);
  events.reset_music(s);
  events.send_music_beat(s);
  EXPECT_TRUE(sent.empty());
}

TEST(SoundEvents, BeatEvent) {
  // The outcome's period and phase are in seconds (0.5 and 0.1), while the message gives them in
  // ms.
  TempoOutcome o;
  o.window_start = 1'000;
  o.analysis_ms = 3.25;
  o.result.ok = true;
  o.result.confidence = 40;
  o.result.period = 0.5;
  o.result.phase = 0.1;
  o.result.bpm = 120.0;
  // periodMs is 0.5 × 1,000 = 500; at now 2,000, phaseMs is (2,000 − (1,000 + 100)) mod 500 = 900
  // mod 500 = 400.
  const auto beat = SoundEvents::beat_event(o, 2'000);
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(
      beat->dump(),
      R"({"active":true,"analysisMs":3.25,"bpm":120.0,"confidence":40,"periodMs":500.0,"phaseMs":400.0,"type":"music_beat"})");
  // Each case changes one field of a valid outcome and must give no beat: a 250 ms period (240
  // BPM), a period just over 1.1 s, confidence 11, a failed or cancelled analysis, or a NaN
  // period.
  const struct {
    const char* name;
    std::function<void(TempoOutcome&)> change;
  } refused[] = {
      {"240 BPM", [](TempoOutcome& t) { t.result.period = 0.25; }},
      {"a period over 1,100 ms", [](TempoOutcome& t) { t.result.period = 1.1001; }},
      {"confidence 11", [](TempoOutcome& t) { t.result.confidence = 11; }},
      {"not ok", [](TempoOutcome& t) { t.result.ok = false; }},
      {"cancelled", [](TempoOutcome& t) { t.cancelled = true; }},
      {"a NaN period", [](TempoOutcome& t) { t.result.period = NAN; }},
  };
  for (const auto& r : refused) {
    TempoOutcome t = o;
    r.change(t);
    EXPECT_FALSE(SoundEvents::beat_event(t, 2'000).has_value()) << r.name;
  }
  // A NaN current time also gives no beat. At now 900, which is before the first beat, 900 − 1,100
  // = −200 wraps to 300.
  EXPECT_FALSE(SoundEvents::beat_event(o, NAN).has_value());
  // The phase counts from the window start, wrapped into [0, period) both ways.
  EXPECT_EQ((*SoundEvents::beat_event(o, 900))["phaseMs"], 300.0);
}

}  // namespace
}  // namespace pimlet
