/*
 * Tests the text blocks given to the model for the office scene. opening_prompt picks an opening
 * line and a danger tone from a DangerBelief. state_prompt renders an office world record as an
 * OFFICE JSON line, an OFFICERS table, those opening lines and a RELATIVE CUBICLES line. Most
 * cases build the world with office_world and use line_after to check the single line after a
 * known header. The last test checks the number helpers, which follow JavaScript rounding and
 * conversion.
 */
#include "game/scenes/office/office_prompts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "game/scenes/office/danger_belief.h"
#include "tests/game/scenes/office/office_fixture.h"

namespace pimlet::game::office {
namespace {

using testing::Json;
using testing::office_world;

// Exact header text; line_after searches for it, so changing it breaks every row that uses this
// header.
const std::string officers_header =
    "OFFICERS (id | sector | role | activity | targetCell | distance metres | nearby | scan seconds; none means not "
    "targeting a desk)\n";
const std::string relative_header = "RELATIVE CUBICLES (at speech onset; null means none that way)\n";

// The line after the header line that starts with the given text.
std::string line_after(const std::string& text, const std::string& header) {
  // "<no header>" can never equal an expected line, so a missing block fails visibly.
  const std::size_t at = text.find(header);
  if (at == std::string::npos) return "<no header>";
  const std::size_t start = at + header.size();
  // If the header ends the text, find returns npos, and the oversized count makes substr take the
  // rest, possibly "".
  return text.substr(start, text.find('\n', start) - start);
}

// Attempt 1 with no claims gives FIRST ATTEMPT and SKEPTICAL. Attempt 3 with one claim gives the
// long retry line and DISMISSIVE. Setting grave switches to the short retry line and GRAVE.
TEST(OfficePrompts, OpeningLines) {
  DangerBelief first;
  first.attempt = 1;
  EXPECT_EQ(opening_prompt(first), "FIRST ATTEMPT\nDANGER UNDERSTANDING: SKEPTICAL\n");
  DangerBelief retry;
  retry.attempt = 3;
  retry.claims = {"they are coming"};
  EXPECT_EQ(opening_prompt(retry),
            "RETRY OPENING: Invent fresh office dialogue; do not reuse the HR-cat-lady joke, promotion joke or Senior "
            "Director pickup.\nDANGER UNDERSTANDING: DISMISSIVE\n");
  retry.grave = true;
  EXPECT_EQ(opening_prompt(retry), "RETRY OPENING\nDANGER UNDERSTANDING: GRAVE\n");
}

// Only "cell" survives into the JSON line; "node" and the empty officers array do not. An empty
// officers list prints "none". Each relative entry pairs a key from office_world with its cubicle
// code.
TEST(OfficePrompts, DeskBlockGolden) {
  DangerBelief belief;
  belief.attempt = 1;
  EXPECT_EQ(state_prompt(office_world({{"cell", "1A"}, {"node", "x"}, {"officers", Json::array()}}), belief),
            "OFFICE\n{\"cell\":\"1A\"}\n" + officers_header + "none\nFIRST ATTEMPT\nDANGER UNDERSTANDING: SKEPTICAL\n" +
                relative_header +
                "next=o1 (1B); nearest=o1 (1B); farthest=o11 (3D); across=o3 (1D); behind=null; ahead=o7 (2A); "
                "left=null; right=o1 (1B)\n");
}

// The JSON line rounds numbers to one decimal (3.75 gives 3.8, 12.34 gives 12.3) and keeps members
// in a fixed order: liftOpen moves after hack, and hack.left and officers vanish. A non-object
// position gives null x and z. A hack of false is dropped, but a null position is kept. PENDING
// joins robot ids with commas, prints nothing for a non-array list and "none" for a missing
// destination. An unknown cell gives an empty relative line.
TEST(OfficePrompts, OfficeMembersAndRows) {
  const struct {
    Json office;
    const char* header;
    std::string line;
  } cases[] = {
      {{{"position", {{"x", -2.04}, {"z", 3.75}}}, {"facing", 0}, {"hack", {{"remaining", 12.34}, {"left", 1}}}},
       "OFFICE\n",
       R"({"position":{"x":-2,"z":3.8},"facing":0,"hack":{"remaining":12.3}})"},
      {{{"liftOpen", true}, {"position", "here"}, {"hack", {{"used", true}}}, {"officers", {{{"id", "r"}}}}},
       "OFFICE\n",
       R"({"position":{"x":null,"z":null},"hack":{"used":true,"remaining":null},"liftOpen":true})"},
      {{{"hack", false}, {"position", nullptr}}, "OFFICE\n", R"({"position":null})"},
      {{{"officers", {{{"id", "robot-patrol-0"}, {"distance", 7.6}, {"nearby", false}}}}},
       officers_header.c_str(),
       "robot-patrol-0 |  |  |  | none | 8 | false | -"},
      {{{"officers",
         {{{"id", "a"},
           {"sector", "N"},
           {"role", "desk inspector"},
           {"activity", "scan"},
           {"targetCell", ""},
           {"scanIn", 0}},
          {{"id", 2}, {"targetCell", "2B"}, {"distance", "3.5"}, {"nearby", nullptr}, {"scanIn", nullptr}}}}},
       officers_header.c_str(),
       "a | N | desk inspector | scan | none | NaN |  | 0"},
      {{{"officers", "three"}}, officers_header.c_str(), "none"},
      {{{"waitingForClear", {{"robotIds", {"robot-patrol-0", "robot-patrol-1"}}}}},
       "DANGER UNDERSTANDING: SKEPTICAL\n",
       "PENDING: holding for robots robot-patrol-0,robot-patrol-1; destination none. Do not replace this order during "
       "conversation."},
      {{{"waitingForClear", {{"robotIds", "r"}, {"destination", "o6"}}}},
       "DANGER UNDERSTANDING: SKEPTICAL\n",
       "PENDING: holding for robots ; destination o6. Do not replace this order during conversation."},
      {{{"cell", "9Z"}}, relative_header.c_str(), ""},
  };
  const DangerBelief belief;
  for (const auto& c : cases) {
    // The rows have no names, so the office record is printed on failure.
    EXPECT_EQ(line_after(state_prompt(office_world(c.office), belief), c.header), c.line) << c.office.dump();
  }
  // The second officer row of the mixed case.
  const std::string mixed = state_prompt(office_world(cases[4].office), belief);
  // "3.5" given as text is converted and rounded to 4, and the numeric id 2 prints as "2". Null
  // nearby prints blank and null scanIn prints "-". The first row of this case prints NaN for its
  // missing distance.
  EXPECT_NE(mixed.find("\n2 |  |  |  | 2B | 4 |  | -\n"), std::string::npos) << mixed;
}

TEST(OfficePrompts, MissingEntityPrintsUndefined) {
  Json world = office_world({{"cell", "2C"}});
  // With the record gone, the key prints as undefined while the code 2B still comes from the
  // cubicle table.
  world["entities"].erase("o6");  // cell-2B
  const std::string block = state_prompt(world, DangerBelief{});
  EXPECT_NE(block.find("nearest=undefined (2B)"), std::string::npos) << block;
  // An empty world still prints every block: "{}" for the office, "none" for officers and an empty
  // relative line.
  EXPECT_EQ(state_prompt(Json::object(), DangerBelief{}), "OFFICE\n{}\n" + officers_header +
                                                              "none\nFIRST ATTEMPT\nDANGER UNDERSTANDING: SKEPTICAL\n" +
                                                              relative_header + "\n");
}

// js_round rounds halves toward positive infinity (2.5 gives 3, -2.5 gives -2) and keeps
// infinities and NaN. number_member converts text as JavaScript Number does, so "a" gives NaN and
// "4" gives 4. copy_member copies a null value but adds nothing when the named member is absent.
TEST(OfficePrompts, JavaScriptRounding) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(js_round(2.5), 3);
  EXPECT_EQ(js_round(-2.5), -2);
  EXPECT_EQ(js_round(-2.51), -3);
  EXPECT_EQ(js_round(7.6), 8);
  EXPECT_EQ(js_round(-inf), -inf);
  EXPECT_TRUE(std::isnan(js_round(nan)));
  EXPECT_TRUE(std::isnan(number_member(Json{{"x", "a"}}, "x")));
  EXPECT_EQ(number_member(Json{{"x", "4"}}, "x"), 4);
  Json target = Json::object();
  copy_member(Json{{"a", nullptr}}, target, "a");
  copy_member(Json{{"a", 1}}, target, "b");
  EXPECT_EQ(target, (Json{{"a", nullptr}}));
}

}  // namespace
}  // namespace pimlet::game::office
