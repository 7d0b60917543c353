#include "text/leading_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pimlet {
namespace {

TEST(LeadingNumber, ReadsTheNumberThatStartsTheText) {
    const struct {
        std::string_view text;
        std::optional<double> value;
    } cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"x1", std::nullopt},
        {"-", std::nullopt},
        {"+-1", -1.0},  // after the sign, the number may carry its own
        {"- 1", std::nullopt},
        {"1e999", std::nullopt},  // out of range is no number, not an infinity
        {"0x10", 0.0},            // no hexadecimal: the 0 is read, the rest ignored
        {"1.5", 1.5},
        {" \t\n\v\f\r+2.25", 2.25},
        {"-0.5xyz", -0.5},
        {"7 apples", 7.0},
        {".5", 0.5},
        {"1e3", 1000.0},
        {"--3", 3.0},
        {"\xC2\xA0"
         "1",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(leading_number(c.text), c.value);
    }
}

TEST(LeadingNumber, IntegersStopPastTheLimit) {
    const struct {
        std::string_view text;
        std::int64_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {" \t\n\v\f\r42", 42},
        {"+17ms", 17},
        {"-17", -17},
        {"3.9", 3},
        {"1000", 1000},
        {"1001", 1001},    // the first digit past the limit is still read
        {"100123", 1001},  // and then reading stops
        {"-99999999999999999999999", -9999},
        {"99999999999999999999999", 9999},
        {"0001000", 1000},
        {"- 5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(leading_integer(c.text, 1000), c.value);
    }
}

}  // namespace
}  // namespace pimlet
