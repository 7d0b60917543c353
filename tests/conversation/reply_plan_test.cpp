/*
 * Tests the reply-plan helpers and the command-word rules through tables of cases. Plan cases
 * build a ReplyPlan from a list of actions with plan_of, run canonicalize_plan or resolve_plan,
 * and read the actions back with actions_of for comparison. The command tests check text
 * normalization, command recognition, the play-dead answer and each numbered rule by its role. The
 * last two tests drive whole replies through test::run_reply and check the closing event kinds,
 * the parsed plan, the wants and the length limits.
 */
#include "conversation/reply_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation/command_rules.h"
#include "conversation/reply_rules.h"
#include "tests/support/failure.h"
#include "tests/support/reply_run.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using test::failure;

// Test literals are written as UTF-8, while the code under test takes UTF-16.
std::u16string u16(std::string_view text) { return js_text::utf8_to_utf16(text); }

// The first overload builds an action with no target; the second sets one, so act(u"M", u"t1")
// carries target t1.
ReplyAction act(std::u16string code) { return {std::move(code), std::nullopt}; }
ReplyAction act(std::u16string code, std::u16string target) { return {std::move(code), std::move(target)}; }

// Builds a plan in the shape the code expects: first holds the first action, and rest holds the
// whole list only when there are two or more, so a one-action plan has no rest. The list must not
// be empty, because front() is read first. The lines, offset and from_lines values are fixed so
// the Canonical test can check that they pass through unchanged.
ReplyPlan plan_of(const std::vector<ReplyAction>& actions) {
  ReplyPlan plan;
  plan.first = actions.front();
  if (actions.size() >= 2) plan.rest = actions;
  plan.lines = u"ACT:...";
  plan.offset = 7;
  plan.from_lines = 1;
  return plan;
}

// Reads a plan back as one list, mirroring plan_of: rest when it is present, otherwise first
// alone. Expected lists can then be compared directly.
std::vector<ReplyAction> actions_of(const ReplyPlan& plan) {
  return plan.rest ? *plan.rest : std::vector<ReplyAction>{plan.first};
}

// Each case gives the actions fed to canonicalize_plan and the list it must yield. For example, N
// then S collapses to S alone, a doubled M t1 becomes one, D with target t3 becomes M t3 then D
// without a target, and a lone V t3 becomes M t3.
TEST(ReplyPlan, Canonical) {
  struct Case {
    std::vector<ReplyAction> in, out;
  };
  const Case cases[] = {
      {{act(u"N"), act(u"S")}, {act(u"S")}},
      {{act(u"N"), act(u"N")}, {act(u"N")}},
      {{act(u"N")}, {act(u"N")}},
      {{act(u"S"), act(u"C"), act(u"M", u"t1")}, {act(u"C")}},
      {{act(u"D", u"t3")}, {act(u"M", u"t3"), act(u"D")}},
      {{act(u"F"), act(u"M", u"t2"), act(u"D")}, {act(u"P"), act(u"M", u"t2"), act(u"D")}},
      {{act(u"F"), act(u"M")}, {act(u"F")}},
      {{act(u"M", u"t1"), act(u"M", u"t1")}, {act(u"M", u"t1")}},
      {{act(u"M", u"t1"), act(u"M", u"t2")}, {act(u"M", u"t1"), act(u"M", u"t2")}},
      {{act(u"V", u"t3")}, {act(u"M", u"t3")}},
      {{act(u"S", u"t2")}, {act(u"S")}},
      {{act(u"D", u"t1")}, {act(u"D")}},
      {{act(u"M", u"Castle"), act(u"L", u"around")}, {act(u"M", u"t4"), act(u"L")}},
      {{act(u"L", u"U")}, {act(u"L", u"U")}},
      {{act(u"M", u"\u212aibble")}, {act(u"M", u"t2")}},
      // Four actions are passed through as they are.
      {{act(u"N"), act(u"S"), act(u"D", u"t3"), act(u"C")}, {act(u"N"), act(u"S"), act(u"D", u"t3"), act(u"C")}},
  };
  for (const Case& c : cases) {
    // The trace joins the first code and the input length, e.g. "N2", to tell cases apart in the
    // failure output.
    SCOPED_TRACE(js_text::utf16_to_utf8(c.in.front().code) + std::to_string(c.in.size()));
    const ReplyPlan in = plan_of(c.in);
    const ReplyPlan out = canonicalize_plan(in);
    EXPECT_EQ(actions_of(out), c.out);
    // rest must be set exactly when the result has two or more actions, the same rule plan_of
    // follows.
    EXPECT_EQ(out.rest.has_value(), c.out.size() >= 2);
    // The section's text and place stay with the plan.
    EXPECT_EQ(out.lines, in.lines);
    EXPECT_EQ(out.offset, in.offset);
    // from_lines is compared with the literal 1 that plan_of sets.
    EXPECT_EQ(out.from_lines, 1);
  }
}

// Each case feeds resolve_plan a plan, an optional direct command, the heard words and the spoken
// reply. A direct command replaces the plan. "Look at me" drops the L target only when the spoken
// reply does not refuse. Sleep words turn M t4 into Z t4 unless the words are negated or the reply
// refuses. A wander request adds V after a lone move.
TEST(ReplyPlan, Resolve) {
  struct Case {
    const char* name;
    std::vector<ReplyAction> plan;
    std::optional<ReplyAction> direct;
    std::string words, spoken;
    std::vector<ReplyAction> out;
  };
  const Case cases[] = {
      {"direct command wins", {act(u"S"), act(u"W")}, act(u"C"), "", "", {act(u"C")}},
      {"look at me", {act(u"L", u"C")}, std::nullopt, "Look at me!", "Sure.", {act(u"L")}},
      {"look at me, refused", {act(u"L", u"C")}, std::nullopt, "look at me", "No way.", {act(u"L", u"C")}},
      {"wander after moving", {act(u"M", u"t1")}, std::nullopt, "go explore", "Okay!", {act(u"M", u"t1"), act(u"V")}},
      {"wander, two actions",
       {act(u"M", u"t1"), act(u"W")},
       std::nullopt,
       "go explore",
       "Okay!",
       {act(u"M", u"t1"), act(u"W")}},
      {"sleep in the castle", {act(u"M", u"t4")}, std::nullopt, "Go to sleep.", "Yawn.", {act(u"Z", u"t4")}},
      {"castle and then sleep",
       {act(u"M", u"t4"), act(u"W")},
       std::nullopt,
       "go to your castle and sleep",
       "Fine.",
       {act(u"Z", u"t4")}},
      {"negated first part", {act(u"M", u"t4")}, std::nullopt, "don't bark and sleep", "Fine.", {act(u"M", u"t4")}},
      {"sleep refused", {act(u"M", u"t4")}, std::nullopt, "go to sleep", "Not now!", {act(u"M", u"t4")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ReplyPlan> out = resolve_plan(plan_of(c.plan), c.direct, u16(c.words), u16(c.spoken));
    ASSERT_TRUE(out);
    EXPECT_EQ(actions_of(*out), c.out);
  }
  // With neither a plan nor a direct command, resolve_plan gives no plan.
  EXPECT_FALSE(resolve_plan(std::nullopt, std::nullopt, u"sit", u"Okay"));
  // The spoken text has a length limit: 65537 units throw with this message, while 65536 pass,
  // which shows up as an empty failure message.
  EXPECT_EQ(failure([] { resolve_plan(std::nullopt, std::nullopt, u"", std::u16string(65537, u'a')); }),
            "Action speech limit exceeded");
  EXPECT_EQ(failure([] { resolve_plan(std::nullopt, std::nullopt, u"", std::u16string(65536, u'a')); }), "");
  // build_plan rejects a default-constructed section instead of returning an empty plan.
  EXPECT_EQ(failure([] { build_plan(ActionSection{}); }), "Empty parsed plan");
}

// has_real_target is false for a missing, empty or dash target. A want repeats an action only when
// both code and target match; the want's third field plays no part.
TEST(ReplyPlan, TargetsAndWants) {
  EXPECT_FALSE(has_real_target(act(u"M")));
  EXPECT_FALSE(has_real_target(act(u"M", u"")));
  EXPECT_FALSE(has_real_target(act(u"M", u"-")));
  EXPECT_TRUE(has_real_target(act(u"M", u"t0")));
  EXPECT_TRUE(want_repeats_action({u"B", u"-", u"quiet"}, act(u"B")));
  EXPECT_TRUE(want_repeats_action({u"M", u"t1", u"meal"}, act(u"M", u"t1")));
  EXPECT_FALSE(want_repeats_action({u"M", u"t1", u"meal"}, act(u"M", u"t2")));
  EXPECT_FALSE(want_repeats_action({u"M", u"t1", u"meal"}, act(u"L", u"t1")));
}

// Each case gives raw words, the text normalize_command_text must produce, and the command code
// command_from_words must find, if any. Case, extra blanks, a leading greeting or name, polite
// fillers and punctuation are removed. Words that only contain a command word, such as "stop the
// music", give no command.
TEST(CommandRules, WordsAndCommands) {
  struct Case {
    std::string words;
    std::string normalized;
    std::optional<std::u16string> command;
  };
  const Case cases[] = {
      {"  Stop ", "stop", u"C"},
      {"Hey Pimlet, STOP!", "stop", u"C"},
      {"that's enough, boy", "that's enough", u"C"},
      {"stop the music", "stop the music", std::nullopt},
      {"Can you roll over please?", "roll over", u"T"},
      {"spin around", "spin around", u"A"},
      {"turn the light off", "turn the light off", std::nullopt},
      {"Play   DEAD ", "play dead", std::nullopt},
      {"\tSIT\u00a0\u00a0down\n", "sit down", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(js_text::utf16_to_utf8(normalize_command_text(u16(c.words))), c.normalized);
    const std::optional<ReplyAction> command = command_from_words(u16(c.words));
    EXPECT_EQ(command ? std::optional<std::u16string>(command->code) : std::nullopt, c.command);
    // Commands recognised from words never carry a target.
    if (command) {
      EXPECT_FALSE(command->target);
    }
  }
  // Command input has the same boundary as speech: 65536 units pass and 65537 throw.
  EXPECT_EQ(failure([] { normalize_command_text(std::u16string(65537, u'a')); }), "Action input limit exceeded");
  EXPECT_EQ(failure([] { normalize_command_text(std::u16string(65536, u'a')); }), "");
}

// answer_play_dead answers only words that normalize to "play dead". Trust 0.6 with fear and
// irritation at 0.35 gives Y. Trust 0.59, or 0.36 in either fear or irritation, gives N. Other
// words give no answer.
TEST(CommandRules, PlayDead) {
  struct Case {
    std::string words;
    double trust, fear, irritation;
    std::optional<std::u16string> answer;
  };
  const Case cases[] = {
      {"Play   DEAD ", 0.6, 0.35, 0.35, u"Y"}, {"Play   DEAD ", 0.59, 0.35, 0.35, u"N"},
      {"play dead", 0.9, 0.36, 0.0, u"N"},     {"play dead", 0.9, 0.0, 0.36, u"N"},
      {"play dead", 0.0, 1.0, 1.0, u"N"},      {"play", 1.0, 0.0, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words + " " + std::to_string(c.trust));
    const std::optional<ReplyAction> answer = answer_play_dead(u16(c.words), c.trust, c.fear, c.irritation);
    EXPECT_EQ(answer ? std::optional<std::u16string>(answer->code) : std::nullopt, c.answer);
  }
}

// Each command rule by its role; the noise rules are removed with their first match, so none may match
// the empty string.
TEST(CommandRules, Roles) {
  // Each case names a rule number, a text and whether the rule's pattern must match. For example,
  // rule 5 needs stop at the start, rule 15 matches refusals such as NOPE, rule 17 a leading
  // don't, and rule 20 a compound order ending in sleep.
  struct Case {
    int rule;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {1, "hey ok sit", true},   {1, "heya", false},
      {2, "pimlet, sit", true},  {2, "sit, buddy!", true},
      {2, "boyd", false},        {3, "could you please sit", true},
      {3, "you can sit", false}, {4, "sit!!", true},
      {4, "sit please", true},   {4, "sit", false},
      {5, "stop", true},         {5, "stop it", true},
      {5, "bus stop", false},    {6, "roll over", true},
      {6, "rollover", false},    {7, "turn around", true},
      {7, "turn left", false},   {15, "I won't.", true},
      {15, "NOPE", true},        {15, "Knot a problem", false},
      {17, "DON'T go", true},    {17, "go now", false},
      {18, "look around", true}, {18, "look at me", false},
      {19, "go to sleep", true}, {19, "sleep in your castle", true},
      {19, "sleepy", false},     {20, "go home and sleep", true},
      {20, "sleep", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rule) + " " + c.text);
    EXPECT_EQ(command_rules::matches(c.rule, u16(c.text)), c.matches);
  }
  for (int rule = 1; rule <= 4; ++rule) EXPECT_FALSE(command_rules::matches(rule, u"")) << rule;
  // Rule 20 splits a compound order around "and then" into its two groups, here "go home" and
  // "sleep".
  const js_text::Match parts = command_rules::find(20, u"go home and then sleep", 0);
  ASSERT_TRUE(parts.matched);
  EXPECT_EQ(parts.group(u"go home and then sleep", 1), u"go home");
  EXPECT_EQ(parts.group(u"go home and then sleep", 2), u"sleep");
  // Caseless exactly where the table says so.
  for (int rule = 0; rule < command_rules::rule_count; ++rule) {
    // Only rules 15 to 17 ignore case, which is why "NOPE" and "DON'T go" match while other rules
    // are given lowercase text.
    EXPECT_EQ(command_rules::caseless(rule), rule >= 15 && rule <= 17) << rule;
  }
}

// The final parse through the pipeline: command words, forced plans, errors and wants.
TEST(ReplyPlan, FinalParse) {
  // Each case gives the heard words, the whole model reply, the no_actions flag, the closing event
  // kinds in order, the final plan and the expected wants.
  struct Case {
    const char* name;
    std::string words;
    std::string reply;
    std::uint8_t no_actions;
    std::vector<std::uint32_t> final_kinds;  // kinds 3 to 8, in order
    std::vector<ReplyAction> plan;
    std::vector<ReplyWant> wants;
  };
  const Case cases[] = {
      {"plan and want", "hi", "Hi!\nACT:S\nWANT:E:t2:meal", 0, {5, 6, 7, 8}, {act(u"S")}, {{u"E", u"t2", u"meal"}}},
      {"want repeats the plan",
       "hi",
       "Hi!\nACT:E:t2\nACT:S\nWANT:E:t2:meal",
       0,
       {5, 6, 7, 8},
       {act(u"E", u"t2"), act(u"S")},
       {}},
      {"stop words", "stop", "Hi!\nACT:S", 0, {4, 6, 7, 8}, {act(u"C")}, {}},
      {"section invalid", "hi", "Hi!\nACT:fly", 0, {3, 8}, {}, {}},
      {"forced with an invalid section", "hi", "Hi!\nACT:fly", 1, {5, 6, 7, 8}, {act(u"N")}, {}},
      {"forced drops the want", "hi", "Hi!\nACT:S\nWANT:E:t2:meal", 1, {5, 6, 7, 8}, {act(u"N")}, {}},
      {"no section", "hi", "Just words.", 0, {8}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRequest request = test::reply_request(c.words);
    // Setting no_actions to 1 forces the plan to N alone and drops any want, even when the section
    // is invalid.
    request.no_actions = c.no_actions;
    const test::ReplyRun run = test::run_reply(request, std::vector<std::string>{c.reply});
    ASSERT_EQ(run.error, "");
    std::vector<std::uint32_t> final_kinds;
    // Only kinds 3 to 8 are kept, so streaming events before the close do not affect the
    // comparison.
    for (std::uint32_t kind : run.kinds) {
      if (kind >= 3 && kind <= 8) final_kinds.push_back(kind);
    }
    EXPECT_EQ(final_kinds, c.final_kinds);
    // The final text is the speech before the action section: "Hi!" for the replies that start
    // with it, otherwise the whole plain reply.
    EXPECT_EQ(js_text::utf16_to_utf8(run.final_text), "Hi!" == c.reply.substr(0, 3) ? "Hi!" : "Just words.");
    if (c.plan.empty()) {
      EXPECT_FALSE(run.plan);
    } else {
      ASSERT_TRUE(run.plan);
      EXPECT_EQ(actions_of(*run.plan), c.plan);
    }
    EXPECT_EQ(run.wants, c.wants);
    // Any plan error event must carry reply rule text 21.
    for (const ResponseItem& item : run.events) {
      if (item.kind == ResponseItem::plan_error) {
        EXPECT_EQ(item.text, reply_rules::text(21));
      }
    }
  }
}

// Cleaning may lengthen the spoken text ("bull**" grows back into its word); a reply within its input
// limit is still parsed.
TEST(ReplyPlan, LengthenedSpeechStaysWithinTheLimit) {
  // Pieces of "bull** " (7 units) are added until one more piece plus the 6-unit "\nACT:S" would
  // pass 65536. This keeps the raw reply within the input limit.
  std::string reply;
  while (reply.size() + 7 + 6 <= 65536) reply += "bull** ";
  reply += "\nACT:S";
  ASSERT_LE(reply.size(), 65536u);
  const test::ReplyRun run = test::run_reply(reply, "hi");
  EXPECT_EQ(run.error, "");
  // Each restored word grows from 6 to 8 units, so the final text is longer than the limit, yet no
  // error is raised and the plan is still read.
  EXPECT_GT(run.final_text.size(), 65536u);
  ASSERT_TRUE(run.plan);
  EXPECT_EQ(run.plan->first, act(u"S"));

  // Speech that can never be cut (no blank anywhere) still meets the buffer's limit once cleaning has
  // grown it past the limit.
  std::string unbroken;
  while (unbroken.size() + 7 <= 65536) unbroken += "bull**,";
  // With commas in place of blanks the speech has no cut point, so the restored text overflows the
  // speech buffer and is reported as this error.
  EXPECT_EQ(test::run_reply(unbroken, "hi").error, "Response speech buffer limit exceeded");
}

}  // namespace
}  // namespace pimlet
