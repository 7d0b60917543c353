#include "text/code_units.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace pimlet {
namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(CodeUnits, CodePointsByLeadBytes) {
    const struct {
        std::string_view text;
        std::size_t count;
        std::size_t offset_of_2;  // byte offset of code point 2
        std::string_view first_2;
    } cases[] = {
        {"", 0, npos, ""},
        {"ab", 2, npos, "ab"},
        {"a\xC3\xA9z", 3, 3, "a\xC3\xA9"},
        {"\xE2\x91\xA0\xF0\x9F\x90\xB6x", 3, 7, "\xE2\x91\xA0\xF0\x9F\x90\xB6"},
        {"\x80\x80", 0, npos, "\x80\x80"},  // stray continuation bytes count for nothing
        {"ab\xC3", 3, 2, "ab"},             // a cut character still has its lead byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(count_code_points(c.text), c.count);
        EXPECT_EQ(code_point_offset(c.text, 2), c.offset_of_2);
        EXPECT_EQ(first_code_points(c.text, 2), c.first_2);
    }
}

TEST(CodeUnits, DeliveryTokens) {
    const struct {
        std::string_view text;
        std::size_t at;
        bool token;
    } cases[] = {
        {"\xE2\x91\xA0hi", 0, true},  // U+2460
        {"x\xE2\x91\xA5", 1, true},   // U+2465 at the very end
        {"\xE2\x91\xA6", 0, false},   // U+2466 is no delivery token
        {"\xE2\x91\x9F", 0, false},   // U+245F
        {"\xE2\x91", 0, false},       // cut by the end of the text
        {"\xE2\x91\xA0", 1, false},   // not at a lead byte
        {"\xE2\x91\xA0", 4, false},   // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.at));
        EXPECT_EQ(delivery_token_at(c.text, c.at), c.token);
    }
}

TEST(CodeUnits, Surrogates) {
    const struct {
        char32_t unit;
        bool high;
        bool low;
    } cases[] = {
        {0xD7FF, false, false}, {0xD800, true, false}, {0xDBFF, true, false},
        {0xDC00, false, true},  {0xDFFF, false, true}, {0xE000, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_high_surrogate(c.unit), c.high) << static_cast<unsigned>(c.unit);
        EXPECT_EQ(is_low_surrogate(c.unit), c.low) << static_cast<unsigned>(c.unit);
    }
}

TEST(CodeUnits, HeadsKeepWholeCharacters) {
    const struct {
        std::string_view text;
        std::size_t limit;
        std::string_view head;
    } utf8[] = {
        {"abc", 3, "abc"},
        {"abc", 0, ""},
        {"a\xC3\xA9", 2, "a"},                     // the second byte of the é would not fit
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xF0\x9F\x90\xB6x", 3, ""},            // a four-byte character is cut whole
        {"\xF0\x9F\x90\xB6x", 4, "\xF0\x9F\x90\xB6"},
    };
    for (const auto& c : utf8) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " to " + std::to_string(c.limit));
        EXPECT_EQ(utf8_head(c.text, c.limit), c.head);
    }
    const struct {
        std::u16string_view text;
        std::size_t limit;
        std::size_t kept;
    } utf16[] = {
        {u"abc", 2, 2},
        {u"abc", 0, 0},
        {u"a\U0001F436", 2, 1},  // a pair's high half alone is dropped
        {u"a\U0001F436", 3, 3},
        {u"\U0001F436b", 3, 3},
    };
    for (const auto& c : utf16) EXPECT_EQ(utf16_head(c.text, c.limit).size(), c.kept) << c.limit;
}

}  // namespace
}  // namespace pimlet
