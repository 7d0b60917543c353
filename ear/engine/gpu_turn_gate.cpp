/*
 * A mutex and one condition variable share the device between the brain's decodes and the voice
 * side. brain_enter waits while a voice task waits or holds the turn. voice_claim waits until no
 * decode is in flight. Each change that can free a waiter notifies all of them.
 */
#include "ear/engine/gpu_turn_gate.h"

#include "brain/runtime/runtime.h"

namespace pimlet::win {

void GpuTurnGate::brain_enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counting waiting voice tasks here keeps a steady stream of new decodes from starving a claim.
  changed_.wait(lock, [&] { return !voice_busy_ && voice_waiting_ == 0; });
  ++brain_active_;
}

void GpuTurnGate::brain_leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the last decode to leave wakes the waiters, since a claim needs the count at zero.
  if (--brain_active_ == 0) changed_.notify_all();
}

void GpuTurnGate::voice_claim() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++voice_waiting_;
  changed_.wait(lock, [&] { return !voice_busy_ && brain_active_ == 0; });
  --voice_waiting_;
  voice_busy_ = true;
}

void GpuTurnGate::voice_release() {
  std::lock_guard<std::mutex> lock(mutex_);
  voice_busy_ = false;
  // Uses notify_all because blocked decodes and other voice claims may both be waiting.
  changed_.notify_all();
}

GpuTurnGate::State GpuTurnGate::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {brain_active_, voice_waiting_, voice_busy_};
}

BrainTurnHooks brain_hooks(const std::shared_ptr<GpuTurnGate>& gate) {
  return {[gate] { gate->brain_enter(); }, [gate] { gate->brain_leave(); }};
}

void gate_brain_with(const std::shared_ptr<GpuTurnGate>& gate) {
  BrainTurnHooks hooks = brain_hooks(gate);
  llama::set_gpu_turns(std::move(hooks.enter), std::move(hooks.leave));
}

}  // namespace pimlet::win
