/*
 * Tests the office runtime: how world states, game events, action results and timer ticks turn
 * into world notes, belief changes and spoken lines while the office phone call is on. Each test
 * builds a runtime on a CompanionRuntimeRig, which records every message sent (`rig.sent`) and
 * supplies the random draw. The helpers build office JSON, collect the lines spoken without the
 * brain, and count matching world notes. `answered` brings a runtime to a quiet, answered call, so
 * the scanner tests can time from 1000.
 */
#include "game/host/office_runtime.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/office_runtime_rig.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeRig;
using test::OfficeRuntimeProbe;
using Json = nlohmann::json;
using test::of_type;
using test::office_state;

// The note the world records when officers first appear; tests count exact matches of this whole
// text.
constexpr char16_t kCctv[] =
    u"CCTV evidence: Three Animal Control robots entered with capture poles. Two are approaching your "
    u"workstation, where one will scan underneath the desk; the independent searcher checks elsewhere. The "
    u"threat is real.";
// The line expected when a scanner warning is spoken.
constexpr char kScanner[] = "Amber scanner on my desk. Where next?";

// One robot officer entry; the scanner cases vary scanIn, stage and targetCell to decide whether a
// warning fires.
Json officer(std::string inspection, std::string cell, double scan_in, std::string stage = "warning") {
  return {{"id", "robot-desk-0"},
          {"stage", stage},
          {"targetCell", cell},
          {"inspectionId", inspection},
          {"scanIn", scan_in}};
}

// The dog stands at cell 2B, so an officer whose targetCell is 2B is heading for the dog's cell.
Json live(Json officers = Json::array()) {
  return {{"phase", "live"}, {"cell", "2B"}, {"officers", std::move(officers)}};
}

// The texts of the lines spoken without the brain, with their reasons.
std::vector<std::pair<std::string, std::string>> lines(const CompanionRuntimeRig& rig) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing text or metrics.reason reads as "", so an unexpected line still shows up in the
  // comparison.
  for (const Json& done : of_type(rig, "assistant_done")) {
    out.emplace_back(done.value("text", ""), done["metrics"].value("reason", ""));
  }
  return out;
}

std::size_t notes_of(const OfficeRuntimeProbe& runtime, std::u16string_view text) {
  const auto& events = runtime.world.events();
  // Only whole events equal to the text are counted, so a note cut to 300 characters does not
  // match its 400-character original.
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), std::u16string(text)));
}

// Answered, the answer's line gone, audio on and the human silent for a long while.
std::unique_ptr<OfficeRuntimeProbe> answered(CompanionRuntimeRig& rig, Json office = live()) {
  auto runtime = test::build_office(rig);
  runtime->app_audio = true;
  // The first state lands at 1000, so the scanner schedule computed here is due at 1150.
  EXPECT_TRUE(runtime->world_state(office_state(1, std::move(office)), 1000));
  runtime->game_event({{"type", "office_phone_answered"}}, 1000);
  // With the answer's line cleared, playback off and sent emptied, each test sees only what it
  // triggers itself.
  runtime->active.reset();
  runtime->playing = false;
  rig.sent.clear();
  return runtime;
}

TEST(OfficeWorld, FirstOfficersMakeTheBeliefGraveOnce) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  ASSERT_TRUE(runtime->world_state(office_state(1, live()), 1000));
  EXPECT_FALSE(runtime->belief.grave);
  // Officers appear in two states in a row, yet the CCTV note must be recorded only once.
  ASSERT_TRUE(runtime->world_state(office_state(2, live({officer("i", "3C", 5)})), 1010));
  ASSERT_TRUE(runtime->world_state(office_state(3, live({officer("i", "3C", 5)})), 1020));
  EXPECT_TRUE(runtime->belief.grave);
  EXPECT_EQ(notes_of(*runtime, kCctv), 1U);
  // A refused state (old seq) does nothing of the office's.
  CompanionRuntimeRig other;
  auto refused = test::build_office(other);
  ASSERT_TRUE(refused->world_state(office_state(5, live()), 1000));
  // Seq 4 after seq 5 is refused, so its officers leave the belief as it was.
  EXPECT_FALSE(refused->world_state(office_state(4, live({officer("i", "3C", 5)})), 1010));
  EXPECT_FALSE(refused->belief.grave);
}

TEST(OfficeWorld, ThePhoneAnswerSpeaksOrAsksTheBrainByAttempt) {
  const struct {
    std::int32_t generation;
    double draw;
    int entry;  // spoken line, or 0 for the brain's event
  } cases[] = {{0, 0.25, 91}, {1, 0.75, 92}, {1, 0.49, 91}, {2, 0.25, 0}, {5, 0.75, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    CompanionRuntimeRig rig;
    rig.draw = c.draw;
    auto runtime = test::build_office(rig, c.generation);
    ASSERT_TRUE(runtime->world_state(office_state(1, live()), 1000));
    runtime->game_event({{"type", "office_phone_answered"}}, 1100);
    // The pipeline reset has to be the first message, before any speech starts.
    EXPECT_EQ(rig.sent.front(), Json({{"type", "pipeline_reset"}, {"reason", "phone answered"}}));
    EXPECT_EQ(notes_of(*runtime, u"Pimlet answered the office phone."), 1U);
    const std::vector<Json> starts = of_type(rig, "assistant_start");
    ASSERT_EQ(starts.size(), 1U);
    if (c.entry != 0) {
      EXPECT_EQ(starts[0]["source"], "reaction");
      EXPECT_EQ(lines(rig),
                (std::vector<std::pair<std::string, std::string>>{{catalog_text(c.entry), "office phone"}}));
      EXPECT_TRUE(runtime->chats.empty());
    } else {
      EXPECT_EQ(starts[0]["source"], "event");
      EXPECT_EQ(starts[0]["reason"], "office phone");
      EXPECT_TRUE(lines(rig).empty());
      ASSERT_EQ(runtime->chats.size(), 1U);
      ASSERT_TRUE(runtime->active.has_value());
      // The brain's turn is started with catalog text 41 as its utterance.
      EXPECT_EQ(js_text::to_utf8(runtime->active->utterance), catalog_text(41));
    }
  }
}

TEST(OfficeWorld, NoisesAndFailuresAreNotedOnlyDuringTheCall) {
  // 400 characters, expected as a note cut to 300.
  const std::string long_text(400, 'n');
  for (const std::string type : {"office_noise", "action_failed"}) {
    SCOPED_TRACE(type);
    CompanionRuntimeRig rig;
    auto runtime = test::build_office(rig);
    ASSERT_TRUE(runtime->world_state(office_state(1, live()), 1000));
    // Before the phone is answered these events leave no note.
    runtime->game_event({{"type", type}, {"text", "early"}}, 1000);
    EXPECT_EQ(notes_of(*runtime, u"early"), 0U);
    runtime->game_event({{"type", "office_phone_answered"}}, 1000);
    runtime->game_event({{"type", type}, {"text", long_text}}, 1100);
    // A non-string text is noted as one empty note.
    runtime->game_event({{"type", type}, {"text", 12}}, 1100);
    EXPECT_EQ(notes_of(*runtime, std::u16string(300, u'n')), 1U);
    EXPECT_EQ(notes_of(*runtime, u""), 1U);
    // Other events are not the base's to handle.
    runtime->game_event({{"type", "player_died"}}, 1200);
    EXPECT_FALSE(runtime->player_dead);
  }
}

TEST(OfficeWorld, PeekResultsSpeakOnlyASuccessfulTerminalDescription) {
  const std::string long_description(300, 'd');
  // Only a result whose terminal and succeeded are both boolean true, whose dispatch is d1 and
  // target o3, and whose description is non-empty is spoken. A 300-character description is spoken
  // cut to 220.
  const struct {
    const char* name;
    Json result;
    std::string spoken;  // empty: nothing
  } cases[] = {
      {"spoken",
       {{"terminal", true}, {"succeeded", true}, {"inspection", {{"description", "A mug under the desk."}}}},
       "A mug under the desk."},
      {"cut",
       {{"terminal", true}, {"succeeded", true}, {"inspection", {{"description", long_description}}}},
       std::string(220, 'd')},
      {"empty", {{"terminal", true}, {"succeeded", true}, {"inspection", {{"description", ""}}}}, ""},
      {"failed", {{"terminal", true}, {"succeeded", false}, {"inspection", {{"description", "x"}}}}, ""},
      {"not terminal", {{"terminal", false}, {"succeeded", true}, {"inspection", {{"description", "x"}}}}, ""},
      {"text flags", {{"terminal", "true"}, {"succeeded", true}, {"inspection", {{"description", "x"}}}}, ""},
      {"other dispatch",
       {{"dispatchId", "d2"}, {"terminal", true}, {"succeeded", true}, {"inspection", {{"description", "x"}}}},
       ""},
      {"other target",
       {{"targetId", "o4"}, {"terminal", true}, {"succeeded", true}, {"inspection", {{"description", "x"}}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionRuntimeRig rig;
    auto runtime = answered(rig);
    CompanionRuntime::ActionBatch batch;
    // The batch waits on dispatch d1 for dog_observe at o3; results naming another dispatch or
    // target must be ignored.
    batch.steps = {Json({{"id", "dog_observe"}, {"targetId", "o3"}, {"arguments", Json::object()}})};
    batch.dispatch_id = "d1";
    batch.action_turn_id = "t1";
    runtime->action_batch = std::move(batch);
    Json result = {{"type", "action_result"}, {"dispatchId", "d1"}, {"actionId", "dog_observe"}, {"targetId", "o3"}};
    // update overlays the case's fields on the matching base, so "other dispatch" replaces
    // dispatchId with d2.
    result.update(c.result);
    runtime->action_result(result, 1200);
    std::vector<std::pair<std::string, std::string>> expected;
    if (!c.spoken.empty()) expected.emplace_back(c.spoken, "office peek");
    EXPECT_EQ(lines(rig), expected);
  }
}

TEST(OfficeWorld, TheScannerWarningWaitsAndChecksAgain) {
  const Json scan = live({officer("insp-3", "2B", 5)});
  // After the answer at 1000 the line is due at 1150. At the 2150 tick, human speech 700 ms
  // earlier holds it back but 800 ms does not. scanIn 2.5, stage "scanning" or the dog moving to
  // 3C each cancel it.
  const struct {
    const char* name;
    double spoke_at;  // the human's last words
    Json later;       // the office at the due time; null keeps it
    bool spoken;
  } cases[] = {
      {"spoken", 0, nullptr, true},
      {"human spoke 700 ms ago", 1450, nullptr, false},
      {"human spoke 800 ms ago", 1350, nullptr, true},
      {"scan too close", 0, live({officer("insp-3", "2B", 2.5)}), false},
      {"moved on", 0, live({officer("insp-3", "2B", 5, "scanning")}), false},
      {"dog moved", 0, Json({{"phase", "live"}, {"cell", "3C"}, {"officers", {officer("insp-3", "2B", 5)}}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionRuntimeRig rig;
    auto runtime = answered(rig, scan);
    // Due time is the state time plus 150; the pending key joins inspectionId and targetCell.
    EXPECT_EQ(runtime->scanner_line_due, 1150);
    EXPECT_EQ(runtime->pending_inspection, "insp-3:2B");
    runtime->last_human_speech_at = c.spoke_at;
    if (!c.later.is_null()) {
      ASSERT_TRUE(runtime->world_state(office_state(2, c.later), 1100));
    }
    // One millisecond before the due time nothing may be said.
    runtime->tick(1149);
    EXPECT_TRUE(lines(rig).empty());
    runtime->tick(2150);
    std::vector<std::pair<std::string, std::string>> expected;
    if (c.spoken) expected.emplace_back(kScanner, "office scanner");
    EXPECT_EQ(lines(rig), expected);
    EXPECT_EQ(runtime->warned_inspection, c.spoken ? "insp-3:2B" : "");
    // The schedule is cleared whether or not the line was spoken.
    EXPECT_EQ(runtime->scanner_line_due, -1);
  }
}

TEST(OfficeWorld, OneScannerLineAtATimeAndNotTwiceForOneInspection) {
  CompanionRuntimeRig rig;
  auto runtime = answered(rig, live({officer("insp-3", "2B", 5)}));
  runtime->last_human_speech_at = 0;
  // A new inspection arriving while one is pending does not replace it.
  ASSERT_TRUE(runtime->world_state(office_state(2, live({officer("insp-4", "2B", 5)})), 1100));
  EXPECT_EQ(runtime->pending_inspection, "insp-3:2B");
  EXPECT_EQ(runtime->scanner_line_due, 1150);
  runtime->tick(1200);  // insp-3 is gone: nothing said, nothing warned
  EXPECT_TRUE(lines(rig).empty());
  // Once the old one is gone, insp-4 is scheduled from 1300, due 1450.
  ASSERT_TRUE(runtime->world_state(office_state(3, live({officer("insp-4", "2B", 5)})), 1300));
  EXPECT_EQ(runtime->pending_inspection, "insp-4:2B");
  runtime->tick(1450);
  EXPECT_EQ(lines(rig).size(), 1U);
  // Clearing the spoken line leaves the per-inspection rule as the only thing that can block the
  // next schedule.
  runtime->active.reset();
  // insp-4 was already warned, so a changed scanIn does not schedule it again.
  ASSERT_TRUE(runtime->world_state(office_state(4, live({officer("insp-4", "2B", 4)})), 1500));
  EXPECT_EQ(runtime->scanner_line_due, -1);

  // Stop drops a scheduled line.
  ASSERT_TRUE(runtime->world_state(office_state(5, live({officer("insp-5", "2B", 5)})), 1600));
  // 1600 + 150.
  EXPECT_EQ(runtime->scanner_line_due, 1750);
  runtime->stop(1610);
  EXPECT_EQ(runtime->scanner_line_due, -1);
}

TEST(OfficeWorld, SpeechIsDroppedWhileTheCallIsOff) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  ASSERT_TRUE(runtime->world_state(office_state(1, live()), 1000));
  runtime->speech_started("t1", 1100, true);
  runtime->partial_speech("hello", "t1", 1100);
  // A negative time means no human speech has been recorded.
  EXPECT_LT(runtime->last_human_speech_at, 0);
  EXPECT_TRUE(rig.sent.empty());
  runtime->game_event({{"type", "office_phone_answered"}}, 1200);
  runtime->speech_started("t2", 1300, true);
  // Once the call is on, speech onset is stamped with its own time.
  EXPECT_EQ(runtime->last_human_speech_at, 1300);
}

}  // namespace
}  // namespace pimlet
