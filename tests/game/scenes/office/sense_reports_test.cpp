/*
 * Tests sense_report, which turns the senses part of the office record into one spoken sentence
 * for "heard" or "seen". It also tests warning_reply, which picks the answer to a danger warning
 * from a DangerBelief. Each row gives the senses value, the kind asked for and the exact sentence.
 */
#include "game/scenes/office/sense_reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "game/scenes/office/danger_belief.h"

namespace pimlet::game::office {
namespace {

using Json = nlohmann::ordered_json;

// "metre" is singular only for a numeric 1; the text "1" reads "metres". Only the exact sound
// "servos" is named, and any other sound becomes metal footsteps. Null direction and missing
// metres print empty. A seen desk adds "Scanning" unless hacked, and an empty desk adds nothing. A
// top-level hack silences heard but not seen. A non-object heard means no sounds, and null senses
// cannot be made out.
TEST(OfficeSenseReports, HeardAndSeen) {
  const struct {
    Json senses;
    const char* kind;
    const char* report;
  } cases[] = {
      {{{"heard", {{"metres", 1}, {"direction", "left"}, {"sound", "servos"}}}},
       "heard",
       "Servos, left, about 1 metre from me."},
      {{{"heard", {{"metres", 2.5}, {"direction", "left"}}}},
       "heard",
       "Metal footsteps, left, about 2.5 metres from me."},
      {{{"heard", {{"metres", 1.0}, {"direction", "right"}, {"sound", "SERVOS"}}}},
       "heard",
       "Metal footsteps, right, about 1 metre from me."},
      {{{"heard", {{"metres", "1"}, {"direction", nullptr}}}}, "heard", "Metal footsteps, , about 1 metres from me."},
      {{{"heard", {{"direction", "left"}}}}, "heard", "Metal footsteps, left, about  metres from me."},
      {{{"seen", {{"who", "inspector"}, {"direction", "ahead"}, {"metres", 3}, {"desk", "2B"}}}},
       "seen",
       "inspector, ahead, about 3 metres. Scanning 2B."},
      {{{"seen", {{"who", "inspector"}, {"direction", "ahead"}, {"metres", 3}, {"desk", "2B"}, {"hacked", true}}}},
       "seen",
       "inspector, ahead, about 3 metres. Frozen by your hack."},
      {{{"seen", {{"who", "pair"}, {"direction", "behind"}, {"metres", 1}, {"desk", ""}}}},
       "seen",
       "pair, behind, about 1 metre."},
      {{{"hacked", 1}, {"heard", {{"metres", 1}}}},
       "heard",
       "The robots are frozen by your hack. No moving footsteps or servos right now."},
      {{{"hacked", 1}, {"seen", {{"who", "pair"}, {"direction", "left"}, {"metres", 2}}}},
       "seen",
       "pair, left, about 2 metres."},
      {{{"heard", 0}}, "heard", "No robot sounds close by. Doesn't mean it's safe."},
      {{{"covered", true}}, "seen", "Desk blocks my view. I can peek."},
      {Json::object(), "seen", "No robot in sight. Doesn't mean it's clear."},
      {"heard", "heard", "No robot sounds close by. Doesn't mean it's safe."},
      {nullptr, "seen", "Cannot make it out yet."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sense_report(&c.senses, c.kind), c.report) << c.senses.dump();
  }
  // A null pointer reads the same as a JSON null.
  EXPECT_EQ(sense_report(nullptr, "heard"), "Cannot make it out yet.");
}

// No claims or one claim give doubt, two claims give belief, and grave overrides both.
TEST(OfficeSenseReports, WarningReplyFollowsTheTone) {
  DangerBelief belief;
  const char* doubt = "Danger? I\u2019m only afraid of the cat lady in HR.";
  EXPECT_EQ(warning_reply(belief), doubt);
  belief.claims = {"they are coming"};
  EXPECT_EQ(warning_reply(belief), doubt);
  belief.claims.push_back("trust me");
  EXPECT_EQ(warning_reply(belief), "Okay. I believe you. Tell me where to go.");
  belief.grave = true;
  EXPECT_EQ(warning_reply(belief), "Those are capture poles. Fuck. Get me out.");
}

}  // namespace
}  // namespace pimlet::game::office
