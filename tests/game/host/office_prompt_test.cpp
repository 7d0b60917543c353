/*
 * Checks the prompt text that OfficeRuntime builds for the language model: the turn context, the
 * world updates sent during a turn, the cubicle alias references, and the record of dispatched
 * actions with its speech task. Each test builds a runtime through the test rig and feeds it world
 * states with a sequence number and a time. It then compares the UTF-16 result, converted to
 * UTF-8, against strings assembled from the office prompt helpers and the catalog texts.
 * turn_context stores a belief per turn id, and world_update_text compares the current belief and
 * hack state with that stored one, so the order of world_state and turn_context calls decides what
 * an update reports.
 */
#include "game/host/office_runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/scenes/office/office_prompts.h"
#include "tests/support/office_runtime_rig.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeRig;
using test::key_of;
using test::office_turn;
using Json = nlohmann::json;
using test::office_state;
using OrderedJson = nlohmann::ordered_json;

// Opens a danger section in a world update. The opening prompt for the current belief follows it.
constexpr char kDangerHead[] = "CURRENT DANGER UPDATE (supersedes earlier danger understanding)\n";
// The expected hack line once a world state reports hack time remaining.
constexpr char kFrozen[] =
    "CURRENT HACK UPDATE (supersedes earlier robot motion and hearing): Robots are frozen; no moving footsteps or "
    "servos.\n";
// The expected hack line once a later world state reports no hack time left after one was active.
constexpr char kThawed[] =
    "CURRENT HACK UPDATE (supersedes earlier robot motion and hearing): Hack is inactive; robots can move and scan "
    "again.\n";

// A live office at cell 1A with the given hack time. In these tests a remaining time of 0 counts
// as no active hack.
Json hacked(double remaining) { return {{"phase", "live"}, {"cell", "1A"}, {"hack", {{"remaining", remaining}}}}; }

// A turn that carries only an id. It is enough to ask world_update_text about the belief stored
// under that id.
std::shared_ptr<GameRuntime::Turn> with_id(std::string id) {
  auto turn = std::make_shared<GameRuntime::Turn>();
  turn->turn_id = std::move(id);
  return turn;
}

// Converts runtime output to UTF-8 so it can be compared with the narrow expected strings.
std::string text(const std::u16string& wide) { return js_text::to_utf8(wide); }

TEST(OfficePrompt, TurnContextAddsTheOfficeBlockAndRemembersTheBelief) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  ASSERT_TRUE(runtime->world_state(office_state(1, hacked(0)), 1000));
  // A context with no turn id still gets the office block but stores no belief.
  const auto anonymous = runtime->turn_context(std::nullopt, u"", 1000);
  EXPECT_TRUE(runtime->turn_beliefs.empty());
  const std::string block = game::office::state_prompt(runtime->office_view(*anonymous), runtime->belief);
  ASSERT_FALSE(block.empty());
  const std::string context = text(anonymous->context);
  // The office state block, built from the same view and belief, ends the context exactly. The
  // landmark block is not part of it.
  EXPECT_EQ(context.substr(context.size() - block.size()), block);
  EXPECT_EQ(context.find(game::office::landmark_block()), std::string::npos);

  // Ids t1 to t9 overflow a store of eight, so t1, the oldest, is dropped and the order runs t2 to
  // t9. Writing t5 again does not move it, so the front stays t2.
  for (int i = 1; i <= 9; ++i) runtime->turn_context("t" + std::to_string(i), u"", 1000 + i);
  runtime->turn_context("t5", u"", 1100);  // written again, keeps its place
  EXPECT_EQ(runtime->turn_beliefs.size(), 8U);
  EXPECT_FALSE(runtime->turn_beliefs.contains("t1"));
  EXPECT_EQ(runtime->turn_belief_order.front(), "t2");
  EXPECT_EQ(runtime->turn_belief_order.size(), 8U);
}

TEST(OfficePrompt, WorldUpdatesTellWhatChangedSinceTheTurnsContext) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  ASSERT_TRUE(runtime->world_state(office_state(1, hacked(0)), 1000));
  runtime->turn_context("calm", u"", 1000);
  // Nothing has changed since the context, so the update is empty. An unknown id is empty too
  // while there is no hack.
  EXPECT_EQ(text(runtime->world_update_text(with_id("calm"))), "");
  EXPECT_EQ(text(runtime->world_update_text(with_id("never"))), "");

  // The belief turns grave after the context: told on every call.
  runtime->belief.grave = true;
  // The expected update when the belief turns grave: the danger header followed by the opening
  // prompt for that belief.
  const std::string danger = kDangerHead + game::office::opening_prompt(runtime->belief);
  EXPECT_EQ(text(runtime->world_update_text(with_id("calm"))), danger);
  // The second call returns the same text, so reading an update does not clear the change.
  EXPECT_EQ(text(runtime->world_update_text(with_id("calm"))), danger);

  // The hack starts: an unknown turn hears only of the hack, a known one of both.
  ASSERT_TRUE(runtime->world_state(office_state(2, hacked(4.5)), 1100));
  // A turn with no stored belief, or no turn at all, is compared only on hack state, so it hears
  // only of the hack.
  EXPECT_EQ(text(runtime->world_update_text(with_id("never"))), kFrozen);
  EXPECT_EQ(text(runtime->world_update_text(nullptr)), kFrozen);
  // The known turn hears the danger part first and then the hack line.
  EXPECT_EQ(text(runtime->world_update_text(with_id("calm"))), danger + kFrozen);
  // This context is taken while the hack is active, so its stored state is frozen and the later
  // end of the hack reports as thawed.
  runtime->turn_context("hacked", u"", 1100);
  ASSERT_TRUE(runtime->world_state(office_state(3, hacked(0)), 1200));
  EXPECT_EQ(text(runtime->world_update_text(with_id("hacked"))), kThawed);
  // A mistyped "remaining" reads as 0.
  ASSERT_TRUE(runtime->world_state(office_state(4, hacked(0)), 1300));
  // An unknown turn has no stored hack to compare, and no hack is active now, so it gets nothing,
  // although the belief is still grave.
  EXPECT_EQ(text(runtime->world_update_text(with_id("never"))), "");
}

TEST(OfficePrompt, CubicleAliasesFollowTheEntities) {
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  const auto turn = office_turn({{"cell", "1A"}});
  // The expected alias section maps each spoken cell to its entity key, listing 2B before 3C.
  const std::string both = "EXPLICIT CUBICLE REFERENCES (same speech-onset snapshot)\n2B=" + key_of("cell-2B") +
                           "; 3C=" + key_of("cell-3C") +
                           "\nUse these exact aliases for requested cells; never substitute a different cell.\n";
  // The cases show that cell words match case-insensitively, that the section keeps the order 2B
  // then 3C whichever comes first in speech, and that "5e" or words with no cell give an empty
  // section.
  const struct {
    std::u16string words;
    std::string section;
  } cases[] = {
      {u"put me in 2b and then 3C", both},
      {u"3c first, then 2B", both},
      {u"go to 5e", ""},
      {u"hide", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.words));
    EXPECT_EQ(text(runtime->referent_context(turn, c.words, false)), c.section);
  }
}

TEST(OfficePrompt, DispatchedActionsGetTheirRecordAndASpeechTask) {
  // The closing instruction shared by every speech task. The theme text goes just before it.
  const std::string tail = ". Invent the wording; 8\u201320 words total. ACT:N:- then SAY:.\n";
  // The theme of the first speech task, and of the ninth again once the eight themes wrap.
  const std::string theme0 = "a dog accepting an absurd office assignment";
  // The theme of the second speech task.
  const std::string theme1 = "indignity of office furniture";
  // The only entity in the turn's snapshot, so the target id "cell-3A" is shown in the record by
  // its label "3A".
  const OrderedJson desk = {{"id", "cell-3A"}, {"label", "3A"}};
  // The cases show that an empty targetId gives a null target, "player" and the unknown "mug-1"
  // are kept as given, and missing arguments become {}. Stop and move/hide actions get a speech
  // task, and dog_use gets only the record. A plan with reason "office status" gives nothing at
  // all, while "conditional guidance" still gets the record and task. An empty binding gives
  // nothing.
  const struct {
    const char* name;
    Json bound;
    Json plan;
    std::string expected;  // empty: nothing
    int tasks;             // speech tasks counted
  } cases[] = {
      {"stop alone", Json::array({{{"id", "dog_stop"}, {"targetId", ""}}}), nullptr,
       "\nCURRENT TURN \u2014 ACTION ALREADY DISPATCHED: "
       "{\"cellAtInstruction\":\"2B\",\"plan\":[{\"action\":\"dog_stop\","
       "\"target\":null,\"arguments\":{}}]}" +
           std::string(catalog_text(38)) + catalog_text(39) +
           "\nSPEECH TASK: Stop moving now. No travel is requested." + catalog_text(40) + theme0 + tail,
       1},
      {"move then hide",
       Json::array({{{"id", "dog_go_to"}, {"targetId", "cell-3A"}, {"arguments", {{"run", true}}}},
                    {{"id", "dog_sneak"}, {"targetId", "player"}}}),
       nullptr,
       "\nCURRENT TURN \u2014 ACTION ALREADY DISPATCHED: "
       "{\"cellAtInstruction\":\"2B\",\"plan\":[{\"action\":\"dog_go_to\","
       "\"target\":\"3A\",\"arguments\":{\"run\":true}},{\"action\":\"dog_sneak\",\"target\":\"player\",\"arguments\":{"
       "}}]}" +
           std::string(catalog_text(38)) + "\nSPEECH TASK: Move to \"3A\" now, then hide there. Not arrived yet." +
           catalog_text(40) + theme0 + tail,
       1},
      {"hide here", Json::array({{{"id", "dog_sneak"}}}),
       Json({{"reply", "Hiding."}, {"reason", "conditional guidance"}}),
       "\nCURRENT TURN \u2014 ACTION ALREADY DISPATCHED: "
       "{\"cellAtInstruction\":\"2B\",\"plan\":[{\"action\":\"dog_sneak\","
       "\"target\":null,\"arguments\":{}}]}" +
           std::string(catalog_text(38)) +
           "\nSPEECH TASK: Hide here at 2B now; already at this cubicle. No travel is requested." + catalog_text(40) +
           theme0 + tail,
       1},
      {"other action", Json::array({{{"id", "dog_use"}, {"targetId", "mug-1"}}}), nullptr,
       "\nCURRENT TURN \u2014 ACTION ALREADY DISPATCHED: "
       "{\"cellAtInstruction\":\"2B\",\"plan\":[{\"action\":\"dog_use\","
       "\"target\":\"mug-1\",\"arguments\":{}}]}" +
           std::string(catalog_text(38)),
       0},
      {"fast path reply", Json::array({{{"id", "dog_stop"}}}),
       Json({{"reply", "Stopping."}, {"reason", "office status"}}), "", 0},
      {"nothing dispatched", Json::array(), nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionRuntimeRig rig;
    auto runtime = test::build_office(rig);
    const auto turn = office_turn({{"cell", "2B"}}, {desk});
    // speech_task_count counts the tasks written. Each case uses a fresh runtime, so the count is
    // 0 or 1.
    EXPECT_EQ(text(runtime->command_context(c.bound, turn, c.plan)), c.expected);
    EXPECT_EQ(runtime->speech_task_count, c.tasks);
  }

  // Without an office in the turn's world the cell is null; the themes go round in eight.
  CompanionRuntimeRig rig;
  auto runtime = test::build_office(rig);
  // A turn with no snapshot and no office world.
  auto bare = std::make_shared<GameRuntime::Turn>();
  const Json stop = Json::array({{{"id", "dog_stop"}}});
  const std::string first = text(runtime->command_context(stop, bare, nullptr));
  // With no office state the record's cell is null.
  EXPECT_NE(first.find("{\"cellAtInstruction\":null,"), std::string::npos);
  EXPECT_NE(text(runtime->command_context(stop, bare, nullptr)).find(theme1), std::string::npos);
  // Calls three to eight use up the rest of the eight themes, so the ninth call wraps back to
  // theme0, and the count reaches 9.
  for (int i = 2; i < 8; ++i) runtime->command_context(stop, bare, nullptr);
  EXPECT_NE(text(runtime->command_context(stop, bare, nullptr)).find(theme0 + tail), std::string::npos);
  EXPECT_EQ(runtime->speech_task_count, 9);
}

}  // namespace
}  // namespace pimlet
