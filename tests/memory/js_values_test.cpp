/*
 * Tests js_text number helpers. round_decimal rounds a double to a given number of decimal places.
 * signed_unit, unit_or and number_or read a possibly null pointer to a JSON value and turn it into
 * a number, with a clamp or a fallback.
 */
#include "memory/js_values.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Ties are judged on the exact stored binary value: 0.12345 sits just above the half and rounds
// up, while 1.005 sits just below and rounds down to 1.
TEST(RoundDecimal, RoundsHalfAwayFromZeroOnTheExactValue) {
  struct Case {
    double x;
    int places;
    double want;
  };
  const Case cases[] = {
      {0.12345, 4, 0.1235},    // stored slightly above the half
      {0.30005, 4, 0.3},       // stored slightly below the half
      {0.99996, 4, 1},         // carry through every digit
      {9.99995, 4, 10},        // carry adds a digit in front
      {-0.00005, 4, -0.0001},  // slightly beyond the half
      {0.5, 0, 1},
      {2.5, 0, 3},
      {-2.5, 0, -3},
      {1.005, 2, 1},  // 1.00499999...
      {123456.789, 3, 123456.789},
      {1e300, 4, 1e300},
      {0.1, 40, 0.1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(js_text::round_decimal(c.x, c.places), c.want) << c.x << " to " << c.places;
  }
}

// A negative value that rounds to zero comes back as +0. Non-finite and huge finite inputs pass
// through unchanged, and more than 40 places throws out_of_range.
TEST(RoundDecimal, ZeroIsPositiveAndNonFiniteIsKept) {
  const double tiny = js_text::round_decimal(-0.00004, 4);
  EXPECT_EQ(tiny, 0.0);
  EXPECT_FALSE(std::signbit(tiny));
  EXPECT_FALSE(std::signbit(js_text::round_decimal(-0.0, 4)));
  EXPECT_TRUE(std::isnan(js_text::round_decimal(kNaN, 4)));
  EXPECT_EQ(js_text::round_decimal(kInf, 4), kInf);
  EXPECT_EQ(js_text::round_decimal(-kInf, 4), -kInf);
  EXPECT_EQ(js_text::round_decimal(-1.7976931348623157e308, 4), -1.7976931348623157e308);
  EXPECT_THROW(js_text::round_decimal(1.0, 41), std::out_of_range);
}

// These string and value cases give what JavaScript's Number() gives: blanks are trimmed, null
// gives 0, a one-element array gives its element, true gives 1 and "0x1F" gives 31.
TEST(NumberReads, FallbacksAndClamps) {
  const Json values = parse_json<Json>(
      R"({"abc":"abc","minus3":"-3","two":"2","inf":"Infinity","half":" 0.5 ","null":null,"huge":1e308,)"
      R"("neg":-0.25,"arr":["7"],"obj":{},"hex":"0x1F","t":true})");
  // at throws for a missing key, so every name used in the cases must be in the parsed object.
  const auto m = [&](const char* name) { return &values.at(name); };
  struct Case {
    const char* what;
    double got;
    double want;
  };
  // signed_unit clamps into [-1, 1] and gives 0 for absent or non-numeric input. unit_or clamps
  // into [0, 1] but returns its fallback unclamped. number_or falls back when the value is absent,
  // an object or not finite, as "Infinity" shows.
  const Case cases[] = {
      {"signed abc", js_text::signed_unit(m("abc")), 0},
      {"signed -3", js_text::signed_unit(m("minus3")), -1},
      {"signed absent", js_text::signed_unit(nullptr), 0},
      {"signed -0.25", js_text::signed_unit(m("neg")), -0.25},
      {"unit abc", js_text::unit_or(m("abc"), 0.5), 0.5},
      {"unit 2", js_text::unit_or(m("two"), 0.5), 1},
      {"unit fallback not clamped", js_text::unit_or(nullptr, 7), 7},
      {"unit -0.25", js_text::unit_or(m("neg"), 0.5), 0},
      {"unit huge", js_text::unit_or(m("huge"), 0.5), 1},
      {"number Infinity", js_text::number_or(m("inf"), 3), 3},
      {"number blanks", js_text::number_or(m("half"), 3), 0.5},
      {"number null", js_text::number_or(m("null"), 3), 0},
      {"number absent", js_text::number_or(nullptr, 3), 3},
      {"number array", js_text::number_or(m("arr"), 3), 7},
      {"number object", js_text::number_or(m("obj"), 3), 3},
      {"number hex", js_text::number_or(m("hex"), 3), 31},
      {"number true", js_text::number_or(m("t"), 3), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace pimlet
