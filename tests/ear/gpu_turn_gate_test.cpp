#include "ear/engine/gpu_turn_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "brain/model/gpu_turns.h"
#include "brain/runtime/runtime.h"

namespace pimlet::win {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is free to go to finish; a blocked one stays blocked.
constexpr auto kBlocked = 50ms;

template <class Predicate>
void wait_until(const GpuTurnGate& gate, Predicate p) {
  while (!p(gate.state())) std::this_thread::yield();
}

TEST(GpuTurnGate, BrainWaitsWhileVoiceHoldsOrWaits) {
  GpuTurnGate gate;
  gate.voice_claim();
  auto brain = std::async(std::launch::async, [&] { gate.brain_enter(); });
  EXPECT_EQ(brain.wait_for(kBlocked), std::future_status::timeout) << "a decode started while the voice held the turn";
  gate.voice_release();
  brain.get();
  EXPECT_EQ(gate.state().brain_active, 1);

  // A decode in flight: the voice waits for it, and a second decode waits behind the waiting voice.
  auto voice = std::async(std::launch::async, [&] { gate.voice_claim(); });
  wait_until(gate, [](const GpuTurnGate::State& s) { return s.voice_waiting == 1; });
  EXPECT_EQ(voice.wait_for(kBlocked), std::future_status::timeout) << "the voice did not wait for the decode";
  auto second = std::async(std::launch::async, [&] { gate.brain_enter(); });
  EXPECT_EQ(second.wait_for(kBlocked), std::future_status::timeout) << "a decode overtook a waiting voice";
  gate.brain_leave();
  voice.get();
  EXPECT_TRUE(gate.state().voice_busy);
  EXPECT_EQ(second.wait_for(kBlocked), std::future_status::timeout) << "a decode started during the voice turn";
  gate.voice_release();
  second.get();
  gate.brain_leave();
  const auto end = gate.state();
  EXPECT_EQ(end.brain_active, 0);
  EXPECT_EQ(end.voice_waiting, 0);
  EXPECT_FALSE(end.voice_busy);
}

TEST(GpuTurnGate, ScopedTurnAndNoGate) {
  GpuTurnGate gate;
  {
    const VoiceTurn turn(&gate);
    EXPECT_TRUE(gate.state().voice_busy);
  }
  EXPECT_FALSE(gate.state().voice_busy);
  const VoiceTurn none(nullptr);  // no gate: nothing to wait for
}

TEST(GpuTurnGate, BrainHooksKeepTheGateAlive) {
  auto gate = std::make_shared<GpuTurnGate>();
  const std::weak_ptr<GpuTurnGate> watch = gate;
  BrainTurnHooks hooks = brain_hooks(gate);
  EXPECT_EQ(gate.use_count(), 3);  // one copy per hook
  gate.reset();
  hooks.enter();  // the stack is gone; a decode under way still finds the gate
  EXPECT_EQ(watch.lock()->state().brain_active, 1);
  hooks.leave();
  hooks = {};
  EXPECT_TRUE(watch.expired());

  // Installed process-wide: every decode's turn passes through the gate.
  auto installed = std::make_shared<GpuTurnGate>();
  gate_brain_with(installed);
  {
    const auto turn = llama::take_gpu_turn();
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(installed->state().brain_active, 1);
    turn->leave();
  }
  EXPECT_EQ(installed->state().brain_active, 0);
  llama::set_gpu_turns({}, {});
  EXPECT_EQ(llama::take_gpu_turn(), nullptr);
}

}  // namespace
}  // namespace pimlet::win
