/*
 * Tests the tempo estimator and the feed that hands it audio from a ring buffer. Tempo has a fixed
 * sample capacity, and analyse() returns a result whose ok is false for audio it refuses.
 * TempoFeed uses the time, the gate time and the music and speech scores to decide whether to
 * submit the ring's last 128,000 samples to its worker, keeps at most one request pending, and
 * gets back a ticketed outcome or a cancelled one. Synthetic click tracks at known tempos supply
 * the expected BPM.
 */
#include "voice/sound/tempo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ear/pcm/pcm_ring_buffer.h"
#include "voice/sound/tempo_feed.h"

namespace pimlet {
namespace {

using namespace std::chrono_literals;

// Short decaying clicks at a steady tempo over faint noise.
std::vector<float> click_track(double bpm, double seconds, std::uint32_t seed = 1) {
  // The noise is seeded and lies within ±0.002. Clicks come every 60 / bpm × 16,000 samples, the
  // first at 480 samples; 120 BPM gives 8,000 samples. Each click is 400 samples whose sign
  // alternates per sample and whose size falls by a factor of e every 80 samples.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> hiss(-0.002f, 0.002f);
  std::vector<float> x(static_cast<std::size_t>(seconds * 16'000));
  for (auto& v : x) v = hiss(rng);
  const double period = 60.0 / bpm * 16'000;
  // t stays a double, so a fractional period such as 90 BPM's 10,666.7 samples does not drift by
  // rounding.
  for (double t = 0.03 * 16'000; t < static_cast<double>(x.size()); t += period) {
    const auto start = static_cast<std::size_t>(t);
    for (std::size_t i = 0; i < 400 && start + i < x.size(); ++i)
      x[start + i] += 0.6f * std::exp(-static_cast<float>(i) / 80.0f) * (i % 2 == 0 ? 1.0f : -1.0f);
  }
  return x;
}

TEST(Tempo, Capacity) {
  // Capacity is in samples: 31,999 is refused and 32,000 is the least accepted, while 2^39 throws
  // length_error instead.
  try {
    Tempo t(31'999);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Tempo capacity must hold at least two seconds");
  }
  try {
    Tempo t(std::uint64_t{1} << 39);
    ADD_FAILURE();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Tempo frame capacity is too large");
  }
  Tempo smallest(32'000);
  EXPECT_EQ(smallest.capacity(), 32'000u);
}

// The tolerance: the estimate lies within 1 BPM of the true tempo.
TEST(Tempo, ClickTracks) {
  // 128,000 samples hold the 8 s tracks below.
  Tempo tempo(128'000);
  for (const double bpm : {120.0, 90.0, 100.0}) {
    const auto x = click_track(bpm, 8.0);
    const TempoResult r = tempo.analyse(x.data(), x.size());
    ASSERT_TRUE(r.ok) << bpm;
    EXPECT_NEAR(r.bpm, bpm, 1.0) << bpm;
    // period is in seconds and must lie within 1 % of 60 / bpm, 0.5 s at 120 BPM.
    EXPECT_NEAR(r.period, 60.0 / bpm, 60.0 / bpm * 0.01) << bpm;
    EXPECT_GE(r.confidence, 12) << bpm;
    EXPECT_LE(r.confidence, 100) << bpm;
    EXPECT_EQ(r.duration, 8.0);
    EXPECT_GE(r.phase, 0.0);
    EXPECT_LT(r.phase, r.period);
    EXPECT_EQ(r.bpm_rounded, static_cast<std::int32_t>(std::floor(r.bpm + 0.5)));
  }
}

TEST(Tempo, Refusals) {
  Tempo tempo(128'000);
  const auto clicks = click_track(120, 2.0);
  EXPECT_TRUE(tempo.analyse(clicks.data(), 32'000).ok);  // 125 blocks, lags 21..63
  const struct {
    const char* name;
    std::vector<float> samples;
    std::uint64_t n;
  } cases[] = {
      {"31,999 samples", clicks, 31'999},
      {"silence", std::vector<float>(64'000, 0.0f), 64'000},
      {"a NaN sample",
       [] {
         auto v = click_track(120, 4.0);
         v[40'000] = NAN;
         return v;
       }(),
       64'000},
      {"an infinite sample",
       [] {
         auto v = click_track(120, 4.0);
         v[100] = -INFINITY;
         return v;
       }(),
       64'000},
      {"more than the capacity", click_track(120, 8.5), 136'000},
  };
  // Each row must give ok false: too few samples, silence, one non-finite sample, or 136,000
  // samples against a capacity of 128,000.
  for (const auto& c : cases) EXPECT_FALSE(tempo.analyse(c.samples.data(), c.n).ok) << c.name;
  EXPECT_FALSE(tempo.analyse(nullptr, 64'000).ok);
}

// A main ring holding seconds of a click track, as the session's would.
struct Ring {
  // 480,000 samples of room; the track is appended from its first sample.
  explicit Ring(double seconds) : ring(480'000) {
    const auto x = click_track(120, seconds);
    ring.append(x.data(), x.size());
  }
  audio::PcmRingBuffer ring;
};

TEST(TempoFeed, Submissions) {
  Ring music(10.0);
  // Times are in ms: the last audio is 10 ms before now and the gate time 10 s before it.
  const double now = 20'000, last_audio = 19'990, gate = 10'000;
  {
    TempoFeed feed;
    EXPECT_TRUE(feed.submit(music.ring, now, last_audio, gate, 0.6, 0.1));
    EXPECT_TRUE(feed.pending());
    const std::uint64_t ticket = feed.pending_ticket();
    EXPECT_EQ(ticket, 1u);
    EXPECT_FALSE(feed.submit(music.ring, now + 2'600, last_audio, gate, 0.6, 0.1));  // one pending
    ASSERT_TRUE(feed.worker().wait_done(10s));
    const auto outcome = feed.worker().take_result();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->ticket, ticket);
    // 10 s of audio end at sample 160,000, and the window starts 128,000 samples, or 8,000 ms,
    // before last_audio.
    EXPECT_EQ(outcome->end_sample, 160'000u);
    EXPECT_EQ(outcome->audio_time, last_audio);
    EXPECT_EQ(outcome->window_start, last_audio - 128'000 * 0.0625);
    EXPECT_TRUE(outcome->result.ok);
    EXPECT_NEAR(outcome->result.bpm, 120, 1);
    EXPECT_GE(outcome->analysis_ms, 0.0);
    feed.clear_pending();
    // After clear_pending, spacing counts from the accepted submit at now: 2,400 ms later is
    // refused and 2,500 ms accepted.
    EXPECT_FALSE(feed.submit(music.ring, now + 2'400, last_audio, gate, 0.6, 0.1));  // too soon
    EXPECT_TRUE(feed.submit(music.ring, now + 2'500, last_audio, gate, 0.6, 0.1));
  }
  // Each row changes one input from the accepted set: music 0.49, speech 0.56, only 3,999 ms since
  // the gate, or a non-finite value. No row may leave a request pending.
  const struct {
    const char* name;
    double now, last_audio, gate, music, speech;
  } cases[] = {
      {"a music score of 0.49", now, last_audio, gate, 0.49, 0.1},
      {"a speech score of 0.56", now, last_audio, gate, 0.6, 0.56},
      {"less than 4 s since the gate", now, last_audio, now - 3'999, 0.6, 0.1},
      {"a NaN music score", now, last_audio, gate, NAN, 0.1},
      {"an infinite time", INFINITY, last_audio, gate, 0.6, 0.1},
      {"a NaN gate", now, last_audio, NAN, 0.6, 0.1},
  };
  for (const auto& c : cases) {
    TempoFeed feed;
    EXPECT_FALSE(feed.submit(music.ring, c.now, c.last_audio, c.gate, c.music, c.speech)) << c.name;
    EXPECT_FALSE(feed.pending()) << c.name;
  }
  Ring short_music(3.9);
  TempoFeed feed;
  // 3.9 s of audio is refused where 10 s was accepted.
  EXPECT_FALSE(feed.submit(short_music.ring, now, last_audio, gate, 0.6, 0.1));
}

TEST(TempoFeed, CancelAndDestroy) {
  Ring music(8.0);
  // Cancelled while queued or while the analysis runs: done, cancelled and not ok either way.
  for (int round = 0; round < 5; ++round) {
    TempoFeed feed;
    ASSERT_TRUE(feed.submit(music.ring, 10'000, 9'990, 0, 0.6, 0.1));
    // Odd rounds wait until the request leaves queued, so the cancel meets a running analysis;
    // even rounds usually cancel it while it is still queued.
    if (round % 2 == 1)
      while (feed.worker().status() == Tempo::queued) std::this_thread::yield();
    feed.cancel_pending();
    EXPECT_FALSE(feed.pending());
    ASSERT_TRUE(feed.worker().wait_done(10s));
    EXPECT_EQ(feed.worker().status(), Tempo::done);
    const auto outcome = feed.worker().take_result();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_FALSE(outcome->result.ok);
    // Taking the result returns the worker to idle.
    EXPECT_EQ(feed.worker().status(), Tempo::idle);
  }
  // Destroyed with a request in flight: the destructor closes and joins.
  for (int round = 0; round < 5; ++round) {
    auto feed = std::make_unique<TempoFeed>();
    int woken = 0;
    feed->worker().set_wake([&] { ++woken; });
    ASSERT_TRUE(feed->submit(music.ring, 10'000, 9'990, 0, 0.6, 0.1));
    // The feed is destroyed mid-request while woken is still alive; the wake may fire once or not
    // at all.
    feed.reset();
    EXPECT_LE(woken, 1);
  }
}

}  // namespace
}  // namespace pimlet
