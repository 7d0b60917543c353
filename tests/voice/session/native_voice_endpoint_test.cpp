// The voice endpoint and the session assembly over a stack holding the sound model, its class names,
// Silero and the SmartTurn ONNX test network; the ASR is a fixed text.
#include "voice/session/native_voice_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/yamnet/model.h"
#include "audio/yamnet/model_spec.h"
#include "tests/support/sound_tflite_model.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/voice_loop_rig.h"
#include "tests/support/voice_onnx_file.h"
#include "tests/support/wav_file.h"
#include "text/json_parse.h"
#include "transport/voice_closer.h"
#include "voice/session/sound_events.h"
#include "voice/smart_turn/smart_turn_onnx.h"
#include "voice/stack/voice_stack.h"

namespace pimlet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::shared_ptr<win::VoiceStack> sound_stack(bool silero) {
  auto stack = std::make_shared<win::VoiceStack>();
  for (int i = 0; i < 521; ++i) stack->class_names.push_back("Class " + std::to_string(i));
  stack->class_names[137] = "Music";
  stack->class_names[74] = "Bark";
  stack->yamnet = std::make_unique<yamnet::Model>(
      yamnet::parse_model_spec(test::serialize(test::sound_test_model(test::small_sound_widths(), 7))));
  if (silero) stack->silero = test::voice_setup_silero();
  return stack;
}

// The threads of this process, from the kernel's task list.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  // Counts the entries of /proc/self/task, one per thread, so the tests can check that every
  // worker a session starts is joined again. This only works where /proc exists.
  return n;
}

// Builds one 656-byte audio packet with 320 samples: bytes 12–13 hold the count 320,
// little-endian. Each sample is written from byte 16 as 16-bit little-endian PCM, so 16 + 2 × 320
// = 656. Input shorter than 320 samples is padded with zeros.
std::vector<std::uint8_t> packet(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out(656, 0);
  out[12] = 320 & 0xFF;
  out[13] = 320 >> 8;
  for (std::size_t i = 0; i < 320; ++i) {
    const float v = i < samples.size() ? samples[i] : 0.0F;
    // The upper clamp 32767/32768 keeps the scaled value inside int16. For example, 1.0 becomes
    // 32767 and −1.0 becomes −32768, so the cast never overflows.
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0F, 32767.0F / 32768.0F) * 32768.0F));
    out[16 + 2 * i] = static_cast<std::uint8_t>(s & 0xFF);
    out[17 + 2 * i] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
  }
  return out;
}

// Owns one endpoint and collects every event it emits. Each text sent to the sink is parsed as
// JSON and appended under `mutex`, because `types()` and `last()` read the same vector. The ASR
// always returns one fixed sentence. Without a given predictor, every SmartTurn score is 0.99.
struct Session {
  explicit Session(std::shared_ptr<win::VoiceStack> stack, std::string id = "preview-0123456789abcdef",
                   SmartTurnWorker::Predictor predictor = {}) {
    endpoint = win::make_voice_endpoint(
        std::move(stack), id,
        [this](std::string_view text) {
          std::lock_guard lock(mutex);
          events.push_back(json::parse(text));
        },
        {},
        [](const QwenJob&, const std::atomic<bool>*) {
          QwenTranscription t;
          t.text = "The quick brown fox jumps over the lazy dog.";
          return t;
        },
        predictor ? predictor
                  : [](const audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(0.99F); });
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at("type").get<std::string>());
    return out;
  }
  // Returns the most recent event. At least one event must have arrived before this is called.
  json last() {
    std::lock_guard lock(mutex);
    return events.back();
  }
  // Feeds the samples as packets, a tick after each, from time `now`.
  void speak(const std::vector<float>& samples, double& now) {
    // Only whole 320-sample packets are fed; a trailing remainder shorter than 320 is dropped.
    // Each packet advances `now` by 20, so 48,000 samples are 150 packets and 3,000 units of time.
    for (std::size_t at = 0; at + 320 <= samples.size(); at += 320) {
      now += 20;
      const auto p = packet(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                               samples.begin() + static_cast<std::ptrdiff_t>(at + 320)));
      endpoint->on_audio(p.data(), p.size(), now);
      // The short sleep gives the endpoint's worker threads a chance to run before the tick.
      std::this_thread::sleep_for(1ms);
      // With the flag set, the tick waits until the scoring is done (up to 10 s), so the tick sees
      // the finished score and not a pending one.
      if (wait_for_scoring) test::wait_out_scoring(endpoint->parts().worker, std::chrono::steady_clock::now() + 10s);
      endpoint->on_tick(now);
    }
  }

  // Each packet waits for the scoring it started to end.
  bool wait_for_scoring = false;

  std::mutex mutex;
  std::vector<json> events;
  std::unique_ptr<NativeVoiceEndpoint> endpoint;
};

// Runs `f` and returns the message of any std::exception it throws, or an empty string if it
// returns normally. This lets tests compare exact refusal texts.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(NativeVoiceEndpoint, HelloAndPageCommands) {
  Session s(sound_stack(true));
  NativeVoiceEndpoint& e = *s.endpoint;
  // Each row gives the extra text passed to on_open and what the hello must show. Only a JSON
  // object sets `brain` and has its members (here `x`) copied into the hello. Malformed JSON and
  // an array both fall back to `brain` false.
  const struct {
    const char* name;
    const char* extra;
    bool brain;
    bool has_x;
  } hellos[] = {
      {"not JSON", "{brain: true", false, false},
      {"an array", "[1, 2]", false, false},
      {"an object", R"({"brain":true,"x":1})", true, true},
  };
  for (const auto& h : hellos) {
    SCOPED_TRACE(h.name);
    e.on_open(5, h.extra);
    const json hello = s.last();
    EXPECT_EQ(hello.at("type"), "hello");
    EXPECT_EQ(hello.at("brain"), h.brain);
    EXPECT_EQ(hello.at("tts"), false);
    EXPECT_EQ(hello.contains("x"), h.has_x);
    EXPECT_EQ(hello.at("yamnet").at("enabled"), true);
    EXPECT_EQ(hello.at("silero").at("ready"), true) << "a fresh probe counts as valid";
  }

  // Command size: 65,536 bytes are parsed, one more is refused before parsing.
  std::string command = R"({"type":"hello"})";
  // Padding with spaces keeps the JSON valid, so only the length decides. This text is exactly at
  // the limit and still parses, reaching the "unsupported command" reply.
  command.resize(65'536, ' ');
  e.on_text(command, 10);
  EXPECT_EQ(s.last(), (json{{"type", "native_unsupported"}, {"command", "hello"}, {"at", 10.0}}));
  command.push_back(' ');
  EXPECT_EQ(error_of([&] { e.on_text(command, 11); }), "Session command limit");
  // Malformed JSON, a missing `type` and a non-string `type` each surface as the JSON library's
  // own exception rather than a session message.
  EXPECT_THROW(e.on_text("{\"type\":", 12), JsonParseError);
  EXPECT_THROW(e.on_text(R"({"kind":"x"})", 12), json::out_of_range);
  EXPECT_THROW(e.on_text(R"({"type":7})", 12), json::type_error);
  // Nesting: 64 levels are read (and refused for their type), 65 get the shared reader's refusal.
  const auto nested = [](int levels) {
    // Wraps one command object in `levels − 1` array brackets, so `nested(64)` has 64 levels in
    // all.
    return std::string(levels - 1, '[') + R"({"type":"start_audio"})" + std::string(levels - 1, ']');
  };
  EXPECT_THROW(e.on_text(nested(64), 12), json::type_error);
  EXPECT_EQ(error_of([&] { e.on_text(nested(65), 12); }), "JSON nested deeper than 64 levels");
  // 32,768 levels must be refused by the depth limit with the same message rather than by
  // exhausting the stack.
  const std::string deep = std::string(32'768, '[') + std::string(32'768, ']');
  EXPECT_EQ(error_of([&] { e.on_text(deep, 12); }), "JSON nested deeper than 64 levels");

  // Packets before "start_audio" are dropped, even malformed ones.
  const std::uint8_t junk[3] = {1, 2, 3};
  e.on_audio(junk, 3, 13);
  e.on_audio(nullptr, 0, 13);
  EXPECT_EQ(e.parts().main_ring.total(), 0U);

  // Times that every timed entry refuses.
  for (double t : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(error_of([&] { e.on_text(R"({"type":"start_audio"})", t); }), "Invalid session time");
    EXPECT_EQ(error_of([&] { e.on_tick(t); }), "Invalid session time");
    EXPECT_EQ(error_of([&] { e.on_audio(junk, 3, t); }), "Invalid session time");
    EXPECT_EQ(error_of([&] { e.on_open(t, "{}"); }), "Invalid session time");
  }
  EXPECT_FALSE(e.state().audio_started);

  e.on_text(R"({"type":"start_audio"})", 20);
  EXPECT_EQ(s.last(), (json{{"type", "audio_started"}, {"at", 20.0}}));
  // A 3-byte packet is not a valid 656-byte packet, so once audio is on, the decode rejects it.
  EXPECT_THROW(e.on_audio(junk, 3, 21), std::invalid_argument) << "decoded once audio is on";

  // "meow" changes nothing; "bark" resets the music state (its hold-off).
  SoundEvents& sound = *e.state().sound;
  ASSERT_TRUE(sound.initialised());
  const double hold_off = sound.state().hold_off_until;
  e.on_text(R"({"type":"body_sound","kind":"meow"})", 30);
  EXPECT_EQ(sound.state().hold_off_until, hold_off);
  e.on_text(R"({"type":"body_sound","kind":"bark"})", 40);
  // A bark resets the hold-off to the command time plus 1,200, here 40 + 1,200 = 1,240.
  EXPECT_EQ(sound.state().hold_off_until, 40 + 1'200);

  // Speech audio notices keep the playback window 2 s ahead; the deadline is its end.
  double now = 100;
  // Ten `tts_audio` notices 20 apart. Each pushes `playback_until` to its own time + 2,000, so the
  // last one at now = 300 sets 2,300.
  for (int i = 0; i < 10; ++i) {
    now += 20;
    e.on_tick(now);
    e.on_outgoing("tts_audio", false);
  }
  EXPECT_DOUBLE_EQ(e.state().playback_until, now + 2'000);
  EXPECT_DOUBLE_EQ(e.next_deadline(now), now + 2'000);
  EXPECT_TRUE(e.parts().loop->assistant_audio);
  // One past the window end clears the assistant audio flag. With nothing else pending, the next
  // deadline becomes infinity.
  e.on_tick(now + 2'001);
  EXPECT_FALSE(e.parts().loop->assistant_audio);
  EXPECT_EQ(e.next_deadline(now + 2'001), std::numeric_limits<double>::infinity());

  e.on_text(R"({"type":"playback_state"})", now + 2'100);
  EXPECT_FALSE(e.state().page_playing);
  EXPECT_FALSE(e.state().assistant_speaking);
}

TEST(NativeVoiceEndpoint, FactoryRefusalsAndTeardown) {
  const auto stack = sound_stack(false);
  const win::VoiceFactory factory = win::voice_factory(stack);
  const std::size_t before = thread_count();
  const auto sink = [](std::string_view) {};
  // Three refused cases: a 129-character identity, an empty one, and a valid identity with an
  // empty sink. All get the same message, and the factory must not leave any thread behind.
  for (const auto& [id, with_sink] :
       {std::pair{std::string(129, 'a'), true}, std::pair{std::string(), true}, std::pair{std::string("ok"), false}}) {
    EXPECT_EQ(error_of([&] { factory(id, with_sink ? win::VoiceEventSink(sink) : win::VoiceEventSink(), {}); }),
              "Session identity/sink required");
    EXPECT_EQ(thread_count(), before) << "no thread left running";
  }

  {
    // A 128-character identity is accepted, so 128 is the longest one allowed.
    const std::string id(128, 'p');
    Session s(stack, id);
    EXPECT_GT(thread_count(), before);
    s.endpoint->on_open(1, "");
    EXPECT_EQ(s.last().at("silero").at("ready"), false) << "no Silero model";
    EXPECT_EQ(s.endpoint->parts().probe, nullptr);
    s.endpoint->on_text(R"({"type":"start_audio"})", 2);
    double now = 2;
    std::vector<float> loud;
    // Ten tone frames of amplitude 0.1 make a loud stretch. Without Silero, this energy alone must
    // open turn 1, named from the identity as "<id>-turn-1".
    for (int i = 0; i < 10; ++i) {
      const auto f = test::voice_tone_frame(0.1, static_cast<std::size_t>(i));
      loud.insert(loud.end(), f.begin(), f.end());
    }
    s.speak(loud, now);
    bool opened = false;
    for (const auto& e : s.events)
      if (e.at("type") == "turn_open") opened = e.at("turnId") == id + "-turn-1";
    EXPECT_TRUE(opened);
  }
  // Leaving the block destroys the Session and its endpoint, and with it every worker thread it
  // started.
  EXPECT_EQ(thread_count(), before) << "every worker joined";
}

TEST(NativeVoiceEndpoint, SpeechDrivesATurnToItsClose) {
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty());
  std::vector<float> audio(
      clips[0].samples.begin(),
      clips[0].samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(clips[0].samples.size(), 48'000)));
  // Rounds the clip down to whole 320-sample packets and adds 32,000 samples of silence. For
  // example, a 48,000-sample cut is 150 packets, followed by 100 packets of silence.
  audio.resize(audio.size() / 320 * 320 + 32'000, 0.0F);

  Session s(sound_stack(true));
  s.wait_for_scoring = true;
  s.endpoint->on_open(1, "{}");
  s.endpoint->on_text(R"({"type":"start_audio"})", 2);
  double now = 2;
  s.speak(audio, now);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto closed = [&] {
    for (const auto& t : s.types())
      if (t == "turn_close" || t == "turn_drop") return true;
    return false;
  };
  while (!closed() && std::chrono::steady_clock::now() < deadline) s.speak(std::vector<float>(320, 0.0F), now);
  ASSERT_TRUE(closed());
  const std::vector<std::string> types = s.types();
  // Returns the index of the first event of a type, or `types.size()` when none exists. So
  // `first(x) < end` means the type occurred.
  const auto first = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  const auto end = static_cast<std::ptrdiff_t>(types.size());
  EXPECT_LT(first("turn_open"), first("turn_pause"));
  EXPECT_LT(first("turn_pause"), end);
  EXPECT_LT(first("turn_score"), end);
  // The pending close must come before whichever of close or drop happened.
  EXPECT_LT(first("turn_close_pending"), std::min(first("turn_close"), first("turn_drop")));
}

TEST(NativeVoiceEndpoint, TwoSessionsShareTheStackModels) {
  const auto stack = sound_stack(true);
  // Both sessions score with the one ONNX SmartTurn model stored on the shared stack, through
  // `predict_of`, instead of the fixed 0.99 predictor.
  stack->smart_turn_onnx = SmartTurnOnnx::create((test::test_models_dir() / "smart-turn" / "random.onnx").string(), 1);
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty());
  std::vector<float> audio(
      clips[0].samples.begin(),
      clips[0].samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(clips[0].samples.size(), 32'000)));
  audio.resize(audio.size() / 320 * 320 + 16'000, 0.0F);
  Session a(stack, "preview-a", win::predict_of(*stack));
  Session b(stack, "preview-b", win::predict_of(*stack));
  const auto drive = [&](Session& s) {
    s.endpoint->on_open(1, "{}");
    s.endpoint->on_text(R"({"type":"start_audio"})", 2);
    double now = 2;
    s.speak(audio, now);
  };
  // The two sessions run at the same time on separate threads, so the shared models are used
  // concurrently. Each session must still produce sound classifier events and open a turn.
  std::thread ta([&] { drive(a); });
  std::thread tb([&] { drive(b); });
  ta.join();
  tb.join();
  for (Session* s : {&a, &b}) {
    const auto types = s->types();
    EXPECT_NE(std::find(types.begin(), types.end(), "yamnet"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "turn_open"), types.end());
  }
}

// A socket closed while SmartTurn runs on ONNX Runtime: the teardown stops the run part way, so the
// voice closer is free again long before the run would have ended.
TEST(NativeVoiceEndpoint, ClosingDuringAnOnnxScoringFreesTheCloserSoon) {
  const auto stack = sound_stack(true);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("pimlet-voice-endpoint-slow-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
       ".onnx");
  // The slow test network makes one run take about 3 s, long enough to close the socket while it
  // runs.
  std::ofstream(file, std::ios::binary) << test::slow_smart_turn_onnx(6'000);  // about 3 s a run
  stack->smart_turn_onnx = SmartTurnOnnx::create(file.string(), 1);
  // The model file is removed right after `create` returns, so `create` is the only step that
  // reads it.
  std::filesystem::remove(file);
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty());
  const std::vector<float> audio(
      clips[0].samples.begin(),
      clips[0].samples.begin() +
          static_cast<std::ptrdiff_t>(std::min<std::size_t>(clips[0].samples.size(), 32'000)) / 320 * 320);
  const std::size_t threads = thread_count();
  Session s(stack, "preview-slow", win::predict_of(*stack));
  s.endpoint->on_open(1, "{}");
  s.endpoint->on_text(R"({"type":"start_audio"})", 2);
  double now = 2;
  s.speak(audio, now);
  SmartTurnWorker& worker = s.endpoint->parts().worker;
  const auto status = [&] { return test::smart_turn_status(worker); };
  // Silence until a scoring is well into its run: a tick drops (and stops) the scoring of a pause
  // that went stale, so the feed pauses as soon as one is queued. Fed on while the runner is slow to
  // take it up, the pause would close without its score and no scoring would ever run.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool mid_run = false;
  while (!mid_run && std::chrono::steady_clock::now() < deadline) {
    s.speak(std::vector<float>(320, 0.0F), now);
    // Waits while the scoring is queued for the runner, so no further tick arrives that could drop
    // it as stale.
    while (status() == SmartTurnWorker::queued && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (status() != SmartTurnWorker::running) continue;
    // A scoring still running after another 100 ms is well into its roughly 3 s run, which is the
    // state this test needs at close time.
    std::this_thread::sleep_for(100ms);
    mid_run = status() == SmartTurnWorker::running;
  }
  ASSERT_TRUE(mid_run) << "a pause went to SmartTurn";

  // Times the hand-over of the endpoint to the closer, including the closer's own destruction at
  // the end of the block.
  const auto handed = std::chrono::steady_clock::now();
  {
    win::VoiceCloser closer;
    closer.close(std::move(s.endpoint));
  }  // the closer finishes every teardown it took before it goes
  // A run left to its end takes about 3 s; a stopped one frees the closer in milliseconds (a second
  // leaves room for sanitizers and load).
  EXPECT_LT(std::chrono::steady_clock::now() - handed, 1s);
  EXPECT_EQ(thread_count(), threads) << "every worker joined";
}

}  // namespace
}  // namespace pimlet
