/*
 * Tests deliver_commit, build_commit and CommitDelivery against a Rig that holds open turn 9, a
 * ring of synthetic signal and three recording sinks. Each sink call is copied into a Seen record,
 * so the tests can check which sinks fired, in what order and with which fields. The cases cover a
 * plain commit, whitespace-only text, size limits and refused states, a filtered drop, three
 * repair outcomes, and one-shot delivery where a throwing or missing sink stops delivery for good.
 */
#include "voice/turn/commit_delivery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/pcm/pcm_ring_buffer.h"
#include "ear/turn/acoustic_filter.h"
#include "voice/turn/turn_records.h"

namespace pimlet {
namespace {

// Every event as the sinks saw it, its views copied.
struct Seen {
  // sink is the name Rig::callbacks gives each callback ("commit", "message" or "revision"); the
  // string fields are owned so they stay readable after the sink returns.
  std::string sink;
  std::uint32_t kind;
  std::uint64_t turn;
  double at;
  std::string text, previous, continuation, reason;
  std::optional<std::uint64_t> root, continuation_turn;
  std::optional<std::uint32_t> merge_branch;
  std::uint32_t filter;
  // timed is true when the event carried a close_timing pointer; the plain commit test expects it
  // on the first event.
  bool absorbed, replace, timed;
};

// One open turn with everything deliver_commit reads, plus the events its sinks received;
// throw_on_close makes every sink throw on a kind-3 event.
struct Rig {
  TurnCommitState commit;
  audio::PcmRingBuffer ring{64'000};
  TurnVoiceFacts facts;
  CloseTimingInput close;
  RepairWindows windows;
  std::vector<Seen> seen;
  bool throw_on_close = false;

  Rig() {
    commit.turn = 9;
    commit.open = true;
    // 32,000 samples of a 0.3-amplitude sine fill the ring, and the facts below span that whole
    // range (start 0, end 32,000), so the committed turn has signal under it.
    std::vector<float> speech(32'000);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    ring.append(speech.data(), speech.size());
    // A commit carries facts.time (5,000), while the clock in callbacks answers 6,000; the tests
    // tell a commit from a drop by which of the two appears in at.
    facts.time = 5'000;
    facts.speech_ms = 1'800;
    facts.peak_probability = 0.97;
    facts.start_sample = 0;
    facts.ring_end = 32'000;
    facts.probe_valid = true;
    // opened_at must be finite: the refusal table sets it to NaN to get "Invalid close timing
    // input".
    close.opened_at = 3'000;
    close.asr_pause_ms = 120;
    close.silero_peak = 0.97;
  }

  EndpointTickCallbacks callbacks() {
    EndpointTickCallbacks c;
    // Each sink gets its name captured, so one factory serves all three callbacks.
    auto record = [this](const char* sink) {
      return [this, sink](const CommitEvent& e) {
        // The throw comes before the push, so an event whose sink throws is never recorded.
        if (throw_on_close && e.kind == 3) throw std::runtime_error("page gone");
        seen.push_back({sink, e.kind, e.turn, e.at, std::string(e.text), std::string(e.previous),
                        std::string(e.continuation), std::string(e.reason), e.repair_root_turn, e.continuation_turn,
                        e.merge_branch, e.filter, e.absorbed, e.replace, e.close_timing != nullptr});
      };
    };
    c.on_commit = record("commit");
    c.on_voice_message = record("message");
    c.on_revision_message = record("revision");
    // A fixed clock at 6,000 gives drop events a known time that differs from facts.time.
    c.clock = [] { return 6'000.0; };
    return c;
  }

  // Wraps deliver_commit with fixed 0.01 and 0.2 arguments, this rig's close timing and fresh
  // callbacks; out is a throwaway output. Returns the action number: the tests expect 0 when
  // nothing was delivered and 3 for a plain commit.
  std::uint32_t deliver(std::string_view text, std::string_view reason, const RepairSource* source = nullptr) {
    double out = -1;
    return deliver_commit(commit, text, reason, out, facts, ring, 0.01, 0.2, windows, &close, callbacks(), source);
  }
};

// A repair source pointing back at turn 8, which the Repairs cases expect as the root turn; the
// revision case is the only one that passes from_previous as true.
RepairSource source_of(std::string text, bool from_previous) {
  RepairSource s;
  s.turn_ref = 8;
  s.text = std::move(text);
  s.from_previous = from_previous;
  s.within_general = true;
  s.reason = 1;
  s.gap_ms = 300;
  return s;
}

TEST(CommitDelivery, PlainCommitAndEmptyText) {
  Rig rig;
  // Text that trims to nothing returns 0, emits nothing and leaves the turn open.
  EXPECT_EQ(rig.deliver(" \n\t \r\n", "certain"), 0u);
  EXPECT_TRUE(rig.seen.empty());
  EXPECT_TRUE(rig.commit.open) << "nothing to commit keeps the turn open";

  // The leading spaces and trailing newline are trimmed; two events come out, commit first and
  // message second, both with the trimmed text.
  EXPECT_EQ(rig.deliver("  Could you turn the music down?\n", "certain"), 3u);
  ASSERT_EQ(rig.seen.size(), 2u);
  EXPECT_EQ(rig.seen[0].sink, "commit");
  EXPECT_EQ(rig.seen[0].kind, 3u);
  EXPECT_EQ(rig.seen[0].turn, 9u);
  EXPECT_EQ(rig.seen[0].at, 5'000.0);
  EXPECT_EQ(rig.seen[0].text, "Could you turn the music down?");
  EXPECT_EQ(rig.seen[0].reason, "certain");
  EXPECT_TRUE(rig.seen[0].timed);
  EXPECT_EQ(rig.seen[1].sink, "message");
  EXPECT_EQ(rig.seen[1].text, "Could you turn the music down?");
  EXPECT_FALSE(rig.commit.open);
  EXPECT_EQ(rig.commit.last_commit_at, 5'000.0);
  ASSERT_TRUE(rig.commit.last_commit);
  EXPECT_EQ(rig.commit.last_commit->turn, 9u);
  // A second delivery after the turn closed returns 0 rather than throwing.
  EXPECT_EQ(rig.deliver("more", "certain"), 0u) << "the turn is closed";
}

TEST(CommitDelivery, Refusals) {
  const struct {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string text, reason;
    const char* message;
  } cases[] = {
      {"a 257-byte reason", [](Rig&) {}, "hello there", std::string(257, 'r'), "Commit reason exceeds limit"},
      {"a text over 64 KiB", [](Rig&) {}, std::string(65'537, 'a'), "certain", "Commit text exceeds limit"},
      {"delivering", [](Rig& r) { r.commit.delivering = true; }, "hello", "certain",
       "Commit state requires delivery completion or reset"},
      {"poisoned", [](Rig& r) { r.commit.poisoned = true; }, "hello", "certain",
       "Commit state requires delivery completion or reset"},
      {"a NaN opening time", [](Rig& r) { r.close.opened_at = std::nan(""); }, "hello", "certain",
       "Invalid close timing input"},
  };
  // Each case gets a fresh rig so one refusal can't leak state into the next, and a refusal must
  // emit no events.
  for (const auto& c : cases) {
    Rig rig;
    c.setup(rig);
    try {
      rig.deliver(c.text, c.reason);
      ADD_FAILURE() << c.name << ": delivered";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_TRUE(rig.seen.empty()) << c.name;
  }
  Rig ok;
  // 256 bytes is the longest reason accepted, one under the refused case.
  EXPECT_EQ(ok.deliver("hello there", std::string(256, 'r')), 3u);

  Rig untimed;
  double out = 0;
  try {
    // A null close-timing pointer is refused with invalid_argument, and the turn stays open
    // afterwards.
    deliver_commit(untimed.commit, "hello", "certain", out, untimed.facts, untimed.ring, 0.01, 0.2, untimed.windows,
                   nullptr, untimed.callbacks(), nullptr);
    ADD_FAILURE() << "committed without close timing";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Commit delivery requires close timing");
  }
  EXPECT_TRUE(untimed.commit.open);
}

TEST(CommitDelivery, FilteredTextDrops) {
  Rig rig;
  rig.facts.speech_ms = 40;  // far too little speech for the phrase
  // The phrase comes from phrase_table_entry rather than being spelled out; padded with spaces, it
  // still returns 1 with one kind-2 event carrying filter 3.
  const std::string phrase = phrase_table_entry(6);
  EXPECT_EQ(rig.deliver(" " + phrase + " ", "certain"), 1u);
  ASSERT_EQ(rig.seen.size(), 1u);
  EXPECT_EQ(rig.seen[0].kind, 2u);
  EXPECT_EQ(rig.seen[0].filter, 3u);
  EXPECT_EQ(rig.seen[0].at, 6'000.0) << "a drop is timed by the clock";
  EXPECT_FALSE(rig.commit.open);
  EXPECT_FALSE(rig.commit.last_commit) << "a drop is no commit";
}

TEST(CommitDelivery, Repairs) {
  const struct {
    const char* name;
    RepairSource source;
    std::string text;
    std::uint32_t action;
    std::vector<std::string> sinks;
    std::vector<std::uint32_t> kinds;
  } cases[] = {
      {"merge into the open turn", source_of("I want to go to the", false), "the park please", 4,
       {"commit", "commit", "message"}, {3, 5, 3}},
      {"revision of the previous turn", source_of("I want to go to the", true), "the park please", 5,
       {"commit", "commit", "revision"}, {3, 6, 6}},
      {"absorbed repetition", source_of("I want to go to the park", false), "I want to go to the park", 2,
       {"commit", "commit"}, {3, 4}},
  };
  // Each case expects an action number, the order of sinks that fired and the kind of each event.
  for (const auto& c : cases) {
    Rig rig;
    EXPECT_EQ(rig.deliver(c.text, "certain", &c.source), c.action) << c.name;
    std::vector<std::string> sinks;
    std::vector<std::uint32_t> kinds;
    for (const auto& s : rig.seen) sinks.push_back(s.sink), kinds.push_back(s.kind);
    EXPECT_EQ(sinks, c.sinks) << c.name;
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // Guards the indexing below; every listed case yields at least two events.
    if (rig.seen.size() < 2) continue;
    const Seen& repair = rig.seen[1];
    EXPECT_EQ(repair.root, 8u) << c.name;
    EXPECT_EQ(repair.previous, c.source.text) << c.name;
    ASSERT_TRUE(rig.commit.last_commit) << c.name;
    // After any repair last_commit points at root turn 8 rather than open turn 9, and it holds the
    // repaired text.
    EXPECT_EQ(rig.commit.last_commit->turn, 8u) << c.name << ": the root turn";
    EXPECT_EQ(rig.commit.last_commit->text, repair.text) << c.name;
    // An absorbed repetition is reported on open turn 9 with no continuation; a merge or revision
    // is reported on turn 8 with turn 9 as its continuation, and only the revision sets replace.
    if (c.action == 2) {
      EXPECT_TRUE(repair.absorbed) << c.name;
      EXPECT_EQ(repair.turn, 9u) << c.name;
      EXPECT_TRUE(repair.continuation.empty()) << c.name;
    } else {
      EXPECT_EQ(repair.turn, 8u) << c.name;
      EXPECT_EQ(repair.continuation_turn, 9u) << c.name;
      EXPECT_EQ(repair.continuation, c.text) << c.name;
      EXPECT_EQ(repair.replace, c.action == 5) << c.name;
      EXPECT_EQ(rig.seen[2].turn, 8u) << c.name;
      EXPECT_EQ(rig.seen[2].text, repair.text) << c.name;
      EXPECT_EQ(repair.text, "I want to go to the park please") << c.name;
    }
  }
}

TEST(CommitDelivery, OneShot) {
  Rig rig;
  // build_commit prepares the commit and CommitDelivery sends it; a second deliver on the same
  // object returns false and emits nothing.
  BuiltCommit built = build_commit(rig.commit, "hello there", "certain", rig.facts, rig.ring, 0.01, 0.2, rig.windows,
                                   &rig.close, nullptr);
  CommitDelivery delivery(std::move(built));
  EXPECT_TRUE(delivery.deliver(rig.callbacks(), &rig.commit));
  EXPECT_FALSE(delivery.deliver(rig.callbacks(), &rig.commit)) << "delivered once";
  EXPECT_EQ(rig.seen.size(), 2u);

  // A sink that throws stops the delivery where it is, and it is never retried.
  Rig broken;
  // The first kind-3 sink throws before recording, so the delivery stops with nothing seen.
  broken.throw_on_close = true;
  CommitDelivery half(build_commit(broken.commit, "hello there", "certain", broken.facts, broken.ring, 0.01, 0.2,
                                   broken.windows, &broken.close, nullptr));
  EXPECT_THROW(half.deliver(broken.callbacks(), &broken.commit), std::runtime_error);
  try {
    // After the throw, another deliver raises logic_error instead of sending again.
    half.deliver(broken.callbacks(), &broken.commit);
    ADD_FAILURE() << "retried";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Commit delivery cannot be retried or reentered");
  }
  EXPECT_TRUE(broken.seen.empty());

  Rig through;
  through.throw_on_close = true;
  // Through deliver_commit a throwing sink still propagates, and the delivering flag is cleared on
  // the way out.
  EXPECT_THROW(through.deliver("hello there", "certain"), std::runtime_error);
  EXPECT_FALSE(through.commit.delivering);

  Rig sinkless;
  EndpointTickCallbacks none;
  CommitDelivery lonely(build_commit(sinkless.commit, "hello", "certain", sinkless.facts, sinkless.ring, 0.01, 0.2,
                                     sinkless.windows, &sinkless.close, nullptr));
  // Default callbacks have no sinks: delivery throws invalid_argument, and the turn is still open
  // afterwards.
  EXPECT_THROW(lonely.deliver(none, &sinkless.commit), std::invalid_argument);
  EXPECT_TRUE(sinkless.commit.open);
}

}  // namespace
}  // namespace pimlet
