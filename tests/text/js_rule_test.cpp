/*
 * Exercises Rule, a regular expression over UTF-16 text whose failures are reported as
 * runtime_error, together with replace_first, replace_all, replace_all_text and split. A rule
 * comes either from JavaScript source through from_js, which rewrites \s and '$', or from raw
 * source through the constructor, whose flags are caseless and Unicode mode. The tests check
 * offsets and groups, compile and match errors, the match limit, very long subjects, lone
 * surrogates, moves, and one rule shared by many threads.
 */
#include "text/js_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text/js_string.h"

namespace pimlet::js_text {
namespace {

using Span = std::pair<std::size_t, std::size_t>;

// Renders UTF-16 as UTF-8 for failure messages.
std::string show(std::u16string_view text) { return to_utf8(text); }

// Returns the text of the runtime_error that match throws, or "no error", so a test can compare
// the exact message and code.
std::string match_error(const Rule& rule, std::u16string_view text, std::size_t start) {
    try {
        rule.match(text, start);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// from_js widens \s to blanks such as U+3000, no-break space, BOM and line separator, and leaves
// an escaped or bracketed '$' and an escaped backslash alone. \S, \d and \b keep their non-Unicode
// meaning. A '$' binds only to its own alternative, so cat|dog$ rejects "dogs".
TEST(JsRule, TranslatedJavaScriptSource) {
    const struct {
        const char16_t* source;
        bool caseless;
        std::u16string text;
        bool matches;
    } cases[] = {
        {u"^\\s*hi$", false, u"\u3000\u00A0hi", true},
        {u"^\\s*hi$", false, u"\uFEFF\u2028 hi", true},
        {u"^\\s*hi$", false, u"hi\n", false},  // '$' is the end of input, not before a final newline
        {u"^\\s*hi$", false, u"hi", true},
        {u"\\s", false, u"\u0085", true},  // the translated class holds PCRE2's vertical space \v
        {u"\\s", false, u"\u180E", false},
        {u"^\\S$", false, u"\u00A0", true},  // \S keeps PCRE2's own meaning
        {u"[^\\s]", false, u"\u3000\u2000", false},
        {u"[^\\s]", false, u"\u3000x", true},
        {u"a\\$", false, u"a$", true},
        {u"a\\$", false, u"a", false},
        {u"[$]", false, u"$", true},
        {u"x[\\]$]", false, u"x$", true},  // an escaped ']' keeps the class open, so '$' stays literal
        {u"x[\\]$]", false, u"x]", true},
        {u"\\\\s", false, u"\\s", true},  // an escaped backslash, then a plain 's'
        {u"\\\\s", false, u" ", false},
        {u"^HI\\b", true, u"hi there", true},
        {u"^HI\\b", false, u"hi there", false},
        {u"^\\d+$", false, u"\u0661\u0662", false},  // ASCII digits only without Unicode mode
        {u"cat|dog$", false, u"dogs", false},
        {u"cat|dog$", false, u"hotdog", true},
        {u"", false, u"", true},
    };
    for (const auto& c : cases) {
        const Rule rule = Rule::from_js(c.source, c.caseless);
        // Each rule in this table is expected to run without Unicode mode.
        EXPECT_FALSE(rule.unicode());
        EXPECT_EQ(rule.test(c.text), c.matches) << show(c.source) << " on " << show(c.text);
    }
}

// Both from_js and the raw constructor are expected to throw one fixed message with no library
// code, unlike match errors.
TEST(JsRule, PatternsThatDoNotCompile) {
    const struct {
        const char16_t* pattern;
        bool from_js;
    } cases[] = {
        {u"ab\\", true},  // a lone backslash at the end is passed on unchanged
        {u"(", true},
        {u"[a", false},
        {u"a{2,1}", false},
    };
    for (const auto& c : cases) {
        try {
            if (c.from_js) {
                Rule::from_js(c.pattern, false);
            } else {
                Rule(c.pattern, false, false);
            }
            // Reached only when construction did not throw, which counts as a failure.
            ADD_FAILURE() << show(c.pattern) << " compiled";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Native JS rule compilation failed") << show(c.pattern);
        }
    }
}

// Pairs are half-open UTF-16 offsets, indexed by group number. A group that took no part holds
// Match::unset in both halves and views as null data, as does any group number the pattern lacks,
// so an unset group is told apart from an empty one.
TEST(JsRule, ExecGroupsAndOffsets) {
    const Rule either = Rule::from_js(u"(a)|(b)", false);
    const std::u16string text = u"xxb";
    const Match found = either.exec(text, 0);
    ASSERT_TRUE(found.matched);
    EXPECT_EQ(found.groups[0], Span(2, 3));
    EXPECT_EQ(found.groups[1], Span(Match::unset, Match::unset));
    EXPECT_EQ(found.group(text, 1).data(), nullptr);
    EXPECT_EQ(found.group(text, 2), u"b");
    // The view points into the caller's text, not into a copy.
    EXPECT_EQ(found.group(text, 2).data(), text.data() + 2);
    for (std::size_t unused = 3; unused < 10; ++unused) {
        EXPECT_EQ(found.group(text, unused).data(), nullptr) << unused;
    }

    // exec searches forward from start. A failed search leaves every pair at (0, 0), not at unset.
    const Rule digit = Rule::from_js(u"\\d", false);
    const struct {
        std::u16string text;
        std::size_t start;
        bool matched;
        std::size_t begin;
    } cases[] = {
        {u"a1b2", 0, true, 1},
        {u"a1b2", 2, true, 3},
        {u"a1b2", 4, false, 0},
        {u"", 0, false, 0},
    };
    for (const auto& c : cases) {
        const Match m = digit.exec(c.text, c.start);
        EXPECT_EQ(m.matched, c.matched) << show(c.text) << " from " << c.start;
        if (m.matched) {
            EXPECT_EQ(m.groups[0].first, c.begin);
        } else {
            for (const auto& pair : m.groups) EXPECT_EQ(pair, Span(0, 0));
        }
    }

    // An empty match is found at start == size, but a start past the end throws with the library's
    // code instead of reporting no match.
    const Rule stars = Rule::from_js(u"x*", false);
    EXPECT_TRUE(stars.test(u""));
    const Match at_end = stars.exec(u"abc", 3);
    ASSERT_TRUE(at_end.matched);
    EXPECT_EQ(at_end.groups[0], Span(3, 3));
    EXPECT_EQ(match_error(stars, u"abc", 4), "Native JS rule match failed: -33");
    EXPECT_EQ(match_error(stars, u"", 1), "Native JS rule match failed: -33");
}

// Eight pairs hold the whole match and groups 1 to 7. A text that sets group 8 (h) or group 9 (i)
// makes match throw, while one that sets only groups up to 7 succeeds.
TEST(JsRule, GroupsBeyondTheEightPairs) {
    const Rule many = Rule::from_js(u"(a)(b)(c)(d)(e)(f)(g)(?:(h)|x)(i)?", false);
    const std::u16string text = u"abcdefgx";
    const Match found = many.match(text, 0);
    ASSERT_TRUE(found.matched);
    EXPECT_EQ(found.group(text, 7), u"g");
    EXPECT_EQ(match_error(many, u"abcdefgh", 0), "Native JS rule match failed: 0");
    EXPECT_EQ(match_error(many, u"abcdefgxi", 0), "Native JS rule match failed: 0");
    // The thread's match state stays usable after a failure.
    EXPECT_TRUE(many.test(text));
}

// Each pattern backtracks explosively on forty a's followed by a b, so match is expected to give
// up with an error instead of running on. The same rule still answers a short text afterwards.
TEST(JsRule, RunawayBacktrackingStopsAtTheMatchLimit) {
    const std::u16string text = std::u16string(40, u'a') + u"b";
    for (const char16_t* source : {u"(a+)+$", u"(a|a)+$", u"^(a|aa)+$"}) {
        const Rule rule = Rule::from_js(source, false);
        EXPECT_EQ(match_error(rule, text, 0), "Native JS rule match failed: -47") << show(source);
        EXPECT_TRUE(rule.test(u"aaaa")) << show(source);
    }
}

// A long subject can use up the JIT's stack; the interpreter then answers on its own.
TEST(JsRule, SubjectsThatExhaustTheJitStackStillMatch) {
    const std::u16string filler_a(65000, u'a');
    const std::u16string filler_b(65000, u'b');
    const std::u16string around = filler_a + u" good boy " + filler_b;
    // Spans count UTF-16 units. 65000 a's plus the 8 units of "good boy" give 65008. With the
    // leading space taken by \s, the match ends at 65009 and the b filler stays outside it.
    const struct {
        const char* name;
        Rule rule;
        std::u16string text;
        bool matched;
        Span whole;
    } cases[] = {
        {"group repeated over the filler",
         Rule(u"(?:a|b)*good boy", true, false),
         filler_a + u"good boy",
         true,
         {0, 65008}},
        {"JavaScript source", Rule::from_js(u"(?:\\s|a)*good boy", true), around, true, {0, 65009}},
        {"Unicode mode", Rule(u"(?:a|\\s)*GOOD BOY", true, true), around, true, {0, 65009}},
        {"no match", Rule(u"^(?:a|b)*good boy", false, false), filler_a + filler_b, false, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Match found;
        // Any exception fails the case, since a long subject must still get an answer.
        ASSERT_NO_THROW(found = c.rule.match(c.text, 0));
        EXPECT_EQ(found.matched, c.matched);
        EXPECT_EQ(found.groups[0], c.whole);
        if (c.matched) {
            EXPECT_TRUE(c.rule.test(c.text));
        }
    }
}

// $1, $2, $3 and $8 expand, and a group the pattern lacks gives nothing. $9, $0, $$, $&, $`, $'
// and a lone $ are copied as typed. $12 reads as $1 followed by "2". For x* on axxb, replace_all
// matches the empty string at 0, xx at 1, the empty string at 3 before b, and the empty string at
// the end, giving -a--b-.
TEST(JsRule, Replace) {
    const struct {
        const char16_t* source;
        std::u16string text;
        std::u16string replacement;
        std::u16string first;
        std::u16string all;
    } cases[] = {
        {u"-", u"a-b-c", u"+", u"a+b-c", u"a+b+c"},
        {u"(\\w)(\\d)", u"a1b2", u"$2$1", u"1ab2", u"1a2b"},
        {u"(\\w)(\\d)", u"a1b2", u"$3", u"b2", u""},
        {u"(\\w)(\\d)", u"a1b2", u"$$", u"$$b2", u"$$$$"},
        {u"(\\w)(\\d)", u"a1b2", u"$0$&$`$'$9", u"$0$&$`$'$9b2", u"$0$&$`$'$9$0$&$`$'$9"},
        {u"(\\w)(\\d)", u"a1b2", u"$12", u"a2b2", u"a2b2"},
        {u"(\\w)(\\d)", u"a1b2", u"<$8>", u"<>b2", u"<><>"},
        {u"(\\w)(\\d)", u"a1b2", u"$", u"$b2", u"$$"},
        {u"(x)?y", u"y", u"[$1]", u"[]", u"[]"},
        {u"x*", u"abc", u"-", u"-abc", u"-a-b-c-"},
        {u"x*", u"", u"-", u"-", u"-"},
        {u"x*", u"axxb", u"-", u"-axxb", u"-a--b-"},
        {u"z", u"abc", u"-", u"abc", u"abc"},
        {u"\\s+$", u"hi  \u3000", u"", u"hi", u"hi"},
    };
    for (const auto& c : cases) {
        const Rule rule = Rule::from_js(c.source, false);
        EXPECT_EQ(replace_first(c.text, rule, c.replacement), c.first)
            << show(c.source) << " on " << show(c.text) << " with " << show(c.replacement);
        EXPECT_EQ(replace_all(c.text, rule, c.replacement), c.all)
            << show(c.source) << " on " << show(c.text) << " with " << show(c.replacement);
    }
}

// No $ reference expands here, so $2$1 and $& stay as typed.
TEST(JsRule, ReplaceAllTextCopiesTheReplacementAsTyped) {
    const struct {
        const char16_t* source;
        std::u16string text;
        std::u16string replacement;
        std::u16string all;
    } cases[] = {
        {u"(\\w)(\\d)", u"a1b2", u"$2$1", u"$2$1$2$1"},
        {u"\\s+", u"go  to\u3000 2b", u" ", u"go to 2b"},
        {u"x*", u"ab", u"-", u"-a-b-"},  // an empty match moves on instead of looping
        {u"x*", u"", u"-", u"-"},
        {u"z", u"abc", u"$&", u"abc"},
    };
    for (const auto& c : cases) {
        const Rule rule = Rule::from_js(c.source, false);
        EXPECT_EQ(replace_all_text(c.text, rule, c.replacement), c.all) << show(c.source) << " on " << show(c.text);
    }
}

// Empty fields between separators and at either end are kept. An empty match cuts between
// characters without adding an empty field at the start or end. An empty text yields one empty
// string whether or not the pattern matches it.
TEST(JsRule, Split) {
    const struct {
        const char16_t* source;
        std::u16string text;
        std::vector<std::u16string> parts;
    } cases[] = {
        {u",", u"a,b,,c", {u"a", u"b", u"", u"c"}},
        {u",", u",a", {u"", u"a"}},
        {u",", u"a,", {u"a", u""}},
        {u",", u"abc", {u"abc"}},
        {u"[\\s,]+", u"a, b", {u"a", u"b"}},
        {u"x*", u"abc", {u"a", u"b", u"c"}},
        {u"\\s*", u"a b", {u"a", u"b"}},
        {u",", u"", {u""}},
        {u"x*", u"", {u""}},
    };
    for (const auto& c : cases) {
        const auto parts = split(c.text, Rule::from_js(c.source, false));
        EXPECT_EQ(parts, c.parts) << show(c.source) << " on " << show(c.text);
    }
}

// Offsets stay in the caller's UTF-16 units, and '.' matches a lone surrogate as one unit. In the
// last case, '.' cannot take the lone half at 0 because x must follow it; the pair at 1-2 plus x
// then gives 1 to 4.
TEST(JsRule, UnicodeModeRepairsLoneSurrogatesPerMatch) {
    const Rule rule(u"(.)x", false, true);
    EXPECT_TRUE(rule.unicode());
    const struct {
        std::u16string text;
        std::size_t begin;
        std::size_t end;
    } cases[] = {
        {u"\xD800x", 0, 2},
        {u"ab\xDC00x", 2, 4},
        {u"\U0001F600x", 0, 3},  // '.' takes the whole pair
        {u"\xD800\U0001F600x", 1, 4},
    };
    for (const auto& c : cases) {
        const Match found = rule.match(c.text, 0);
        ASSERT_TRUE(found.matched) << show(c.text);
        EXPECT_EQ(found.groups[0], Span(c.begin, c.end)) << show(c.text);
        const auto group = found.group(c.text, 1);
        EXPECT_EQ(group.data(), c.text.data() + c.begin) << "views the caller's text";
        EXPECT_EQ(group, std::u16string_view(c.text).substr(c.begin, c.end - c.begin - 1));
    }
    EXPECT_EQ(replace_all(u"a\xD800x", rule, u"[$1]"), u"a[\xD800]");

    // Unicode mode also lets \w take é and lets '.' take a whole pair, which a from_js rule does
    // not.
    const Rule word(u"^\\w+$", false, true);
    EXPECT_TRUE(word.test(u"caf\u00E9"));
    EXPECT_FALSE(Rule::from_js(u"^\\w+$", false).test(u"caf\u00E9"));
    EXPECT_FALSE(Rule::from_js(u"^.$", false).test(u"\U0001F600"));
    EXPECT_TRUE(Rule(u"^.$", false, true).test(u"\U0001F600"));
    EXPECT_TRUE(Rule(u"STRASSE", true, true).test(u"stra\u017F\u017Fe"));  // long s folds to s in Unicode mode
}

// In Unicode mode an empty-matching pattern steps over a surrogate pair as one position. Without
// it, the pattern also stops between the two halves, so replace_all and split separate the pair.
TEST(JsRule, UnicodeModeStepsOverWholePairs) {
    const Rule unicode_empty(u"x*", false, true);
    const Rule plain_empty = Rule::from_js(u"x*", false);
    const std::u16string text = u"a\U0001F600";
    EXPECT_EQ(replace_all(text, unicode_empty, u"-"), u"-a-\U0001F600-");
    EXPECT_EQ(replace_all(text, plain_empty, u"-"), u"-a-\xD83D-\xDE00-");
    EXPECT_EQ(split(text, unicode_empty), (std::vector<std::u16string>{u"a", u"\U0001F600"}));
    EXPECT_EQ(split(text, plain_empty), (std::vector<std::u16string>{u"a", u"\xD83D", u"\xDE00"}));
    // A start between the halves of a pair is refused with the library's number, JIT or not.
    EXPECT_EQ(match_error(unicode_empty, text, 2), "Native JS rule match failed: -36");
}

// Rules moved by construction or by assignment stay usable. The caseless flag survives the move,
// as Doggo still matches ^dog.
TEST(JsRule, MovedRulesKeepWorking) {
    std::vector<Rule> rules;
    rules.push_back(Rule::from_js(u"^dog", true));
    rules.push_back(Rule(u"cat$", false, false));
    Rule moved = std::move(rules[0]);
    EXPECT_TRUE(moved.test(u"Doggo"));
    rules[0] = std::move(rules[1]);
    EXPECT_TRUE(rules[0].test(u"a cat"));
    EXPECT_TRUE(rules[0].test(u"a cat\n"));  // raw PCRE2 source keeps PCRE2's own '$', before a final newline too
}

// One shared rule, matched at once from eight threads; each thread's match data is its own.
TEST(JsRule, SharedRuleAcrossThreads) {
    const Rule greeting = Rule::from_js(u"\\b(hi|hello)\\s+(\\w+)", true);
    const Rule unicode(u"(.)!", false, true);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own name and its own offset for the lone surrogate, so match
            // data crossed between threads would show up as a wrong group or a wrong start.
            const std::u16string name = u"pup" + to_utf16(std::to_string(t));
            const std::u16string text = u"well HELLO   " + name + u" and hi there";
            const std::u16string broken = std::u16string(static_cast<std::size_t>(t), u'z') + u"\xD800!";
            for (int i = 0; i < 2000; ++i) {
                const Match m = greeting.match(text, 0);
                if (!m.matched || m.group(text, 2) != name) ++failures;
                // "HELLO   pupN" becomes the name alone and "hi there" becomes "there", because
                // each match, blanks included, is replaced by group 2.
                if (replace_all(text, greeting, u"$2") != u"well " + name + u" and there") ++failures;
                const Match u = unicode.match(broken, 0);
                if (!u.matched || u.groups[0].first != static_cast<std::size_t>(t) || u.group(broken, 1) != u"\xD800") {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Failures from every thread go into one atomic, which is checked once after all threads have
    // joined.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace pimlet::js_text
