/*
 * Tests find_robots, which maps a spoken robot word to the ids of matching officers in an office
 * record, and robot_ids, which renders officer ids as text. Helpers build officer objects and wrap
 * them in an office. Each row gives a word, an office and the expected ids, where nullopt and an
 * empty list are different results.
 */
#include "game/scenes/office/officers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pimlet::game::office {
namespace {

using Json = nlohmann::ordered_json;
using Ids = std::optional<std::vector<std::string>>;

// nearby is set only when it is non-null, so leaving it out leaves the member absent rather than
// null.
Json officer(const char* id, const char* role, Json distance, Json nearby = nullptr) {
  Json o{{"id", id}, {"role", role}, {"distance", std::move(distance)}};
  if (!nearby.is_null()) o["nearby"] = std::move(nearby);
  return o;
}

Json office_with(Json officers) { return Json{{"officers", std::move(officers)}}; }

// "robot" resolves only when exactly one officer is nearby. A distance of 6 counts, a true flag
// with null distance counts, and two near officers give nullopt. "nearby" lists near officers and
// gives nullopt for an empty or non-array list. The text "true" and a text distance do not count
// as near. Role words match roles. Exact ids match case-sensitively, so "Patrol" finds the id but
// not the role "paired patrol".
TEST(OfficeOfficers, RobotWordsResolveToIds) {
  const Json pair_near =
      office_with({officer("robot-patrol-0", "paired patrol", 3), officer("robot-patrol-1", "paired patrol", 5.5),
                   officer("robot-desk-0", "desk inspector", 20)});
  const Json one_near =
      office_with({officer("robot-patrol-0", "paired patrol", 9), officer("robot-desk-0", "desk inspector", 6)});
  const Json far_only = office_with(
      {officer("robot-patrol-0", "paired patrol", 9, "true"), officer("robot-desk-0", "desk inspector", "far")});
  const Json flagged = office_with({officer("Patrol", "desk inspector", nullptr, true)});
  const Json empty = office_with(Json::array());
  const Json not_a_list = Json{{"officers", {{"id", "robot-patrol-0"}}}};
  const struct {
    const char* word;
    const Json& office;
    Ids ids;
  } cases[] = {
      {"robot", pair_near, std::nullopt},
      {"robot", empty, std::nullopt},
      {"robot", one_near, Ids{{"robot-desk-0"}}},  // a distance of exactly 6 is nearby
      {"robot", flagged, Ids{{"Patrol"}}},
      {"nearby", pair_near, Ids{{"robot-patrol-0", "robot-patrol-1"}}},
      {"nearby", far_only, Ids{std::vector<std::string>{}}},  // "true" as text is not the flag
      {"nearby", empty, std::nullopt},
      {"nearby", not_a_list, std::nullopt},
      {"patrol", pair_near, Ids{{"robot-patrol-0", "robot-patrol-1"}}},
      {"patrol", flagged, std::nullopt},
      {"inspector", pair_near, Ids{{"robot-desk-0"}}},
      {"inspector", empty, std::nullopt},
      {"Patrol", flagged, Ids{{"Patrol"}}},
      {"Patrol", pair_near, std::nullopt},
      {"robot-patrol-1", pair_near, Ids{{"robot-patrol-1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_robots(c.word, c.office), c.ids) << c.word << " in " << c.office.dump();
  }
}

// A numeric id prints as its digits. A null or missing id prints as the empty string.
TEST(OfficeOfficers, IdsAreTheirJavaScriptText) {
  const Json officers[] = {Json{{"id", 7}}, Json{{"id", nullptr}}, Json::object(), Json{{"id", "r\u00e9"}}};
  EXPECT_EQ(robot_ids({&officers[0], &officers[1], &officers[2], &officers[3]}),
            (std::vector<std::string>{"7", "", "", "r\u00e9"}));
  // An officer that is no object has no id and is never nearby.
  EXPECT_EQ(find_robots("nearby", office_with({5, "robot", nullptr})), Ids{std::vector<std::string>{}});
}

}  // namespace
}  // namespace pimlet::game::office
