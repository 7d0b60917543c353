/*
 * Checks the compiled native rule set. It is built once and shared by every caller. The tests
 * cover what each numbered rule strips or finds in sample replies, and the layout of a match
 * record: byte offsets for each group, a pair of maximum size_t values for a group that took no
 * part, and {0,0} for unused slots or a failed search. They also check how bad offsets and bad
 * patterns turn into exceptions. Builds take a pattern-source function as a template argument, so
 * a source that fails once can show a failed build being retried from rule zero.
 */
#include "text/native_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pimlet {
namespace {

// Runs the callable and returns the what() text of any std::exception it throws, or the literal
// "no exception", so exact messages can be compared with EXPECT_EQ. Exceptions not derived from
// std::exception pass through.
template <class F>
std::string message_of(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

TEST(NativeRules, AllSeventeenCompile) {
    ASSERT_EQ(native_rules().size(), static_cast<std::size_t>(native_rule_count));
    // Equal addresses show that native_rules returns one stored vector instead of compiling a new
    // set on each call.
    EXPECT_EQ(&native_rules(), &native_rules());
}

// What each stripped rule removes and what it must leave alone.
TEST(NativeRules, StripRoles) {
    struct Case {
        int rule;
        std::string input;
        std::string expected;
    };
    // Each case gives a rule number, an input and the exact text strip_native_rule must return.
    // Removals are paired with near misses that must come back unchanged. For example, rule 1 cuts
    // "Pimlet:" and leaves the following space, but keeps "Pimlet is here" and a bare "happy: hi"
    // whole.
    const Case cases[] = {
        {0, "  \n\xE2\x91\xA0 hi", "\xE2\x91\xA0 hi"},
        {0, "hi  ", "hi  "},
        {0, "a b", "a b"},
        {1, "Pimlet: \xE2\x91\xA0 hi", " \xE2\x91\xA0 hi"},
        {1, "**Pimlet (happy):** hi", " hi"},
        {1, "model\n\xE2\x91\xA0 hi", "\xE2\x91\xA0 hi"},
        {1, "Pimlet is here", "Pimlet is here"},
        {1, "happy: hi", "happy: hi"},
        {3, "Sure! *wags tail* Let's go", "Sure! Let's go"},
        {3, "That was *really* fun", "That was *really* fun"},
        {3, "ACT:M:t1", "ACT:M:t1"},
        {4, "**Hi** there", "Hi there"},
        {4, "```json\nx", "\nx"},
        {4, "a*b", "a*b"},
        {8, "Sure... (interrupted)", "Sure"},
        {8, "Well ...", "Well"},
        {8, "Well ... then", "Well ... then"},
        {8, "(paused) hi", "(paused) hi"},
        {9, "SAY: hi", " hi"},
        {9, "(silence)", ""},
        {9, "a sayer", "a sayer"},
        {11, "\xE2\x91\xA3 happy", ""},
        {11, "happy: hi", " hi"},
        {11, "hi\nACT:N:-", "hi"},
        {11, "hi\nACT:nod:-", "hi\nACT:nod:-"},
        {11, "hi\nACT:S:-", "hi\nACT:S:-"},
        {13, " ", ""},
        {13, "\n", ""},
        {13, "a b", "a b"},
        {13, "<bos>hi<eos>", "hi"},
        {13, "  hi there \n", "hi there"},
        {13, "<|turn>user\nhi<turn|>", "user\nhi"},
        {13, "<|image><|image|><image|>", ""},
        {13, "<b>bold</b>", "<b>bold</b>"},
    };
    for (const Case& c : cases) {
        // The trace labels a failure with the rule and input, since every case otherwise fails on
        // the same source line.
        SCOPED_TRACE(std::to_string(c.rule) + ": " + c.input);
        EXPECT_EQ(strip_native_rule(c.rule, c.input), c.expected);
    }
}

// What each tested rule finds and where.
TEST(NativeRules, MatchRoles) {
    struct Case {
        int rule;
        std::string input;
        bool matched;
        std::size_t start;
    };
    // Each case gives the expected result of searching from offset 0 and the byte where group 0
    // starts. For rule 5, the three escaped bytes plus " Hi\n" make 6 bytes, so the action line
    // starts at 6. For rule 12 on "-7", the dash is passed over and the match starts at byte 1.
    const Case cases[] = {
        {2, "Hi!\nHUMAN: more", true, 3},
        {2, "Hi!\nUser\n", true, 3},
        {2, "Hi!\nhuman", false, 0},
        {2, "Hi!\nhuman\n", true, 3},
        {2, "Hi!\nHuman beings are odd", false, 0},
        {2, "ACT:F:player\nSAY: human, run!", false, 0},
        {5, "\xE2\x91\xA0 Hi\nACT:S:-", true, 6},
        {5, "ACT:S:-", true, 0},
        {5, "I act: tough", false, 0},
        {6, "wags tail", true, 0},
        {6, "Barking softly", true, 0},
        {6, "really", false, 0},
        {10, "hi\nACT:S:-", true, 2},
        {10, "hi\nACT:N:-", false, 0},
        {10, "WANT:F:t0:meal", true, 0},
        {10, "ACT:nod:-", true, 0},
        {12, "!!! ...", false, 0},
        {12, "\xE2\x91\xA0", false, 0},
        {12, "\xC3\xA9", true, 0},
        {12, "-7", true, 1},
        {14, "\xE2\x91\xA0 hi", true, 0},
        {14, "hi \xE2\x91\xA0", false, 0},
        {14, "\xE2\x91\xA6 hi", false, 0},
        {15, "hi\nuser\nhello", true, 2},
        {15, "hi<end_of_turn>", true, 2},
        {15, "user said hi", false, 0},
        {16, "\xE2\x91\xA0 hi\n\xE2\x91\xA1 again", true, 0},
        {16, "\xE2\x91\xA0 hi \xE2\x91\xA1 again", false, 0},
        {16, "ACT:F:x\n\xE2\x91\xA0 go", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rule) + ": " + c.input);
        const NativeMatch match = find_native_rule(c.rule, c.input, 0);
        EXPECT_EQ(match.matched, c.matched);
        if (c.matched) {
            // Only the start of group 0 is compared here; end offsets and the other groups are
            // checked in MatchRecord.
            EXPECT_EQ(match.groups[0].first, c.start);
        }
    }
}

TEST(NativeRules, RuleTwoCutsWhereItsFirstGroupEnds) {
    const std::string text = "Hi!\nHUMAN: more";
    const NativeMatch match = find_native_rule(2, text, 0);
    ASSERT_TRUE(match.matched);
    // Group 1 is empty and sits where group 0 starts, at byte 3. Cutting the text at group 1's end
    // therefore keeps "Hi!" and drops the newline and the speaker line.
    EXPECT_EQ(match.groups[1].first, match.groups[0].first);
    EXPECT_EQ(match.groups[1].second, match.groups[0].first);
}

TEST(NativeRules, MatchRecord) {
    const NativeMatch span = find_native_rule(7, "*wags* x", 0);
    ASSERT_TRUE(span.matched);
    // On "*wags* x", group 0 spans bytes 0 to 6. Groups 1 and 3 are the one-byte stars on each
    // side, and group 2 is the word between them.
    EXPECT_EQ(span.groups[0], (std::pair<std::size_t, std::size_t>{0, 6}));
    EXPECT_EQ(span.groups[1], (std::pair<std::size_t, std::size_t>{0, 1}));
    EXPECT_EQ(span.groups[2], (std::pair<std::size_t, std::size_t>{1, 5}));
    EXPECT_EQ(span.groups[3], (std::pair<std::size_t, std::size_t>{5, 6}));

    // A NativeRule can be built directly from a number, a pattern and a caseless flag. In "xb" the
    // first alternative never takes part, so group 1 holds the unset pair. Group 3 lies beyond the
    // pattern's two groups and stays {0,0}.
    const NativeRule either(99, "(a)|(b)", false);
    const NativeMatch second = either.find("xb", 0);
    ASSERT_TRUE(second.matched);
    constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(second.groups[1], (std::pair<std::size_t, std::size_t>{unset, unset}));
    EXPECT_EQ(second.groups[2], (std::pair<std::size_t, std::size_t>{1, 2}));
    EXPECT_EQ(second.groups[3], (std::pair<std::size_t, std::size_t>{0, 0}));

    const NativeMatch none = find_native_rule(5, "no actions here", 0);
    EXPECT_FALSE(none.matched);
    // A search with no match leaves every group pair at {0,0}.
    for (const auto& pair : none.groups) EXPECT_EQ(pair, (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(NativeRules, StartOffsets) {
    const std::string text = "hi ACT";
    // A start equal to the text size is allowed and simply finds nothing, while a start of 3 finds
    // the word at bytes 3 to 6. One byte past the end reaches the engine and comes back as an
    // exception carrying the engine's result code.
    EXPECT_FALSE(find_native_rule(12, text, text.size()).matched);
    EXPECT_TRUE(find_native_rule(12, text, 3).matched);
    EXPECT_EQ(message_of([&] { find_native_rule(12, text, text.size() + 1); }), "Native rule match failed: -33");
    // An empty subject gives no match and no exception.
    EXPECT_FALSE(find_native_rule(12, "", 0).matched);
}

TEST(NativeRules, StripEdges) {
    // Empty input comes back empty, and text with nothing to remove comes back unchanged.
    EXPECT_EQ(strip_native_rule(13, ""), "");
    EXPECT_EQ(strip_native_rule(4, "plain words"), "plain words");
    // Touching matches are all removed.
    EXPECT_EQ(strip_native_rule(13, "<bos><eos><pad>x<|turn><turn|>"), "x");
    // The dedicated rule-13 function is checked on blanks mixed with a token; its expected result
    // keeps one leading space and drops the trailing one.
    EXPECT_EQ(strip_native_rule_13(" <bos> a b "), " a b");

    const NativeRule empty_capable(98, "x*", false);
    // Constructing a rule that can match empty text succeeds. The refusal comes only when strip is
    // called, as a std::logic_error with the exact message "Empty replacement rule".
    EXPECT_EQ(message_of([&] { empty_capable.strip("abc"); }), "Empty replacement rule");
    EXPECT_THROW(empty_capable.strip("abc"), std::logic_error);
}

TEST(NativeRules, CompilationFailureNamesTheRule) {
    // The compilation error names the rule by its number, 5 here, not by its pattern text.
    EXPECT_EQ(message_of([] { NativeRule(5, "(unclosed", false); }), "Native rule compilation failed: 5");
}

// Counts the calls for rule 0, which this test treats as the number of builds begun.
int pattern_builds = 0;

// Rule 3 does not compile during the first build.
std::string_view broken_once(int number) {
    if (number == 0) ++pattern_builds;
    // Only while the first build is running does rule 3 get a pattern that cannot compile; later
    // builds get the shipped pattern.
    if (number == 3 && pattern_builds == 1) return "(";
    return native_rule_pattern(number);
}

TEST(NativeRules, FailedBuildStartsAgainFromRuleZero) {
    // The first call throws and names rule 3. The second call returns the whole set. A count of 2
    // shows that the second build asked for rule 0 again instead of resuming at rule 3.
    EXPECT_EQ(message_of([] { native_rules_built_from<&broken_once>(); }), "Native rule compilation failed: 3");
    EXPECT_EQ(native_rules_built_from<&broken_once>().size(), static_cast<std::size_t>(native_rule_count));
    EXPECT_EQ(pattern_builds, 2);
}

// Being a distinct function, this source gives the thread test its own instantiation of
// native_rules_built_from.
std::string_view stored_copy(int number) { return native_rule_pattern(number); }

// The set is built once while several threads ask for it, and each thread searches with its own match
// data.
TEST(NativeRules, ThreadsShareOneSet) {
    std::vector<const std::vector<NativeRule>*> seen(4, nullptr);
    std::vector<std::string> stripped(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread records the address of the set it received, then strips its own text 200
        // times. Several threads are therefore matching with one compiled rule at the same time.
        // The expected result "thread i" has both tokens and the outer blanks removed.
        threads.emplace_back([&, i] {
            const std::vector<NativeRule>& rules = native_rules_built_from<&stored_copy>();
            seen[i] = &rules;
            std::string text = " <bos>thread " + std::to_string(i) + "<eos> ";
            for (int round = 0; round < 200; ++round) stripped[i] = rules[13].strip(text);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Every thread must have received the same vector, so the set was built once.
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(stripped[i], "thread " + std::to_string(i));
    }
}

}  // namespace
}  // namespace pimlet
