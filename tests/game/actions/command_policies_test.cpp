#include "game/actions/command_policies.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

std::string serialised(const Json& value) { return js_text::to_utf8(js_text::to_js_json(value)); }

Json policy_entry(Json policy) { return {{"refusalPolicy", std::move(policy)}}; }

TEST(CommandPolicies, Temperament) {
  const Json target = {{"tags", {"Deer"}}, {"raw", {{"tags", {" wolf "}}}}};
  const struct {
    const char* what;
    Json entry;
    const char* refusal;  // serialised, or "null"
  } cases[] = {
      {"no policy", Json::object(), "null"},
      {"other kind", policy_entry({{"kind", "Temperament"}, {"emotion", "fear"}, {"threshold", 0}}), "null"},
      {"empty rules: the policy is the rule",
       policy_entry({{"kind", " temperament "}, {"rules", Json::array()}, {"emotion", "fear"}, {"threshold", 0}}),
       R"({"reason":"fear overrides the command","risk":"fear","severity":0,"policy":"temperament"})"},
      {"threshold 0.3", policy_entry({{"kind", "temperament"}, {"emotion", "fear"}, {"threshold", 0.3}}), "null"},
      {"threshold -1", policy_entry({{"kind", "temperament"}, {"emotion", "fear"}, {"threshold", -1}}),
       R"({"reason":"fear overrides the command","risk":"fear","severity":0,"policy":"temperament"})"},
      {"no threshold", policy_entry({{"kind", "temperament"}, {"emotion", "fear"}}), "null"},
      {"null threshold", policy_entry({{"kind", "temperament"}, {"emotion", "fear"}, {"threshold", nullptr}}),
       R"({"reason":"fear overrides the command","risk":"fear","severity":0,"policy":"temperament"})"},
      {"maxObedience 0.72",
       policy_entry({{"kind", "temperament"}, {"key", "anger"}, {"threshold", 0}, {"maxObedience", 0.72}}),
       R"({"reason":"anger overrides the command","risk":"anger","severity":0,"policy":"temperament"})"},
      {"maxObedience 0.7",
       policy_entry({{"kind", "temperament"}, {"key", "anger"}, {"threshold", 0}, {"maxObedience", 0.7}}), "null"},
      {"maxObedience as text",
       policy_entry({{"kind", "temperament"}, {"key", "anger"}, {"threshold", 0}, {"maxObedience", "0.5"}}), "null"},
      {"minTrust 0.51", policy_entry({{"kind", "temperament"}, {"key", "anger"}, {"threshold", 0}, {"minTrust", 0.51}}),
       "null"},
      {"first of two firing rules",
       policy_entry(
           {{"kind", "temperament"},
            {"reason", "policy reason"},
            {"rules",
             {{{"targetTagsAny", {"WOLF"}}, {"emotion", ""}, {"key", "fear"}, {"threshold", 0}, {"risk", "bite"}},
              {{"emotion", "anger"}, {"threshold", 0}, {"reason", "second"}}}}}),
       R"({"reason":"policy reason","risk":"bite","severity":0,"policy":"temperament"})"},
      {"tags not borne",
       policy_entry({{"kind", "temperament"},
                     {"rules", {{{"targetTagsAny", {"bear"}}, {"emotion", "fear"}, {"threshold", 0}}}}}),
       "null"},
      {"blank tags set no condition; a blank reason reads empty",
       policy_entry(
           {{"kind", "temperament"},
            {"reason", "policy reason"},
            {"rules", {{{"targetTagsAny", {" ", ""}}, {"emotion", "fear"}, {"threshold", 0}, {"reason", "  "}}}}}),
       R"({"reason":"fear overrides the command","risk":"fear","severity":0,"policy":"temperament"})"},
      {"emotion false, no key", policy_entry({{"kind", "temperament"}, {"emotion", false}, {"threshold", 0}}), "null"},
      {"rules that are no objects", policy_entry({{"kind", "temperament"}, {"rules", {1, "x", nullptr}}}), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialised(check_refusal_policy(&c.entry, &target)), c.refusal) << c.what;
  }
  const Json refusal = check_refusal_policy(&cases[2].entry, nullptr);
  EXPECT_TRUE(refusal["severity"].is_number_float());
  EXPECT_TRUE(check_refusal_policy(nullptr, &target).is_null());
  // A target without tags fails a rule that names tags.
  EXPECT_TRUE(check_refusal_policy(&cases[12].entry, nullptr).is_null());
}

TEST(CommandPolicies, Distance) {
  const Json limit20 = {{"maxCommandDistanceUnits", 20}};
  const Json arrow60 = {{"maxCommandDistanceUnits", 20}, {"maxArrowImpactCommandDistanceUnits", 60}};
  const Json arrow_only = {{"maxArrowImpactCommandDistanceUnits", 60}};
  const Json arrow_tagged = {{"distance", 50}, {"raw", {{"tags", {"PLAYER_ARROW_IMPACT"}}}}};
  const Json arrow_at_70 = {{"distance", 70}, {"tags", {"player_arrow_impact"}}};
  const struct {
    const char* what;
    Json entry;
    Json target;
    double severity;  // negative: no refusal
  } cases[] = {
      {"at 30", limit20, {{"distance", 30}}, 0.5},
      {"at the limit", limit20, {{"distance", 20}}, -1},
      {"at 45", limit20, {{"distance", 45}}, 1},
      {"no limit", Json::object(), {{"distance", 1e9}}, -1},
      {"arrow limit for an arrow impact", arrow60, arrow_tagged, -1},
      {"no arrow limit", limit20, arrow_tagged, 1},
      {"arrow limit only", arrow_only, arrow_at_70, 1.0 / 6},
      {"arrow limit, untagged", arrow_only, {{"distance", 70}}, -1},
      {"raw distance", limit20, {{"distance", nullptr}, {"raw", {{"distance", 100}}}}, 1},
      {"no distance", limit20, Json::object(), -1},
      {"distance as text", limit20, {{"distance", "35"}}, 0.75},
      {"limit as text", {{"maxCommandDistanceUnits", "20"}}, {{"distance", 30}}, 0.5},
  };
  for (const auto& c : cases) {
    const Json refusal = check_command_distance(&c.entry, &c.target);
    if (c.severity < 0) {
      EXPECT_TRUE(refusal.is_null()) << c.what;
      continue;
    }
    ASSERT_FALSE(refusal.is_null()) << c.what;
    EXPECT_NEAR(refusal["severity"].get<double>(), c.severity, 1e-12) << c.what;
  }
  EXPECT_EQ(serialised(check_command_distance(&limit20, &cases[0].target)),
            "{\"reason\":\"that spot is far from the player \u2014 you do not want to be sent away off on your own\","
            "\"risk\":\"too_far\",\"severity\":0.5,\"policy\":\"distance\"}");
  EXPECT_TRUE(check_command_distance(&limit20, nullptr).is_null());
}

TEST(CommandPolicies, TemperamentBeforeDistance) {
  const Json entry = {{"maxCommandDistanceUnits", 20},
                      {"refusalPolicy", {{"kind", "temperament"}, {"emotion", "fear"}, {"threshold", 0}}}};
  const Json far = {{"distance", 100}};
  EXPECT_EQ(check_command_policies(&entry, &far)["policy"], "temperament");
  const Json calm = {{"maxCommandDistanceUnits", 20}};
  EXPECT_EQ(check_command_policies(&calm, &far)["policy"], "distance");
  EXPECT_TRUE(check_command_policies(nullptr, &far).is_null());
}

}  // namespace
}  // namespace pimlet::game
