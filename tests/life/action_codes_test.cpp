/*
 * Table tests for the action-code helpers: code/target/trigger validation, lookups into the jar
 * world tables, clamping JSON values into 0..1 or -1..1 with a fallback, JSON-to-text conversion
 * and UTF-8 lower-casing. Each test lists input/expected cases, loops over them and prints the
 * inputs when a case fails.
 */
#include "life/action_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "life/jar_world_tables.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// Cases show that a code is one upper-case letter, that a target is "i" plus digits, "t" plus a
// digit or "-", and which targets each code takes. A trigger must match exactly: "quiet", "meal"
// and "return" pass, while "", "later" and "Quiet" fail.
TEST(ActionCodes, ValidWants) {
  struct Case {
    const char* code;
    const char* target;
    const char* trigger;
    bool valid;
  };
  const Case cases[] = {
      {"L", "i0", "quiet", true},   {"M", "i12", "meal", true},  {"I", "i3", "return", true},
      {"E", "i0", "quiet", false},  {"Q", "i0", "quiet", false}, {"L", "i", "quiet", false},
      {"L", "i3a", "quiet", false}, {"L", "I0", "quiet", false}, {"Z", "-", "quiet", false},
      {"Z", "t4", "quiet", true},   {"Y", "-", "quiet", true},   {"Y", "t4", "quiet", true},
      {"Y", "t5", "quiet", false},  {"H", "-", "quiet", true},   {"H", "t5", "quiet", true},
      {"X", "t6", "quiet", true},   {"X", "-", "quiet", false},  {"E", "t8", "meal", false},
      {"P", "t7", "quiet", false},  {"L", "t7", "quiet", false}, {"P", "t1", "quiet", true},
      {"P", "t2", "quiet", false},  {"F", "t0", "quiet", true},  {"E", "t2", "meal", true},
      {"E", "t3", "meal", false},   {"R", "t3", "quiet", true},  {"U", "t5", "quiet", true},
      {"U", "-", "quiet", false},   {"B", "t0", "quiet", false}, {"B", "-", "quiet", true},
      {"D", "-", "quiet", true},    {"V", "t1", "quiet", false}, {"L", "-", "quiet", false},
      {"M", "-", "quiet", false},   {"Q", "t6", "quiet", true},  {"Q", "-", "quiet", false},
      {"L", "t9", "quiet", false},  {"L", "", "quiet", false},   {"N", "-", "quiet", false},
      {"C", "-", "quiet", false},   {"T", "-", "quiet", false},  {"b", "-", "quiet", false},
      {"BB", "-", "quiet", false},  {"", "-", "quiet", false},   {"B", "-", "", false},
      {"B", "-", "later", false},   {"B", "-", "Quiet", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_action_code(c.code, c.target, c.trigger), c.valid)
        << c.code << " " << c.target << " " << c.trigger;
  }
}

// Lookups are case-sensitive, and an unknown key gives nullopt or nullptr rather than a default
// entry.
TEST(ActionCodes, TableLookups) {
  EXPECT_EQ(jar_sense_text("t3", "taste"),
            std::optional<std::string_view>("The water is drinkable and relieves thirst."));
  EXPECT_EQ(jar_sense_text("t3", "motion"), std::nullopt);
  EXPECT_EQ(jar_sense_text("t9", "smell"), std::nullopt);
  EXPECT_EQ(jar_sense_text("T3", "taste"), std::nullopt);
  EXPECT_EQ(jar_sense_text("t7", "motion")->substr(0, 9), "A ribbon ");
  EXPECT_EQ(jar_verb_of("L"), std::optional<std::string_view>("look"));
  EXPECT_EQ(jar_verb_of("Q"), std::optional<std::string_view>("paw at"));
  EXPECT_EQ(jar_verb_of("N"), std::nullopt);
  EXPECT_EQ(jar_verb_of("l"), std::nullopt);
  EXPECT_EQ(human_event_text("human.returned"), std::optional<std::string_view>("the human returns"));
  EXPECT_EQ(human_event_text("touch.slapped"), std::nullopt);
  ASSERT_NE(find_jar_object("t4"), nullptr);
  EXPECT_EQ(find_jar_object("t4")->name, "shelter / miniature castle");
  EXPECT_EQ(find_jar_object("t10"), nullptr);
}

// Per case: the JSON value, whether it is absent altogether, the fallback, and the expected
// results clamped to 0..1 and to -1..1.
TEST(ActionCodes, UnitClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    bool absent;
    double fallback;
    double unit;
    double signed_unit;
  };
  // Absent, non-numeric text, infinities, "Infinity" and an object fall back. JSON null counts as
  // 0, numbers and numeric strings are clamped, true is 1, and a one-element array uses its
  // element.
  const Case cases[] = {
      {"0.5", false, 0.3, 0.5, 0.5},
      {nullptr, false, 0.3, 0, 0},
      {nullptr, true, 0.3, 0.3, 0.3},
      {"abc", false, 0.3, 0.3, 0.3},
      {7, false, 0.3, 1, 1},
      {-3, false, 0.3, 0, -1},
      {inf, false, 0.3, 0.3, 0.3},
      {-inf, false, 0.3, 0.3, 0.3},
      {"Infinity", false, 0.3, 0.3, 0.3},
      {1e308, false, 0.3, 1, 1},
      {"-0.25", false, 0.3, 0, -0.25},
      {true, false, 0.3, 1, 1},
      {Json::array({"0.75"}), false, 0.3, 0.75, 0.75},
      {Json::object(), false, 0.3, 0.3, 0.3},
  };
  for (const auto& c : cases) {
    // nullptr stands for a missing member, which is kept apart from an explicit JSON null.
    const Json* value = c.absent ? nullptr : &c.value;
    EXPECT_EQ(json_unit_or(value, c.fallback), c.unit) << c.value.dump();
    EXPECT_EQ(json_signed_unit_or(value, c.fallback), c.signed_unit) << c.value.dump();
  }
  // Infinity and NaN take the fallback, while a finite value out of range is clamped: -0.5 becomes
  // 0.
  EXPECT_EQ(clamp_unit_or(inf, 0.25), 0.25);
  EXPECT_EQ(clamp_unit_or(std::nan(""), 0.25), 0.25);
  EXPECT_EQ(clamp_unit_or(-0.5, 0.25), 0);
  EXPECT_EQ(clamp_unit_or(0.5, 0.25), 0.5);
}

TEST(ActionCodes, TextsAndLowerCase) {
  struct Case {
    Json value;
    bool absent;
    const char* text;
  };
  // Strings come back unchanged and null or absent give "". Numbers switch to exponent form at
  // 1e21, arrays join with commas, and objects give "[object Object]".
  const Case cases[] = {
      {" padded ", false, " padded "},
      {nullptr, false, ""},
      {nullptr, true, ""},
      {1.5, false, "1.5"},
      {1e21, false, "1e+21"},
      {false, false, "false"},
      {Json::array({1, "a"}), false, "1,a"},
      {Json::object(), false, "[object Object]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_to_utf8_text(c.absent ? nullptr : &c.value), c.text) << c.value.dump();
  // Lower-casing goes beyond ASCII: Ä becomes ä, İ becomes i plus a combining dot, and ß stays as
  // it is.
  EXPECT_EQ(lower_utf8("ÄBC Straße İ"), "äbc straße i̇");
  EXPECT_EQ(lower_utf8(""), "");
}

}  // namespace
}  // namespace pimlet
