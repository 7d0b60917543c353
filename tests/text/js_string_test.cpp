/*
 * Checks the JavaScript-style text helpers against fixed tables and exhaustive sweeps. It covers
 * white-space tests and trimming, number-to-text and text-to-number conversion, lower-casing,
 * UTF-8/UTF-16 conversion, searching, joining, splitting and word extraction. Lower-casing is
 * compared with ICU's root-locale result for every code point in several contexts, and number
 * conversion is checked by a random round trip through text. The Words record is copied and moved
 * in every way to show its views stay inside its own text. The locale test re-runs this binary as
 * a child under a freshly built German locale, and the child test does its work only when launched
 * that way.
 */
#include "text/js_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

#include <unicode/ustring.h>

namespace pimlet::js_text {
namespace {

// Converts to UTF-8 only so failing cases print readably in gtest messages; to_utf8 is itself
// checked further down.
std::string show(std::u16string_view text) { return to_utf8(text); }

TEST(JsString, WhiteSpaceSetIsExactlyJavaScripts) {
    const std::vector<char16_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,   0x1680, 0x2000,
                                          0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                          0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
    int count = 0;
    // Walks all 65,536 code units, so any unit wrongly treated as space, or any listed one missed,
    // is reported with its hex value.
    for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const bool expected = std::find(spaces.begin(), spaces.end(), unit) != spaces.end();
        EXPECT_EQ(is_space(static_cast<char16_t>(unit)), expected) << std::hex << unit;
        count += is_space(static_cast<char16_t>(unit)) ? 1 : 0;
    }
    // The total guards the table too: 25 units are listed, and exactly 25 must be classified as
    // space.
    EXPECT_EQ(count, 25);
}

TEST(JsString, Trim) {
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"", u""},
        {u" \t\n ", u""},
        {u"\u3000\uFEFFhi there\u00A0\u2029", u"hi there"},
        {u"\u0085x\u180E", u"\u0085x\u180E"},  // not JavaScript white space
        {u"a", u"a"},
    };
    // The owning and the view-returning trim must agree on every case, including all-space input
    // that trims to empty.
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << show(c.in);
        EXPECT_EQ(trim_view(c.in), std::u16string_view(c.out)) << show(c.in);
    }
}

TEST(JsString, NumberToString) {
    // Expected texts use the fewest digits that read back: negative zero prints as 0, and 0.1 +
    // 0.2 needs all seventeen digits of 0.30000000000000004.
    const struct {
        double value;
        const char16_t* text;
    } cases[] = {
        {0.0, u"0"},
        {-0.0, u"0"},
        {100, u"100"},
        {1e21, u"1e+21"},
        {1e20, u"100000000000000000000"},
        {1.2345678901234568e20, u"123456789012345680000"},
        {0.1, u"0.1"},
        {0.000001, u"0.000001"},
        {1e-7, u"1e-7"},
        {1.5e-7, u"1.5e-7"},
        {-2.5, u"-2.5"},
        {123.456, u"123.456"},
        {-1e-300, u"-1e-300"},
        {5e-324, u"5e-324"},
        {0.1 + 0.2, u"0.30000000000000004"},
        {std::numeric_limits<double>::max(), u"1.7976931348623157e+308"},
        {9007199254740993.0, u"9007199254740992"},
        {std::nan(""), u"NaN"},
        {std::numeric_limits<double>::infinity(), u"Infinity"},
        {-std::numeric_limits<double>::infinity(), u"-Infinity"},
        // Powers of two where the fewest "%.*e" digits that read back are one more than JavaScript's.
        {std::ldexp(1.0, -1017), u"7.120236347223045e-307"},
        {std::ldexp(1.0, -24), u"5.960464477539063e-8"},
        {std::ldexp(1.0, -44), u"5.684341886080802e-14"},
        {std::ldexp(1.0, 89), u"6.189700196426902e+26"},
        {-std::ldexp(1.0, 976), u"-6.386688990511104e+293"},
    };
    // 1e21 is the first value in exponent form, while 1e20 still prints plain digits; the literal
    // 9007199254740993 is not representable and rounds to 2^53, so it prints as 9007199254740992.
    for (const auto& c : cases) {
        EXPECT_EQ(number_to_string(c.value), c.text) << show(c.text);
    }
}

TEST(JsString, NumberRoundTripsThroughText) {
    // A fixed seed makes the million values the same on each run, so a failure can be reproduced.
    std::mt19937_64 random(20240611);
    int checked = 0;
    while (checked < 1'000'000) {
        // Random 64-bit patterns reinterpreted as doubles reach subnormals, huge exponents and
        // both signs, not just values a formatter would usually see.
        const std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // NaN is skipped because it never compares equal to itself, so the assertion could not
        // pass for it.
        if (std::isnan(value)) continue;
        const std::u16string text = number_to_string(value);
        const double back = to_number(text);
        // ASSERT stops at the first mismatch instead of reporting up to a million failures.
        ASSERT_EQ(back, value) << show(text);
        ++checked;
    }
}

TEST(JsString, ToNumber) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Prefixed numbers take no sign, so -0x10 is NaN, while decimal text may carry one sign;
    // trailing junk such as 12px or 1_000 makes the whole text NaN rather than a partial value,
    // and blank text reads as 0.
    const struct {
        std::u16string text;
        double value;
    } cases[] = {
        {u"", 0},
        {u"  ", 0},
        {u" 42 ", 42},
        {u"0x1F", 31},
        {u"0XfF", 255},
        {u"0o17", 15},
        {u"0b101", 5},
        {u"0b2", nan},
        {u"0x", nan},
        {u"0b", nan},
        {u"-0x10", nan},
        {u"0x1g", nan},
        {u"+5", 5},
        {u".5", 0.5},
        {u"5.", 5},
        {u".", nan},
        {u"1e5", 100000},
        {u"1e", nan},
        {u"1.2.3", nan},
        {u"Infinity", inf},
        {u"+Infinity", inf},
        {u"-Infinity", -inf},
        {u"infinity", nan},
        {u"1e1000", inf},
        {u"1_000", nan},
        {u"12px", nan},
        {u"\u3000 7.25\uFEFF", 7.25},
        {u"\u00A0-3\u2028", -3},
        {u"\u0085"
         u"1",
         nan},
        // Past 2^53 the whole value is rounded once, as JavaScript does: 2^60 + 129 is nearer 2^60 + 256.
        {u"0x1000000000000081", 1152921504606847232.0},
        {u"0b" + std::u16string(64, u'1'), 18446744073709551616.0},
        {u"0x" + std::u16string(300, u'f'), inf},
        {u"+", nan},
        {u"-", nan},
        {u"+-1", nan},
        {u"-+1", nan},
        {u"++1", nan},
        {u"+.5e1", 5},
        {u"1E-2", 0.01},
        {u"1e+5", 100000},
        {u"1e-400", 0},
        {u"4.9e-324", 4.9e-324},  // the smallest subnormal
        {u"2.2250738585072011e-308", 2.2250738585072011e-308},
        {u"1" + std::u16string(99, u'0'), 1e99},  // longer than the narrow buffer on the stack
        {u"0." + std::u16string(80, u'0') + u"123", 1.23e-81},
        {u"0x1\u00E9", nan},
        {u"\u0661", nan},  // an Arabic-Indic digit is not a JavaScript digit
        {u"Infinity\u00A0", inf},
    };
    // NaN expectations are checked with isnan because NaN never equals itself; every other value
    // must match exactly.
    for (const auto& c : cases) {
        const double got = to_number(c.text);
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(got)) << show(c.text) << " gave " << got;
        } else {
            EXPECT_EQ(got, c.value) << show(c.text);
        }
    }
    // The sign is checked separately because EXPECT_EQ treats -0 and 0 as equal: both -0 and a
    // negative value that underflows to zero must keep the negative sign.
    EXPECT_TRUE(std::signbit(to_number(u"-0")));
    EXPECT_TRUE(std::signbit(to_number(u"-1e-400")));
    EXPECT_EQ(to_number(u"-1e400"), -inf);
}

TEST(JsString, LowerCase) {
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"", u""},
        {u"ABC xyz 09!", u"abc xyz 09!"},
        {u"\u00C0B", u"\u00E0b"},
        {u"\u0130", u"i\u0307"},  // grows: the second ICU call
        {u"A\u0130B\u0130", u"ai\u0307bi\u0307"},
        {u"\u039F\u0394\u03A3\u03A3\u0395\u03A5\u03A3", u"\u03BF\u03B4\u03C3\u03C3\u03B5\u03C5\u03C2"},  // final sigma
        {u"\u03A3 \u0391\u03A3 \u0391\u03A3.", u"\u03C3 \u03B1\u03C2 \u03B1\u03C2."},
        {u"\u0130stanbul", u"i\u0307stanbul"},  // root locale, not Turkish
        {u"\U0001040E", u"\U00010436"},         // Deseret, a surrogate pair
        {u"\xD800Q", u"\xD800q"},               // a lone surrogate passes through
    };
    // lower and to_lower are checked as a pair, so both entry points give identical results.
    for (const auto& c : cases) {
        EXPECT_EQ(lower(c.in), c.out) << show(c.in);
        EXPECT_EQ(to_lower(c.in), c.out) << show(c.in);
    }
}

// ICU's full lower case of the whole text, the root locale: what lower must give for every text.
std::u16string icu_lower(const std::u16string& text) {
    // Allows three output units per input unit; the extra unit leaves room for the terminating
    // zero ICU writes when space remains.
    std::u16string out(text.size() * 3 + 1, u'\0');
    UErrorCode error = U_ZERO_ERROR;
    // The empty locale name selects ICU's root locale, so Turkish or Lithuanian casing rules never
    // apply.
    const int32_t length = u_strToLower(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                        static_cast<int32_t>(text.size()), "", &error);
    // On any ICU error the result is emptied rather than holding partial output.
    out.resize(U_SUCCESS(error) ? static_cast<std::size_t>(length) : 0);
    return out;
}

std::u16string utf16_of(char32_t c) {
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));  // lone surrogates too
    // Above the BMP the code point is split into a surrogate pair: for U+1F600, 0xF600 gives high
    // 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
    return {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
            static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
}

// Every code point between ASCII neighbours and on either side of a capital sigma (whose form depends
// on the letters around it), and sigmas in longer contexts.
TEST(JsString, LowerCaseAgreesWithIcuEverywhere) {
    int differences = 0;
    // The sweep stops after ten differences, so a broad regression reports a sample instead of
    // millions of failures.
    for (char32_t c = 0; c <= 0x10FFFF && differences < 10; ++c) {
        const std::u16string unit = utf16_of(c);
        // The five shapes put the code point between letters, right after or right before a
        // capital sigma, and between a sigma and a following letter, since sigma's lower form
        // depends on its neighbours.
        for (const std::u16string& text : {u"Ab" + unit + u"Cd", u"A\u03A3" + unit, unit + u"\u03A3",
                                           u"A\u03A3" + unit + u"x", u"x" + unit + u"\u03A3"}) {
            if (lower(text) != icu_lower(text)) {
                ++differences;
                ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " in " << show(text);
            }
        }
    }
    // Hand-picked sigma contexts with apostrophes, full stops, a soft hyphen, a combining dot,
    // supplementary-plane letters and a lone low surrogate beside the sigma.
    const std::u16string sigmas[] = {
        u"\u03A3",          u"A\u03A3",         u"A\u03A3b",           u"\u0391\u03A3 x",   u"\u0391\u03A3'",
        u"\u0391\u03A3'b",  u"a.\u03A3",        u"\u00C9\u03A3\u00C9", u"x\u0130\u03A3",    u"\u03A3\u03A3\u03A3",
        u"a'.\u00AD\u03A3", u"\u03A3'.\u0307b", u"\U0001040E\u03A3",   u"\u03A3\U0001040E", u"a\xDC00\u03A3",
    };
    for (const auto& text : sigmas) EXPECT_EQ(lower(text), icu_lower(text)) << show(text);
}

TEST(JsString, Utf16ToUtf8) {
    const struct {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\xD800x", "\xEF\xBF\xBDx"},
        {u"x\xDC00", "x\xEF\xBF\xBD"},
        {u"x\xD83D", "x\xEF\xBF\xBD"},
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low before high is two lone halves
        {std::u16string(1, u'\0'), std::string(1, '\0')},
    };
    // In these cases each lone or misordered surrogate becomes the three-byte replacement EF BF
    // BD, and an embedded zero unit is kept rather than ending the output.
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_to_utf8(c.in), c.out) << c.out;
        EXPECT_EQ(to_utf8(c.in), c.out) << c.out;
    }
}

TEST(JsString, Utf8ToUtf16) {
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"", u""},
        {"\xC3\xA9", u"\u00E9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"ab\xC3", u"ab\uFFFD"},
        {"\x80"
         "ab",
         u"\uFFFD"},  // a stray continuation byte leads a 4-byte sequence
        {"\x80"
         "abc",
         u"\xD846\xDCA3"},
        {"\xE2\x82", u"\uFFFD"},
        {"\xC3"
         "A",
         u"\u00C1"},                  // the second byte is not checked
        {"\xED\xA0\x80", u"\xD800"},  // a surrogate code point is passed through
        {"\xC0\xAF", u"/"},           // overlong forms are not rejected
    };
    // The cases pin a lenient decoder: the lead byte alone fixes the sequence length, continuation
    // bytes are not validated, and a sequence cut short at the end gives one U+FFFD.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.in;
        EXPECT_EQ(to_utf16(c.in), c.out) << c.in;
    }
    // Valid text with two-, three- and four-byte characters must survive UTF-16 to UTF-8 and back
    // unchanged.
    const std::u16string valid = u"h\u00E9llo \U0001F436 \u4E16\u754C";
    EXPECT_EQ(utf8_to_utf16(utf16_to_utf8(valid)), valid);
}

TEST(JsString, IncludesIndexOfAndStartsWith) {
    constexpr std::size_t none = std::u16string::npos;
    const struct {
        std::u16string text;
        std::u16string needle;
        bool includes;
        bool starts;
        std::size_t index;
    } cases[] = {
        {u"", u"", true, true, 0},          {u"abc", u"", true, true, 0},     {u"abc", u"abcd", false, false, none},
        {u"abc", u"bc", true, false, 1},    {u"abc", u"ab", true, true, 0},   {u"aXbXc", u"Xc", true, false, 3},
        {u"aXbXc", u"X", true, false, 1},   {u"abc", u"B", false, false, none},
    };
    // An empty needle is found at index 0 and is a prefix of every text, empty included; index_of
    // gives an empty optional when absent, mapped to npos here.
    for (const auto& c : cases) {
        EXPECT_EQ(includes(c.text, c.needle), c.includes) << show(c.text) << " / " << show(c.needle);
        EXPECT_EQ(starts_with(c.text, c.needle), c.starts) << show(c.text) << " / " << show(c.needle);
        EXPECT_EQ(index_of(c.text, c.needle).value_or(none), c.index) << show(c.text) << " / " << show(c.needle);
    }
}

TEST(JsString, Join) {
    EXPECT_EQ(join({}, u", "), u"");
    EXPECT_EQ(join({u"a"}, u", "), u"a");
    EXPECT_EQ(join({u"a", u"", u"c"}, u", "), u"a, , c");

    const std::vector<std::u16string_view> parts = {u"a", u"b", u"c", u"d"};
    const struct {
        std::size_t first;
        std::size_t end;
        const char16_t* out;
    } cases[] = {
        {0, 4, u"a-b-c-d"}, {1, 3, u"b-c"}, {2, 99, u"c-d"}, {4, 9, u""}, {3, 1, u""}, {7, 9, u""},
    };
    // The end is clamped to the part count, and a first at or past the end gives empty text: {2,
    // 99} joins c and d, while {3, 1} and {7, 9} yield nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(join_range(parts, c.first, c.end, u"-"), c.out) << c.first << ".." << c.end;
    }
}

TEST(JsString, SplitSpaces) {
    const struct {
        std::u16string text;
        std::vector<std::u16string> parts;
    } cases[] = {
        {u"", {}},       {u"a b", {u"a", u"b"}}, {u"a  b", {u"a", u"", u"b"}},       {u" a", {u"", u"a"}},
        {u"a ", {u"a"}}, {u" ", {u""}},          {u"a\tb\u00A0c", {u"a\tb\u00A0c"}},
    };
    // Only the ASCII space splits: tabs and no-break spaces stay inside a part, two spaces make an
    // empty part and a leading space an empty first part, but one trailing space adds no empty
    // last part.
    for (const auto& c : cases) {
        const auto views = split_spaces(c.text);
        ASSERT_EQ(views.size(), c.parts.size()) << show(c.text);
        for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(views[i], c.parts[i]) << show(c.text);
    }
}

TEST(JsString, Words) {
    const struct {
        std::u16string text;
        std::u16string joined;
        std::vector<std::u16string> words;
    } cases[] = {
        {u"Hello, WORLD! 42x", u"hello world 42x", {u"hello", u"world", u"42x"}},
        {u"\u00C7a va", u"a va", {u"a", u"va"}},
        {u"  --  ", u"", {}},
        {u"\u0130t", u"i t", {u"i", u"t"}},  // the combining dot made by lower-casing separates
    };
    // Words are lower-cased runs of ASCII letters and digits joined by single spaces; other
    // characters are dropped and end a word, so Ça gives a.
    for (const auto& c : cases) {
        const Words w = words(c.text);
        EXPECT_EQ(w.text, c.joined) << show(c.text);
        ASSERT_EQ(w.words.size(), c.words.size()) << show(c.text);
        for (std::size_t i = 0; i < w.words.size(); ++i) EXPECT_EQ(w.words[i], c.words[i]);
    }
}

// Short texts live inside the string object, so a copied or moved record must re-point its views.
TEST(JsString, WordsViewsFollowTheirOwnText) {
    // Every view must lie within the record's own text buffer; a view still pointing at the source
    // object would fail here even if its letters matched.
    auto check = [](const Words& w, const char* what) {
        ASSERT_EQ(w.words.size(), 2u) << what;
        EXPECT_EQ(w.words[0], u"hi") << what;
        EXPECT_EQ(w.words[1], u"yo") << what;
        for (const auto view : w.words) {
            EXPECT_GE(view.data(), w.text.data()) << what;
            EXPECT_LE(view.data() + view.size(), w.text.data() + w.text.size()) << what;
        }
    };
    // Five units fit in the string object's own storage, the case where views copied member by
    // member would still point into the source object.
    Words original = words(u"Hi yo");
    Words copied(original);
    check(copied, "copy");
    Words moved(std::move(copied));
    check(moved, "move");
    Words assigned;
    assigned = moved;
    check(assigned, "copy assignment");
    Words move_assigned;
    move_assigned = std::move(assigned);
    check(move_assigned, "move assignment");
    // Replacing the original last shows the final record shares nothing with it.
    original = words(u"no");
    check(move_assigned, "after the source changed");
}

// Long texts own a heap buffer; the target of an assignment may already own one too, which the assignment
// frees. Views must end up inside the target's own text and read the words (ASan reports any that do not).
TEST(JsString, WordsAssignmentKeepsViewsInsideTheTarget) {
    const std::u16string long_text = u"Good boy, fetch the red ball from the garden now";
    const std::vector<std::u16string> long_words = {u"good", u"boy",  u"fetch", u"the",    u"red",
                                                    u"ball", u"from", u"the",   u"garden", u"now"};
    const std::u16string other_long = u"An entirely different sentence that is long as well";
    const struct {
        const char* name;
        std::u16string source;
        std::vector<std::u16string> expected;
        std::u16string target;
    } cases[] = {
        {"long into long", long_text, long_words, other_long},
        {"long into short", long_text, long_words, u"x"},
        {"long into empty", long_text, long_words, u""},
        {"short into long", u"Hi yo", {u"hi", u"yo"}, other_long},
    };
    auto check = [](const Words& w, const std::vector<std::u16string>& expected) {
        ASSERT_EQ(w.words.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto view = w.words[i];
            ASSERT_GE(view.data(), w.text.data()) << i;
            ASSERT_LE(view.data() + view.size(), w.text.data() + w.text.size()) << i;
            EXPECT_EQ(view, expected[i]);
        }
    };
    // Each case goes through copy assignment, move assignment, and move construction followed by
    // reassignment, so every kind of assignment meets a target that already holds text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("copy assignment");
            const Words source = words(c.source);
            Words target = words(c.target);
            target = source;
            check(target, c.expected);
            // The source is checked after a copy too, showing the copy left it intact.
            check(source, c.expected);
        }
        {
            SCOPED_TRACE("move assignment");
            Words source = words(c.source);
            Words target = words(c.target);
            target = std::move(source);
            check(target, c.expected);
        }
        {
            SCOPED_TRACE("move construction then move assignment back");
            Words first = words(c.source);
            Words second(std::move(first));
            // first is moved from and then given new text before it takes second back, so
            // assignment into a reused object is covered.
            first = words(c.target);
            first = std::move(second);
            check(first, c.expected);
        }
    }
}

TEST(JsString, ContainsAndContainsAny) {
    const std::vector<std::u16string_view> items = {u"cat", u"dog", u""};
    // Matching is exact and case-sensitive; an empty list contains nothing, not even the empty
    // string.
    EXPECT_TRUE(contains(items, u"dog"));
    EXPECT_TRUE(contains(items, u""));
    EXPECT_FALSE(contains(items, u"do"));
    EXPECT_FALSE(contains(items, u"dogs"));
    EXPECT_FALSE(contains({}, u""));

    EXPECT_TRUE(contains_any({u"x", u"cat"}, items));
    EXPECT_FALSE(contains_any({u"x", u"Cat"}, items));
    EXPECT_FALSE(contains_any({}, items));
    EXPECT_FALSE(contains_any({u"x"}, {}));
}

TEST(JsString, FormatInTheCLocale) {
    // c_locale must hand back the same value on each call.
    EXPECT_EQ(c_locale(), c_locale());
    char buffer[16];
    // When the text fits, format_c returns its length: 2.500|7 is seven characters.
    EXPECT_EQ(format_c(buffer, sizeof buffer, "%.3f|%d", 2.5, 7), 7);
    EXPECT_STREQ(buffer, "2.500|7");

    char small[6];
    // With six bytes, five characters and the terminator fit, so abcde returns 5, while abcdef and
    // anything longer return -1 and leave the text cut to five characters.
    EXPECT_EQ(format_c(small, sizeof small, "%s", "abcdefgh"), -1);
    EXPECT_STREQ(small, "abcde");  // cut, still terminated
    EXPECT_EQ(format_c(small, sizeof small, "%s", "abcdef"), -1);
    EXPECT_EQ(format_c(small, sizeof small, "%s", "abcde"), 5);
}

// Runs in a child whose environment points LOCPATH at a freshly built German locale (decimal comma).
TEST(JsStringLocaleChild, UnderGermanLocale) {
    // Skipped when run directly; only the parent test launches it with the locale folder set.
    if (!test::in_child()) GTEST_SKIP() << "runs only as a child of JsString.NumbersIgnoreTheUsersLocale";
    // A missing locale prints a marker and returns without failing, so the parent can skip instead
    // of failing.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        std::printf("locale=missing\n");
        return;
    }
    char native[16];
    // Confirms the locale really changed C formatting, so the checks below show that format_c,
    // number_to_string and to_number ignore it.
    std::snprintf(native, sizeof native, "%.1f", 2.5);
    ASSERT_STREQ(native, "2,5") << "the German locale is in force";
    char formatted[16];
    EXPECT_EQ(format_c(formatted, sizeof formatted, "%.1f", 2.5), 3);
    EXPECT_STREQ(formatted, "2.5");
    EXPECT_EQ(number_to_string(1234.5), u"1234.5");
    EXPECT_EQ(to_number(u"2.25"), 2.25);
    EXPECT_TRUE(std::isnan(to_number(u"2,25")));
    // The parent looks for this marker to know every check ran.
    std::printf("locale=checked\n");
}

// Numbers must read and write with '.' whatever locale the user runs in. The German locale is compiled
// into a temporary folder when the machine has the locale sources.
TEST(JsString, NumbersIgnoreTheUsersLocale) {
    // A random suffix keeps concurrent runs from sharing a locale folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("pimlet-locale-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    // -c makes localedef write output despite warnings; its result only feeds the skip message,
    // since the child's setlocale call decides whether the locale is usable.
    const std::string command =
        "localedef -c -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    const int built = std::system(command.c_str());
    // glibc keeps the parsed LOCPATH for the life of the process, which the leak checker reports.
    const auto child = test::run_self({"--gtest_filter=JsStringLocaleChild.UnderGermanLocale"},
                                      {{"LOCPATH", folder.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    // The folder is removed once the child has finished, before its results are examined.
    std::filesystem::remove_all(folder);
    // The exit code must be zero even when the locale is missing, because the child then returns
    // without failing.
    EXPECT_EQ(child.exit_code, 0) << child.output;
    if (child.output.find("locale=missing") != std::string::npos) {
        GTEST_SKIP() << "no German locale could be built (localedef result " << built << ")";
    }
    EXPECT_NE(child.output.find("locale=checked"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace pimlet::js_text
