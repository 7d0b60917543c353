/*
 * Tests the maintenance side of a Session: reinstalling with fewer turns or new system text,
 * reset, checked context installs, trimming, saving a context and restoring it in another session,
 * and memory checks against a budget and a hard limit. ControlledModel wraps the fake model so a
 * test can make decoding throw and can set the memory figures a check reads. Rig builds a session
 * on it with the base already installed. Picture records everything a failed operation must leave
 * intact, so rollback is checked by comparing two Pictures. fill gives a session history, a live
 * turn, a block entry and a typing entry for those comparisons.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/model/fake_text_model.h"
#include "brain/session/gemma_context.h"
#include "brain/session/prompt_framing.h"
#include "brain/session/session.h"
#include "tests/support/failure.h"
#include "tests/support/generation_rig.h"
#include "tests/support/session_rig.h"

namespace pimlet::llama {
namespace {

const std::string base = "You are Pimlet, a small dog.";

using test::failure;

// Builds count copies of unit, reserving the final size first.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) text.append(unit);
  return text;
}

// Turns are numbered from 1 with the tag before the number: turns(2, "x") gives "words x1"/"reply
// x1" and "words x2"/"reply x2".
std::vector<HistoryTurn> turns(int count, std::string_view tag = "") {
  std::vector<HistoryTurn> made;
  for (int i = 1; i <= count; ++i)
    made.push_back({"words " + std::string(tag) + std::to_string(i), "reply " + std::string(tag) + std::to_string(i)});
  return made;
}

// The words-only prompt that an install of this system text and history builds.
std::string history_prompt(std::string_view system, const std::vector<HistoryTurn>& history) {
  std::string text = framed_base(system);
  for (const HistoryTurn& turn : history) text = frame_turn(text, turn);
  return text;
}

// Token count under the fixture tokenizer, used to size a model's capacity to an exact prompt.
std::size_t tokens_of(const std::string& text) { return test::fixture_tokenizer().encode(text).size(); }

// The fake model, with a decode failure and extra memory figures on demand.
class ControlledModel final : public TextModel {
 public:
  explicit ControlledModel(std::int32_t capacity) : inner_(capacity) {}
  std::int32_t size() const override { return inner_.size(); }
  std::int32_t capacity() const override { return inner_.capacity(); }
  std::int32_t sliding_window() const override { return inner_.sliding_window(); }
  // Throws before the inner model decodes, so a failed call leaves the inner cache as it was.
  void forward(std::span<const std::int32_t> tokens, LogitsMode mode) override {
    if (fail) throw std::runtime_error("decode failed");
    inner_.forward(tokens, mode);
  }
  const float* logits(std::int32_t row) override { return inner_.logits(row); }
  void truncate(std::int32_t n) override { inner_.truncate(n); }
  std::shared_ptr<const Snapshot::Entry> save() override { return inner_.save(); }
  void restore(std::shared_ptr<const Snapshot::Entry> entry) override { inner_.restore(std::move(entry)); }
  void clear() override { inner_.clear(); }
  void prefill_image(std::span<const std::int32_t> tokens, const ImageInput& image) override {
    inner_.prefill_image(tokens, image);
  }
  void maintain(const std::function<bool()>& stop) override { inner_.maintain(stop); }
  // Keeps the inner report but replaces kv with the test's figure and fills snapshot_bytes from
  // the callback, or 0 when none is set.
  MemoryReport memory() override {
    MemoryReport report = inner_.memory();
    report.kv = kv;
    report.snapshot_bytes = snapshots ? snapshots() : 0;
    return report;
  }

  // When true, every forward throws "decode failed".
  bool fail = false;
  // Model bytes reported by memory(); tests set this per case.
  std::uint64_t kv = 1000;
  std::function<std::uint64_t()> snapshots;  // host snapshot bytes, none when empty

 private:
  FakeTextModel inner_;
};

struct Rig {
  // Defaults: capacity 8192 tokens, a budget of 10 GiB, a hard limit of 12 GiB, keep 24 and slack
  // 17.
  explicit Rig(std::int32_t capacity = 8192, std::uint64_t budget = std::uint64_t{10} << 30,
               std::uint64_t hard_limit = std::uint64_t{12} << 30, std::int32_t keep = 24, std::int32_t slack = 17)
      : model(capacity),
        policy(test::fixture_policy()),
        session(model, nullptr, *policy, nullptr, test::fixture_tokenizer(), {test::fixture_eos}, base, keep, slack,
                budget, hard_limit) {
    // The lock is held only for the install and released when the constructor ends, so tests that
    // need it take it again.
    std::lock_guard<std::mutex> hold(session.lock());
    session.install_base(true, {});
  }
  ControlledModel model;
  std::unique_ptr<GemmaPolicy> policy;
  Session session;
};

// Everything a failed re-shaping must leave as it was.
struct Picture {
  // Cache entries are compared by the text of each key's recipe. A rollback must therefore leave
  // the same keys with the same texts, not just the same prompt.
  std::string base_text, prompt, key, typing_key, last_chat_key, last_chat_prompt;
  std::vector<HistoryTurn> history;
  std::map<std::string, std::string> entries;
  PrefixCache::KeySet pinned;
  std::uint64_t live_turns;
  std::int32_t keep, slack, mode;

  explicit Picture(const Session& s)
      : base_text(s.base_text()),
        prompt(s.prompt_text()),
        key(s.current_key()),
        typing_key(s.typing_key()),
        last_chat_key(s.last_chat_key()),
        last_chat_prompt(s.last_chat_prompt()),
        history(s.turns()),
        pinned(s.cache().pinned()),
        live_turns(s.live_turn_count()),
        keep(s.keep_turns()),
        slack(s.slack_turns()),
        mode(s.context_mode()) {
    for (const std::string& k : s.cache().keys()) entries[k] = s.cache().recipe(k).text;
  }
  bool operator==(const Picture&) const = default;
};

// A session with history, a live turn, a typing entry and a block entry.
void fill(Session& session) {
  // The two installed turns end at "t2" and the live turn at "t3".
  session.install_base(true, turns(2));
  SessionTestAccess::live_turn(session, "mood=calm", "HUMAN\nhi", "Hello!", "r1");
  auto& cache = SessionTestAccess::cache(session);
  // A block entry that opens the next user turn, and a typing entry built on it, so both kinds of
  // non-history entry exist.
  cache.prefill("t4base", session.prompt_text() + "<|turn>user\nmood=calm", session.current_key());
  cache.prefill("t4typing1", session.prompt_text() + "<|turn>user\nmood=calm sit", "t4base");
  SessionTestAccess::set_typing_key(session, "t4typing1");
}

// The maintenance text limit is counted in code points and checked before anything changes. 24,001
// two-byte characters are refused with the Picture intact, while 24,000 pass. A capacity of 32768
// lets the accepted text fit.
TEST(SessionMaintenance, MaintenanceTextLimitComesFirst) {
  Rig rig(32768);
  std::lock_guard<std::mutex> hold(rig.session.lock());
  fill(rig.session);
  const Picture before(rig.session);
  // Code points, not bytes: "é" is two bytes.
  EXPECT_EQ(failure([&] { rig.session.reinstall(24, true, repeat("\xC3\xA9", 24001)); }),
            "Invalid maintenance system text");
  EXPECT_EQ(Picture(rig.session), before);
  EXPECT_EQ(failure([&] { rig.session.reinstall(24, true, repeat("\xC3\xA9", 24000)); }), "");
  EXPECT_EQ(rig.session.base_text(), repeat("\xC3\xA9", 24000));
  // Keep 24 is more than the three turns, so all three stay and the key is "t3".
  EXPECT_EQ(rig.session.current_key(), "t3");
}

// Reinstall keeps the last keep turns: none for a negative keep, and all of them when keep exceeds
// the count. The live turn counts as an ordinary turn. The cache keeps only "sys" and the new
// current key, and the typing key, live span and chat key are cleared.
TEST(SessionMaintenance, ReinstallKeepsTheLastTurns) {
  struct Case {
    const char* name;
    std::int32_t keep;
    bool with_system;
    std::optional<std::string> text;
    int kept;
    const char* system;
    bool sys_reused;
  };
  const Case cases[] = {
      {"two of three", 2, true, std::nullopt, 2, base.c_str(), true},
      {"more than there are", 5, true, std::nullopt, 3, base.c_str(), true},
      {"negative keeps none", -1, true, std::nullopt, 0, base.c_str(), true},
      {"same text given", 3, true, base, 3, base.c_str(), true},
      {"new text", 3, true, "You are a cat.", 3, "You are a cat.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Session& session = rig.session;
    std::lock_guard<std::mutex> hold(session.lock());
    session.install_base(true, turns(2));
    SessionTestAccess::live_turn(session, "mood=calm", "HUMAN\nwords 3", "reply 3", "r1");
    // A typing key with no entry behind it; the reinstall must still clear it.
    SessionTestAccess::set_typing_key(session, "t4typing1");
    const std::uint64_t sys_tokens = session.cache().length("sys");
    const std::uint64_t before = session.prefilled_tokens();
    session.reinstall(c.keep, c.with_system, c.text);

    // The live turn's body lost its "HUMAN" marker line, so it is stored as "words 3".
    const std::vector<HistoryTurn> all = {turns(2)[0], turns(2)[1], {"words 3", "reply 3"}};
    const std::vector<HistoryTurn> kept(all.end() - c.kept, all.end());
    EXPECT_EQ(session.turns(), kept);
    EXPECT_EQ(session.base_text(), c.system);
    EXPECT_EQ(session.prompt_text(), history_prompt(c.system, kept));
    // With no turns kept the current key is "sys"; otherwise it is "t" followed by the count.
    const std::string key = c.kept == 0 ? "sys" : "t" + std::to_string(c.kept);
    EXPECT_EQ(session.current_key(), key);
    EXPECT_EQ(session.cache().keys(), (PrefixCache::KeySet{"sys", key}));
    EXPECT_EQ(session.typing_key(), "");
    EXPECT_EQ(session.live_turn_count(), 0u);
    EXPECT_EQ(session.last_chat_key(), "");
    // Only new tokens are decoded. When the system text is unchanged the "sys" entry is reused, so
    // its tokens are not counted again.
    const std::uint64_t decoded = session.prefilled_tokens() - before;
    EXPECT_EQ(decoded, session.cache().length(key) - (c.sys_reused ? sys_tokens : 0));
  }
}

// With with_system false the prompt is "<bos>" followed by the last two of the three turns, with
// no system framing, while the "sys" entry still holds the framed base.
TEST(SessionMaintenance, ReinstallWithoutTheSystemText) {
  Rig rig;
  Session& session = rig.session;
  std::lock_guard<std::mutex> hold(session.lock());
  session.install_base(true, turns(3));
  session.reinstall(2, false, std::nullopt);
  std::string expected = "<bos>";
  for (const HistoryTurn& turn : turns(3, "")) {
    if (turn.user != "words 1") expected = frame_turn(expected, turn);
  }
  EXPECT_EQ(session.prompt_text(), expected);
  EXPECT_EQ(session.current_key(), "t2");
  EXPECT_TRUE(session.cache().has_text("sys", framed_base(base)));
}

// Capacity is set to exactly the tokens of the longer system text plus the last three turns. The
// asserts show that all five turns fit with the short text and four do not fit with the long one,
// so the reinstall drops the two oldest turns rather than failing.
TEST(SessionMaintenance, ReinstallDropsTheOldestTurnsThatDoNotFit) {
  const std::string longer = base + repeat(" It likes long walks in the park.", 12);
  const std::vector<HistoryTurn> five = turns(5, "and a few more words ");
  const std::vector<HistoryTurn> last_three(five.end() - 3, five.end());
  const std::vector<HistoryTurn> last_four(five.end() - 4, five.end());
  const std::size_t capacity = tokens_of(history_prompt(longer, last_three));
  ASSERT_LE(tokens_of(history_prompt(base, five)), capacity);
  ASSERT_GT(tokens_of(history_prompt(longer, last_four)), capacity);

  Rig rig(static_cast<std::int32_t>(capacity));
  Session& session = rig.session;
  std::lock_guard<std::mutex> hold(session.lock());
  session.install_base(true, five);
  session.reinstall(5, true, longer);
  EXPECT_EQ(session.turns(), last_three);
  EXPECT_EQ(session.current_key(), "t3");
  EXPECT_EQ(session.prompt_text(), history_prompt(longer, last_three));
}

// Each failure, whether a base too long for the context or a decode that throws, must leave the
// Picture unchanged and the model empty.
TEST(SessionMaintenance, FailedReinstallRollsEverythingBack) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool model_fails;
    const char* error;
  };
  const Case cases[] = {
      {"the base alone does not fit", repeat("word ", 4000), false,
       "Gemma prefix plus reply budget exceeds context capacity"},
      {"the model fails", std::string("You are a cat."), true, "decode failed"},
      {"the model fails on the same text", std::nullopt, true, "decode failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Session& session = rig.session;
    std::lock_guard<std::mutex> hold(session.lock());
    fill(session);
    const Picture before(session);
    rig.model.fail = c.model_fails;
    EXPECT_EQ(failure([&] { session.reinstall(1, true, c.text); }), c.error);
    EXPECT_EQ(Picture(session), before);
    // The model is cleared even though the operation threw.
    EXPECT_EQ(rig.model.size(), 0);
    // The session still works: the next install builds on the entries it kept.
    rig.model.fail = false;
    // Keeping one of the three turns lands on "t1".
    session.reinstall(1, true, std::nullopt);
    EXPECT_EQ(session.current_key(), "t1");
  }
}

// reset bumps both the foreground and the background interrupt counters by one, empties the
// history, and leaves only the "sys" entry for the new system text.
TEST(SessionMaintenance, ResetInterruptsAndEmptiesTheHistory) {
  Rig rig;
  Session& session = rig.session;
  {
    // Scoped so the lock is released before reset runs.
    std::lock_guard<std::mutex> hold(session.lock());
    session.install_base(true, turns(3));
  }
  const std::uint64_t foreground = session.foreground_interrupts(), background = session.background_interrupts();
  session.reset(std::string("You are a puppy."));
  EXPECT_EQ(session.foreground_interrupts(), foreground + 1);
  EXPECT_EQ(session.background_interrupts(), background + 1);
  EXPECT_TRUE(session.turns().empty());
  EXPECT_EQ(session.current_key(), "sys");
  EXPECT_EQ(session.prompt_text(), framed_base("You are a puppy."));
  EXPECT_EQ(session.cache().keys(), PrefixCache::KeySet{"sys"});
}

// install_context refuses keep 0 or above 1024, slack -1 or above 1024, a mode outside 0 to 2,
// 1025 turns, or 24,001 code points here. The same 30,000 code points pass with mode 2 and keep
// 24, slack 17, but fail with mode 1 and keep 16, slack 8, so the allowed text length is not one
// fixed number.
TEST(SessionMaintenance, ContextChecks) {
  const std::string thirty_thousand = repeat("\xC3\xA9", 30000);
  struct Case {
    const char* name;
    GemmaContext context;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"jar", {base, turns(3), 24, 17, 0}, true},
      {"office with a long prompt", {thirty_thousand, {}, 24, 17, 2}, true},
      {"web game with the same prompt", {thirty_thousand, {}, 16, 8, 1}, false},
      {"edges", {base, turns(2), 1024, 1024, 1}, true},
      {"keep 0", {base, {}, 0, 8, 0}, false},
      {"keep 1025", {base, {}, 1025, 8, 0}, false},
      {"slack -1", {base, {}, 24, -1, 0}, false},
      {"slack 1025", {base, {}, 24, 1025, 0}, false},
      {"mode 3", {base, {}, 24, 8, 3}, false},
      {"mode -1", {base, {}, 24, 8, -1}, false},
      {"1025 turns", {base, std::vector<HistoryTurn>(1025, HistoryTurn{"a", "b"}), 24, 8, 0}, false},
      {"24,001 code points", {repeat("\xC3\xA9", 24001), {}, 24, 8, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity of 40000 is large enough for the 30,000-code-point prompt to install.
    Rig rig(40000);
    Session& session = rig.session;
    const Picture before(session);
    const std::uint64_t interrupts = session.foreground_interrupts();
    // Every refusal carries the same message.
    EXPECT_EQ(failure([&] { session.install_context(c.context); }), c.valid ? "" : "Invalid conversation context");
    EXPECT_FALSE(session.cancel_requested());
    if (!c.valid) {
      EXPECT_EQ(Picture(session), before);
      EXPECT_EQ(session.foreground_interrupts(), interrupts);  // refused before anything happened
      continue;
    }
    // An accepted context interrupts foreground work once.
    EXPECT_EQ(session.foreground_interrupts(), interrupts + 1);
    EXPECT_EQ(session.base_text(), c.context.text);
    EXPECT_EQ(session.turns(), c.context.turns);
    EXPECT_EQ(session.keep_turns(), c.context.keep);
    EXPECT_EQ(session.slack_turns(), c.context.slack);
    EXPECT_EQ(session.context_mode(), c.context.mode);
    EXPECT_EQ(session.prompt_text(), history_prompt(c.context.text, c.context.turns));
    const GemmaContext read = session.current_context();
    EXPECT_EQ(read.text, c.context.text);
    EXPECT_EQ(read.turns, c.context.turns);
    EXPECT_EQ(read.mode, c.context.mode);
  }
}

TEST(SessionMaintenance, FailedContextInstallRollsBack) {
  Rig rig;
  Session& session = rig.session;
  {
    std::lock_guard<std::mutex> hold(session.lock());
    fill(session);
  }
  const Picture before(session);
  rig.model.fail = true;
  EXPECT_EQ(failure([&] { session.install_context({"You are a cat.", turns(1), 8, 8, 1}); }), "decode failed");
  EXPECT_EQ(Picture(session), before);
  // A failed install leaves no cancel request behind.
  EXPECT_FALSE(session.cancel_requested());
  EXPECT_EQ(rig.model.size(), 0);
}

// trim keeps the last keep turns; a keep above the count keeps them all, and 0 empties the list.
TEST(SessionMaintenance, TrimKeepsTheLastTurns) {
  const std::vector<HistoryTurn> five = turns(5);
  GemmaContext context{base, five, 3, 8, 0};
  context.trim();
  EXPECT_EQ(context.turns, std::vector<HistoryTurn>(five.begin() + 2, five.end()));
  context.keep = 10;
  context.trim();
  EXPECT_EQ(context.turns.size(), 3u);
  context.keep = 0;
  context.trim();
  EXPECT_TRUE(context.turns.empty());
}

// The logits that follow the whole text of the session's current key.
std::vector<float> next_logits(Session& session, TextModel& model) {
  // prepare gives the saved snapshot to start from and the tokens still to decode after it.
  PrefixCache::Resume resume = SessionTestAccess::cache(session).prepare(session.current_key(), false);
  model.restore(resume.snapshot);
  model.forward(resume.tokens, LogitsMode::last);
  const float* row = model.logits(-1);
  // The row belongs to the model, so it is copied before clear empties the model.
  std::vector<float> copy(row, row + vocab_size);
  model.clear();
  return copy;
}

// A context saved from one session is restored into another that holds different history. The
// restore gives back the turns, system text, keep, slack and mode, with only "sys" and the current
// key pinned. Without a live span it is exact down to the next logits; with one, the span comes
// back rebuilt as words only under "t4".
TEST(SessionMaintenance, SavedContextComesBackInANewSession) {
  struct Case {
    const char* name;
    bool live;
    std::int32_t mode;
  };
  const Case cases[] = {{"history", false, 0}, {"game context", false, 1}, {"live span", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig first;
    first.session.install_context({"You are a cat.", turns(3), 12, 4, c.mode});
    if (c.live) {
      std::lock_guard<std::mutex> hold(first.session.lock());
      SessionTestAccess::live_turn(first.session, "mood=calm", "HUMAN\nwords 4", "reply 4", "r1");
    }
    // saved.live records whether the span was open when saved.
    const Session::Saved saved = first.session.save_context();
    EXPECT_EQ(saved.live, c.live);
    EXPECT_EQ(saved.system_entry.has_value(), true);

    Rig second;
    {
      std::lock_guard<std::mutex> hold(second.session.lock());
      // Six other turns that the restore must replace.
      second.session.install_base(true, turns(6, "other "));
    }
    second.session.restore_context(saved);
    Session& restored = second.session;
    EXPECT_EQ(restored.turns(), first.session.turns());
    EXPECT_EQ(restored.base_text(), "You are a cat.");
    EXPECT_EQ(restored.keep_turns(), 12);
    EXPECT_EQ(restored.slack_turns(), 4);
    EXPECT_EQ(restored.context_mode(), c.mode);
    EXPECT_EQ(restored.typing_key(), "");
    EXPECT_EQ(restored.live_turn_count(), 0u);
    EXPECT_FALSE(restored.cancel_requested());
    EXPECT_EQ(restored.cache().pinned(), (PrefixCache::KeySet{"sys", restored.current_key()}));
    if (c.live) {
      // A live span is rebuilt as words only.
      EXPECT_EQ(restored.current_key(), "t4");
      EXPECT_EQ(restored.prompt_text(), history_prompt("You are a cat.", first.session.turns()));
    } else {
      EXPECT_EQ(restored.current_key(), first.session.current_key());
      EXPECT_EQ(restored.prompt_text(), first.session.prompt_text());
      EXPECT_EQ(next_logits(restored, second.model), next_logits(first.session, first.model));
    }
  }
}

// An entry adopted from tokens and a snapshot has no recipe, so save_context cannot replay it and
// fails with that message.
TEST(SessionMaintenance, SaveNeedsAReplayRecipe) {
  Rig rig;
  {
    std::lock_guard<std::mutex> hold(rig.session.lock());
    rig.session.install_base(true, turns(1));
    // The same state made elsewhere and adopted: it has no recipe to replay.
    const std::vector<std::int32_t> tokens = test::fixture_tokenizer().encode(rig.session.prompt_text());
    // The snapshot is taken after every token but the last.
    rig.model.forward(std::span(tokens).first(tokens.size() - 1), LogitsMode::none);
    SessionTestAccess::cache(rig.session).adopt("t1", rig.session.prompt_text(), tokens, rig.model.save());
    rig.model.clear();
  }
  EXPECT_EQ(failure([&] { rig.session.save_context(); }), "Imported prefix has no replay recipe");
}

TEST(SessionMaintenance, MemoryBudgetEvictsTypingEntriesLast) {
  Rig rig(8192, /*budget=*/500);
  Session& session = rig.session;
  std::lock_guard<std::mutex> hold(session.lock());
  fill(session);
  auto& cache = SessionTestAccess::cache(session);
  cache.prefill("stray", session.prompt_text() + "x", session.current_key());
  const std::size_t pinned_entries = session.cache().pinned().size();
  // Snapshot bytes follow the entry count, so each drop lowers the next figure.
  rig.model.snapshots = [&] { return 10 * session.cache().size(); };  // 10 bytes an entry

  struct Case {
    std::uint64_t kv;  // model bytes measured by the check
    std::size_t entries;
    std::uint64_t passes;
    const char* typing_key;
  };
  // With a 500-byte budget, a first eviction pass drops entries other than typing ones and a
  // second also drops the typing entry and its block, clearing the typing key. At kv 440 that
  // gives 440 + 70 = 510, and dropping "stray" reaches 500 in one pass. At kv 600 the model alone
  // is over, so both passes run.
  const Case cases[] = {
      {100, pinned_entries + 3, 0, "t4typing1"},  // 170 bytes: within the budget
      {440, pinned_entries + 2, 1, "t4typing1"},  // 510: dropping "stray" is enough
      {600, pinned_entries, 2, ""},               // the model alone is over the budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kv);
    rig.model.kv = c.kv;
    const Session::MemoryReport report = session.check_memory();
    EXPECT_EQ(report.entries, c.entries);
    EXPECT_EQ(session.cache().size(), c.entries);
    EXPECT_EQ(report.eviction_passes, c.passes);
    EXPECT_EQ(session.typing_key(), c.typing_key);
    EXPECT_EQ(report.model_bytes, c.kv);
    EXPECT_FALSE(report.over_limit);
  }
  // The drop counters total every earlier check; this check finds nothing left to drop.
  const Session::MemoryReport last = session.check_memory();
  EXPECT_EQ(last.dropped_keeping_typing, 1u);  // "stray"
  EXPECT_EQ(last.dropped_all, 2u);             // the block and the typing entry
  EXPECT_TRUE(session.cache().contains("sys"));
  EXPECT_TRUE(session.cache().contains(session.current_key()));
}

// Each check compares its own fresh measurement with the hard limit, while the peaks keep the
// highest figure seen. With no snapshot callback the total equals the model bytes.
TEST(SessionMaintenance, HardLimitUsesTheCurrentMeasurement) {
  Rig rig(8192, std::uint64_t{10} << 30, /*hard_limit=*/5000);
  Session& session = rig.session;
  std::lock_guard<std::mutex> hold(session.lock());
  session.install_base(true, turns(2));
  SessionTestAccess::cache(session).prefill("stray", session.prompt_text() + "x", "t2");
  struct Case {
    std::uint64_t kv;
    bool over;
    std::uint64_t peak_model;
    std::uint64_t peak_total;
  };
  // Each check measures first: the figure of the previous check never decides.
  const Case cases[] = {{1000, false, 1000, 1000}, {6000, true, 6000, 6000}, {2000, false, 6000, 6000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kv);
    rig.model.kv = c.kv;
    const Session::MemoryReport report = session.check_memory();
    EXPECT_EQ(report.over_limit, c.over);
    EXPECT_EQ(report.limit_test_bytes, c.kv);
    EXPECT_EQ(report.model_bytes, c.kv);
    EXPECT_EQ(report.peak_model_bytes, c.peak_model);
    EXPECT_EQ(report.peak_total_bytes, c.peak_total);
    EXPECT_EQ(report.total_bytes, c.kv);
    EXPECT_EQ(report.hard_limit, 5000u);
  }
  // Going over the hard limit dropped the unpinned "stray" entry, which dropped_all counts.
  EXPECT_FALSE(session.cache().contains("stray"));
  EXPECT_EQ(session.check_memory().dropped_all, 1u);
}

}  // namespace
}  // namespace pimlet::llama
