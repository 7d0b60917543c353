/*
 * Puts request-level rules around PocketTTS. A process-wide try-lock keeps construction and
 * streaming from overlapping. validate checks the request, then applies emotion, seed and thread
 * priority. stream runs synthesis with a float sink that converts and delivers PCM, and a failure
 * caught inside the sink is held and rethrown only after synthesize returns.
 */
#include "speech/engine/pocket_engine.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "speech/engine/config.h"
#include "speech/engine/engine_settings.h"
#include "speech/engine/noise.h"
#include "speech/engine/pcm_delivery.h"
#include "speech/engine/pocket_tts.h"

namespace pimlet::pocket {
namespace {

// One engine operation in the process at a time; never waited for.
std::mutex& engine_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_lock<std::mutex> lock_engine() {
  std::unique_lock lock(engine_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) throw std::logic_error("Concurrent Pocket engines are unsupported");
  return lock;
}

constexpr std::uint64_t kSeedLimit = 1ull << 53;

}  // namespace

struct Engine::Impl {
  explicit Impl(const Settings& settings)
      : tts(pocket_tts::engine_config(settings.models_dir, settings.voices_dir, settings.soura)) {}

  pocket_tts::PocketTTS tts;
  PcmScratch pcm;
};

Engine::Engine(Settings settings) {
  const auto lock = lock_engine();
  impl_ = std::make_unique<Impl>(settings);
}

Engine::~Engine() = default;

void Engine::validate(const Request& r) {
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (r.text.empty() || r.text.size() > 65536 || has_nul(r.text) || r.voice.empty() || r.voice.size() > 1024 ||
      has_nul(r.voice) || r.max_frames < 1 || r.max_frames > 500 || (r.seed && *r.seed >= kSeedLimit)) {
    throw std::invalid_argument("Invalid Pocket request");
  }
  // Emotion and seed are applied only after every field has passed, so a rejected request changes
  // no engine state.
  impl_->tts.set_emotion(r.emotion, r.intensity);
  if (r.seed) pocket_tts::seed_noise(*r.seed);
  pocket_tts::raise_synthesis_thread_priority();
}

Engine::Result Engine::stream(const Request& request, const Consumer& consumer, const std::atomic<bool>& cancel) {
  if (!consumer) throw std::invalid_argument("Missing Pocket audio consumer");
  const auto lock = lock_engine();
  Result result;
  if (cancel.load()) {
    result.cancelled = true;
    return result;
  }
  validate(request);
  // Resetting the fade count makes each request fade in from silence again, even on a reused
  // engine.
  impl_->pcm.fade_count = 0;
  std::exception_ptr failure;
  const pocket_tts::FloatSink sink = [&](const float* samples, std::size_t count) {
    return pcm_sink(samples, count, cancel, result, impl_->pcm, consumer, failure);
  };
  impl_->tts.synthesize(request.text, request.voice, sink, request.max_frames);
  // A consumer or conversion exception is rethrown here, after synthesis has returned, rather than
  // being thrown from inside the sink.
  if (failure) std::rethrow_exception(failure);
  // A cancel raised after the last piece was handed over still marks the result cancelled.
  if (cancel.load()) result.cancelled = true;
  return result;
}

}  // namespace pimlet::pocket
