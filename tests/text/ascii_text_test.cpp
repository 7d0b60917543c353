#include "text/ascii_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pimlet {
namespace {

TEST(AsciiText, LowerTouchesOnlyAsciiCapitals) {
    const struct {
        std::string_view text;
        std::string_view lowered;
    } cases[] = {
        {"", ""},
        {"Content-Length", "content-length"},
        {"AZ@[`az{", "az@[`az{"},                    // the bytes just outside A-Z stay
        {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // UTF-8 capitals are not ASCII
        {"\xC0\xDE\xFF", "\xC0\xDE\xFF"},            // nor are Latin-1 ones
        {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(ascii_lower(c.text), c.lowered);
        for (std::size_t i = 0; i < c.text.size(); ++i) EXPECT_EQ(ascii_lower(c.text[i]), c.lowered[i]);
    }
}

TEST(AsciiText, TrimStripsOnlyTheGivenBlanksAtBothEnds) {
    const struct {
        std::string_view text;
        std::string_view blanks;
        std::string_view trimmed;
    } cases[] = {
        {"", kAsciiSpaces, ""},
        {" \t\n\v\f\r", kAsciiSpaces, ""},
        {"\t a b \r\n", kAsciiSpaces, "a b"},                      // inner blanks stay
        {"\xC2\xA0x\xC2\xA0", kAsciiSpaces, "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
        {std::string_view("\0x\0", 3), kAsciiSpaces, std::string_view("\0x\0", 3)},
        {" \t\r value \r", " \t\r", "value"},
        {"\n value\n", " \t\r", "\n value\n"},  // a set without newline keeps it
        {"\v\f 1 \t", " \t", "\v\f 1"},
        {"  ", " \t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " / " + testing::PrintToString(c.blanks));
        EXPECT_EQ(trim_ascii(c.text, c.blanks), c.trimmed);
    }
    EXPECT_EQ(trim_ascii(" \vx\f "), "x");  // the default set is the C locale's
}

}  // namespace
}  // namespace pimlet
