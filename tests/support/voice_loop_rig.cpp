/*
 * Drives a real VoiceTurnLoop frame by frame for tests: the rig owns every piece the loop is built
 * from, feeds it synthetic tone frames on a session clock it controls, and turns each callback and
 * sink into a text line that take() hands back. The loop is built from the rig's own members and
 * from callbacks that capture this, and build() can run again to pick up a changed config.
 */
#include "tests/support/voice_loop_rig.h"

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/tiny_gguf.h"
#include "voice/vad/silero_model.h"

namespace pimlet::test {

std::shared_ptr<const SileroModel> voice_setup_silero() {
  const auto path = test_models_dir() / "silero_vad_v5.bin";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path.string() + " (run scripts/setup)");
  std::vector<float> blob(SileroWeights::float_count);
  in.read(reinterpret_cast<char*>(blob.data()), static_cast<std::streamsize>(blob.size() * sizeof(float)));
  // Reads exactly float_count floats from the raw file; a shorter file throws rather than leaving
  // zero weights.
  if (in.gcount() != static_cast<std::streamsize>(blob.size() * sizeof(float))) throw std::runtime_error("short blob");
  return std::make_shared<const SileroModel>(std::move(blob));
}

std::vector<float> voice_tone_frame(double rms, std::size_t index) {
  // The peak is rms times the square root of 2, since a full sine's RMS is its peak over that
  // root; because 320 samples are eight whole periods, every index yields the same samples.
  std::vector<float> out(320);
  // 400 Hz, 40 samples per period: a whole number of periods per frame, so the RMS is exact.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(rms * std::sqrt(2.0) * std::sin(2 * M_PI * static_cast<double>(index * 320 + i) / 40));
  return out;
}

SmartTurnWorker::Status smart_turn_status(SmartTurnWorker& worker) {
  std::lock_guard lock(worker.mutex());
  return static_cast<SmartTurnWorker::Status>(worker.status());
}

void wait_out_scoring(SmartTurnWorker& worker, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const SmartTurnWorker::Status status = smart_turn_status(worker);
    // Any status but queued or running ends the wait, as does the deadline; otherwise it polls
    // each millisecond.
    if (status != SmartTurnWorker::queued && status != SmartTurnWorker::running) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

VoiceLoopRig::VoiceLoopRig(bool with_probe, std::size_t queue_slots) : queue(queue_slots, 480'000) {
  // Without a probe the loop gets a null pointer from probe.get().
  if (with_probe) probe = std::make_unique<NativeVoiceProbe>(voice_setup_silero());
  config.turn_prefix = "s";
  build();
}

void VoiceLoopRig::build() {
  // The callbacks capture this, so the rig must stay in place while the loop lives; calling build
  // again replaces the loop with one using the current config.
  loop = std::make_unique<VoiceTurnLoop>(turn, host, commit, windows, close_input, ring, quiet, pool, TurnWindows{},
                                         endpoint_callbacks(), score_callbacks(), config, probe.get(), sinks());
}

EndpointTickCallbacks VoiceLoopRig::endpoint_callbacks() {
  EndpointTickCallbacks c;
  c.clock = [this] { return now; };
  c.on_commit = [this](const CommitEvent& e) {
    // Lines read as "commit <kind> <turn> <reason><text>", the text joined to the reason with no
    // space.
    lines.push_back("commit " + std::to_string(e.kind) + " " + std::to_string(e.turn) + " " + std::string(e.reason) +
                    std::string(e.text));
  };
  c.on_voice_message = [this](const CommitEvent& e) { lines.push_back("message " + std::string(e.text)); };
  c.on_revision_message = [this](const CommitEvent& e) { lines.push_back("revision " + std::string(e.text)); };
  c.on_endpoint = [this](const EndpointEvent& e) {
    lines.push_back("endpoint " + std::to_string(e.kind) + " " + std::to_string(e.turn) + " " + std::string(e.reason));
  };
  c.on_final = [this](const AsrProbeSnapshot&, double) { lines.push_back("final"); };
  c.on_asr_rejected = [this](const AsrRequest&, double) { lines.push_back("rejected"); };
  c.on_asr_timeout = [this](std::uint64_t, double, double) { lines.push_back("timeout"); };
  return c;
}

SmartScoreCallbacks VoiceLoopRig::score_callbacks() {
  SmartScoreCallbacks c;
  c.on_score = [this](const SmartScoreEvent& e) { lines.push_back("score " + std::to_string(e.turn)); };
  c.on_log = [this](std::string_view text, double) { lines.push_back("log " + std::string(text)); };
  return c;
}

VoiceTurnLoop::Sinks VoiceLoopRig::sinks() {
  VoiceTurnLoop::Sinks s;
  s.on_open = [this](const VoiceOpenEvent& e) {
    opens.push_back(e);
    lines.push_back("open " + std::to_string(e.kind) + " " + std::to_string(e.turn));
  };
  s.on_pause = [this](bool paused, double) { lines.push_back(paused ? "pause" : "resume"); };
  s.on_barge_in = [this](double t) { lines.push_back("barge_in " + std::to_string(static_cast<int>(t))); };
  s.on_voice_confirmed = [this](double) { lines.push_back("voice_confirmed"); };
  s.on_asr_effects = [this](const AsrResultEffects& fx) { lines.push_back("effects " + std::to_string(fx.intent)); };
  return s;
}

void VoiceLoopRig::frame(const std::vector<float>& samples, double time) {
  // now is set before the step so the clock callback reads this frame's time.
  now = time;
  loop->step_frame(samples.data(), samples.size(), time, loop->classifier());
}

double VoiceLoopRig::frames(double rms, int count) {
  // Times follow on from now: from now = 100, count 3 feeds frames at 120, 140 and 160 and returns
  // 160.
  for (int i = 0; i < count; ++i) frame(voice_tone_frame(rms, static_cast<std::size_t>(i)), now + 20);
  return now;
}

std::vector<std::string> VoiceLoopRig::take() {
  std::vector<std::string> out;
  // Swapping hands back the lines and leaves the rig's list empty.
  out.swap(lines);
  return out;
}

}  // namespace pimlet::test
