#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace pimlet::win {

// Turns on the one graphics device between the language model's decodes and the ear's
// transcriptions. While a voice task waits for or holds the turn no new decode starts; a voice task
// waits for the decodes in flight. One per voice stack, shared by every voice connection and held by
// std::shared_ptr, so a brain hook that leaves late still finds it alive.
class GpuTurnGate {
 public:
  // The brain's hooks, run around every decode.
  void brain_enter();
  void brain_leave();

  // The voice side: claim waits for the decodes in flight, release wakes everyone.
  void voice_claim();
  void voice_release();

  struct State {
    std::int32_t brain_active = 0;
    std::int32_t voice_waiting = 0;
    bool voice_busy = false;
  };
  State state() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int32_t brain_active_ = 0;
  std::int32_t voice_waiting_ = 0;
  bool voice_busy_ = false;
};

// Holds the voice turn for one scope; no gate, no waiting.
class VoiceTurn {
 public:
  explicit VoiceTurn(GpuTurnGate* gate) : gate_(gate) {
    if (gate_ != nullptr) gate_->voice_claim();
  }
  ~VoiceTurn() {
    if (gate_ != nullptr) gate_->voice_release();
  }
  VoiceTurn(const VoiceTurn&) = delete;
  VoiceTurn& operator=(const VoiceTurn&) = delete;

 private:
  GpuTurnGate* gate_;
};

// The brain's two hooks on the gate, each holding its own copy of the pointer.
struct BrainTurnHooks {
  std::function<void()> enter;
  std::function<void()> leave;
};
BrainTurnHooks brain_hooks(const std::shared_ptr<GpuTurnGate>& gate);

// Installs the gate's hooks around every language-model decode of the process.
void gate_brain_with(const std::shared_ptr<GpuTurnGate>& gate);

}  // namespace pimlet::win
