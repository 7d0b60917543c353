#include "game/scenes/cinderlane/farmhouse_items_plates_gaps_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pimlet::game::cinderlane {
namespace {

using Json = nlohmann::ordered_json;

Snapshot plates(const std::vector<const char*>& entities) {
  Snapshot snapshot;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    snapshot.entries.push_back({"o" + std::to_string(i), Json::parse(entities[i])});
  }
  return snapshot;
}

TEST(WhichPlateQuestion, ListsThePlatesOfTheScene) {
  const char* const moon = R"({"name":"The Moon Plate","tags":["plate"]})";
  const char* const flame = R"({"name":"The Flame Plate","tags":["plate"]})";
  const char* const wolf = R"({"name":"the wolf plate","tags":["plate"]})";
  const char* const counterweight = R"({"name":"Counterweight","tags":["plate"]})";
  struct Case {
    std::vector<const char*> entities;
    std::u16string question;
  } cases[] = {
      {{moon}, u"Which plate, the Moon?"},
      {{moon, flame}, u"Which plate, the Moon or the Flame?"},
      {{moon, flame, wolf}, u"Which plate, the Moon, the Flame, or the wolf?"},
      {{moon, flame, wolf, counterweight}, u"Which plate, the Moon, the Flame, the wolf, or Counterweight?"},
      // Repeated names count once; nameless, mistyped and untagged entities are skipped.
      {{moon, moon, R"({"name":"","tags":["plate"]})", R"({"name":5,"tags":["plate"]})",
        R"({"name":"Old Plate"})", flame},
       u"Which plate, the Moon or the Flame?"},
      // A name the plate pattern does not take whole stays as it is.
      {{R"({"name":"The Big Moon Plate","tags":["plate"]})"}, u"Which plate, The Big Moon Plate?"},
      {{}, u"Which plate do you mean?"},
      {{moon, flame, wolf, counterweight, R"({"name":"A","tags":["plate"]})"}, u"Which plate do you mean?"},
      {{moon, flame, wolf, counterweight, R"({"name":"A","tags":["plate"]})", R"({"name":"B","tags":["plate"]})"},
       u"Which plate do you mean?"},
  };
  for (const Case& c : cases) EXPECT_EQ(which_plate_question(plates(c.entities)), c.question);
}

}  // namespace
}  // namespace pimlet::game::cinderlane
