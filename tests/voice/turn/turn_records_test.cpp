/*
 * Tests the small records a turn keeps. TurnCommitState::guarded marks delivering while its
 * callback runs. It refuses a nested call with std::logic_error, and after a callback throws it is
 * left poisoned, so every later call is refused without running. The tests also check the zeroed
 * starting state of TurnWindowState and SmartProbeState, the order of kEndpointReasons, and
 * QwenTurn's binding to its QwenQueue and its identity-matched clearing of the pending request.
 */
#include "voice/turn/turn_records.h"

#include "voice/turn/qwen_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>

namespace pimlet {
namespace {

constexpr const char* kRefusal = "Reentrant session delivery";

// Passes only on a std::logic_error carrying exactly kRefusal. No throw is recorded as a failure.
template <class F>
void expect_refused(F&& f) {
  try {
    f();
    ADD_FAILURE() << "not refused";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), kRefusal);
  }
}

TEST(TurnCommitState, GuardedCallSetsDeliveringAndRefusesNesting) {
  TurnCommitState state;
  bool seen = false;
  const int answer = state.guarded(kRefusal, [&] {
    seen = state.delivering;
    // While the outer callback runs, delivering is true, so the inner guarded call is refused
    // before its callback runs.
    expect_refused([&] { state.guarded(kRefusal, [] {}); });  // a sink calling back in
    return 42;
  });
  EXPECT_TRUE(seen);
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(state.delivering);
  EXPECT_FALSE(state.poisoned);  // the refused nested call is not the outer delivery's failure
}

TEST(TurnCommitState, ThrowingDeliveryPoisons) {
  // A type outside the std::exception hierarchy shows that poisoning follows any exception, not
  // only standard ones.
  struct NotStd {};
  const struct {
    const char* name;
    void (*sink)();
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("sink"); }},
      {"other exception", [] { throw NotStd{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnCommitState state;
    bool threw = false;
    try {
      state.guarded(kRefusal, c.sink);
    } catch (...) {
      threw = true;  // the sink's own exception propagates
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(state.delivering);
    EXPECT_TRUE(state.poisoned);
    bool ran = false;
    // Once poisoned, guarded refuses before calling its callback, which the unset flag proves.
    expect_refused([&] { state.guarded(kRefusal, [&] { ran = true; }); });
    EXPECT_FALSE(ran);
  }
}

TEST(TurnRecords, StartZeroedAndNameTheReasons) {
  const TurnWindowState w{};
  EXPECT_FALSE(w.open || w.endpointed || w.asr_pending);
  EXPECT_EQ(w.start_sample + w.last_loud_sample + w.partial_end_sample, 0);
  EXPECT_EQ(w.partial_time, 0.0);
  EXPECT_FALSE(w.repair_start || w.asr_audio_end);

  const SmartProbeState probes;
  // The probe values start as NaN rather than 0.
  EXPECT_TRUE(std::isnan(probes.lowest_probability));
  EXPECT_TRUE(std::isnan(probes.speech_ms));
  EXPECT_EQ(probes.next_probe_id, 0U);

  const std::string_view names[] = {"open_text", "pending",        "certain",  "near_certain",
                                    "confident", "low_confidence", "uncertain"};
  // Checked by index, so reordering kEndpointReasons changes which name each index gives.
  ASSERT_EQ(kEndpointReasons.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(kEndpointReasons[i], names[i]);
}

TEST(QwenTurn, StartsBoundAndEmptyAndClearsOnlyItsPendingRequest) {
  QwenQueue queue(4, 16000);
  QwenTurn turn(queue);
  EXPECT_EQ(turn.queue, &queue);
  EXPECT_FALSE(turn.in_flight);
  EXPECT_FALSE(turn.refused.has_value());
  EXPECT_FALSE(turn.turn_active);
  EXPECT_FALSE(turn.asr_state.has_pending);
  EXPECT_TRUE(std::isnan(turn.probes.lowest_probability));

  const struct {
    const char* name;
    bool pending;
    std::uint64_t pending_identity;
    std::uint64_t asked;
    bool cleared;
  } cases[] = {
      {"nothing pending", false, 7, 7, false},
      {"another request pending", true, 8, 7, false},
      {"this request pending", true, 7, 7, true},
  };
  // One turn is reused across cases, so each case sets both has_pending and the identity first.
  // clear_pending(id) clears and returns true only when a request is pending and its identity
  // equals id. Otherwise the pending flag is left as it was.
  for (const auto& c : cases) {
    turn.asr_state.has_pending = c.pending;
    turn.asr_state.pending.identity = c.pending_identity;
    EXPECT_EQ(turn.clear_pending(c.asked), c.cleared) << c.name;
    EXPECT_EQ(turn.asr_state.has_pending, c.pending && !c.cleared) << c.name;
  }
}

}  // namespace
}  // namespace pimlet
