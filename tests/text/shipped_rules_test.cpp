// Every rule the program ships, compiled with the options its engine uses: the capture groups stay
// within what the match records hold, and the rules that are stripped, replaced or used to split never
// match the empty string (a strip would throw on every reply, a split would not advance).

#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "brain/session/game_text_rules.h"
#include "conversation/reply_rules.h"
#include "text/code_units.h"
#include "text/js_string.h"
#include "text/native_rules.h"

namespace pimlet {
namespace {

// Holds whether the pattern compiled, its capture-group count and the engine's minimum subject
// length in code units. When compilation fails, the counts stay at zero.
struct Compiled {
    bool ok = false;
    uint32_t captures = 0;
    uint32_t min_length = 0;
};

// Compiles in UTF-8 mode, adding PCRE2_CASELESS when the rule asks for it, reads the two
// pattern-info values and frees the code. Compile errors are not reported beyond ok being false.
Compiled compile8(std::string_view pattern, bool caseless) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code_8* code = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(pattern.data()), pattern.size(),
                                         PCRE2_UTF | (caseless ? PCRE2_CASELESS : 0u), &error, &offset, nullptr);
    Compiled result;
    if (code == nullptr) return result;
    result.ok = true;
    pcre2_pattern_info_8(code, PCRE2_INFO_CAPTURECOUNT, &result.captures);
    pcre2_pattern_info_8(code, PCRE2_INFO_MINLENGTH, &result.min_length);
    pcre2_code_free_8(code);
    return result;
}

// The 16-bit form is compiled without PCRE2_UTF, so its minimum length and matches are counted in
// UTF-16 code units.
Compiled compile16(std::u16string_view pattern, bool caseless) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code_16* code = pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(pattern.data()), pattern.size(),
                                           caseless ? PCRE2_CASELESS : 0u, &error, &offset, nullptr);
    Compiled result;
    if (code == nullptr) return result;
    result.ok = true;
    pcre2_pattern_info_16(code, PCRE2_INFO_CAPTURECOUNT, &result.captures);
    pcre2_pattern_info_16(code, PCRE2_INFO_MINLENGTH, &result.min_length);
    pcre2_code_free_16(code);
    return result;
}

// Texts of every shape the rules meet: jar replies, game replies, partial streams, empty text.
const std::string samples[] = {
    "",
    " ",
    "\n",
    "\xE2\x91\xA3 happy\nOh, you're back! *wags tail*\nACT:W:-\nACT:M:t4\nWANT:F:t0:meal",
    "ACT:F:player\nSAY: Right behind you.",
    "ACT:G:o12:{\"a\":1; \"b\":2};ACT:S:-\nSAY:\nSAY: \"Got it\"\n",
    "Pimlet: Sure... (interrupted)\nHUMAN: hi",
    "<bos><|turn>model\nhello<turn|>",
    "1. **ACT:M:o7**\n```json\nAction: Z:-\nSAY: Pimlet: quiet now\nACT:C:-",
    "bull** T_SUCCESS_D__Pimlet_ command-queueing (inter",
};

// Rules listed in these sets get the non-empty checks below; the others only have to compile and
// stay within the capture limit.
std::set<int> forbidden_native = {0, 1, 3, 4, 7, 8, 9, 11, 13};
std::set<int> forbidden_game = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 19, 21, 24};
std::set<int> forbidden_reply = {5, 7, 9, 19};

TEST(ShippedRules, NativeRules) {
    for (int number = 0; number < native_rule_count; ++number) {
        SCOPED_TRACE(number);
        const Compiled rule = compile8(native_rule_pattern(number), native_rule_caseless(number));
        ASSERT_TRUE(rule.ok);
        EXPECT_LE(rule.captures, 3u);
        // Rule 2 needs a group 1, which RuleTwoCutsWhereItsFirstGroupEnds reads. Rule 7 needs
        // groups 1 to 3, which MatchRecord reads.
        if (number == 2) {
            EXPECT_GE(rule.captures, 1u);
        }
        if (number == 7) {
            EXPECT_GE(rule.captures, 3u);
        }
        if (!forbidden_native.contains(number)) continue;
        // A minimum length of at least 1 is the engine's static guarantee. The sample scan below
        // checks it again on real matches, requiring start < end.
        EXPECT_GE(rule.min_length, 1u);
        for (const std::string& sample : samples) {
            // The offset runs up to the sample size inclusive, so an empty match at the very end
            // would also be caught.
            for (std::size_t at = 0; at <= sample.size(); ++at) {
                // Offsets inside a multi-byte UTF-8 character are skipped because a UTF-mode
                // search refuses to start mid-character.
                if (at < sample.size() && is_utf8_continuation(sample[at])) continue;
                const NativeMatch match = find_native_rule(number, sample, at);
                if (match.matched) {
                    EXPECT_LT(match.groups[0].first, match.groups[0].second) << sample;
                }
            }
        }
    }
}

TEST(ShippedRules, GameRules) {
    for (int number = 0; number < llama::game_rule_count; ++number) {
        SCOPED_TRACE(number);
        const Compiled rule = compile8(llama::game_rule_pattern(number), llama::game_rule_caseless(number));
        ASSERT_TRUE(rule.ok);
        EXPECT_LE(rule.captures, 3u);
        if (!forbidden_game.contains(number)) continue;
        EXPECT_GE(rule.min_length, 1u);
        for (const std::string& sample : samples) {
            for (std::size_t at = 0; at <= sample.size(); ++at) {
                if (at < sample.size() && is_utf8_continuation(sample[at])) continue;
                const llama::GameRuleMatch match = llama::find_game_rule(number, sample, at);
                if (match.matched) {
                    EXPECT_LT(match.groups[0].first, match.groups[0].second) << sample;
                }
            }
        }
    }
    // The groups the callers read exist.
    EXPECT_EQ(compile8(llama::game_rule_pattern(0), false).captures, 2u);
    EXPECT_EQ(compile8(llama::game_rule_pattern(14), false).captures, 3u);
}

TEST(ShippedRules, ReplyRules) {
    // compile must yield exactly one compiled rule per reply rule number.
    EXPECT_EQ(reply_rules::compile().size(), static_cast<std::size_t>(reply_rules::rule_count));
    for (int number = 0; number < reply_rules::rule_count; ++number) {
        SCOPED_TRACE(number);
        const Compiled rule = compile16(reply_rules::text(number), reply_rules::caseless(number));
        ASSERT_TRUE(rule.ok);
        // Reply rules may have up to 7 capture groups, against 3 for the 8-bit rules.
        EXPECT_LE(rule.captures, 7u);
        if (!forbidden_reply.contains(number)) continue;
        EXPECT_GE(rule.min_length, 1u);
        for (const std::string& sample : samples) {
            // Each sample is converted to UTF-16 once, and every code-unit offset is tried, since
            // this engine runs without UTF mode.
            const std::u16string text = js_text::utf8_to_utf16(sample);
            for (std::size_t at = 0; at <= text.size(); ++at) {
                const js_text::Match match = reply_rules::find(number, text, at);
                if (match.matched) {
                    EXPECT_LT(match.groups[0].first, match.groups[0].second) << sample;
                }
            }
        }
    }
    // Each pair gives a reply rule number and the fewest capture groups its readers need; for
    // example, rule 9 must have at least 3.
    const std::pair<int, uint32_t> groups_read[] = {{9, 3}, {14, 1}, {17, 2}, {18, 3}};
    for (const auto& [number, wanted] : groups_read) {
        EXPECT_GE(compile16(reply_rules::text(number), reply_rules::caseless(number)).captures, wanted) << number;
    }
}

// Degenerate model output (long runs of blanks, stars or braces) must not drive a rule into the
// engine's match limit, which would turn into an error on the reply.
TEST(ShippedRules, LongDegenerateTextsStayWithinTheMatchLimit) {
    // The inputs include 20000 blanks, 3000 "* " pairs (6000 bytes), 5000 opening braces and 5000
    // stars, each placed around the markers the rules look for.
    const std::string blanks(20000, ' ');
    std::string stars;
    for (int i = 0; i < 3000; ++i) stars += "* ";
    const std::string texts[] = {
        blanks + "x",
        "x" + blanks + "x\n",
        stars + "x",
        "\nACT:" + blanks + "x",
        "ACT:F:" + std::string(5000, '{') + " ACT:S:-",
        "Pimlet" + blanks + "x",
        "ACT:" + blanks + "N" + blanks + ":" + blanks + "-" + blanks + "x",
        std::string(5000, '*') + "x",
        "\xE2\x91\xA0" + std::string(20000, 'a') + "\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 12));
        for (int number = 0; number < native_rule_count; ++number) {
            // Every text goes through every rule of all three engines from offset 0; the UTF-16
            // copy is made once per text.
            EXPECT_NO_THROW(find_native_rule(number, text, 0)) << number;
        }
        for (int number = 0; number < llama::game_rule_count; ++number) {
            EXPECT_NO_THROW(llama::find_game_rule(number, text, 0)) << number;
        }
        const std::u16string wide = js_text::utf8_to_utf16(text);
        for (int number = 0; number < reply_rules::rule_count; ++number) {
            EXPECT_NO_THROW(reply_rules::find(number, wide, 0)) << number;
        }
    }
}

}  // namespace
}  // namespace pimlet
