/*
 * Drives CompanionRuntime through the results a game sends back for dispatched action steps. A
 * result is acted on only when it matches the waiting dispatch, action and target and is terminal.
 * A failure ends the batch, reports action_failed and may abort the reply that announced it. A
 * success writes a world note and a memory, records the acted target and sends the next step.
 * Final sniffs and inspections become observation events, and long texts are cut on whole UTF-8
 * characters.
 */
#include "game/host/companion_runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversation/conversation.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/world_snapshot_builder.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::WorldSnapshotBuilder;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The two UTF-8 bytes of é, placed so that a byte limit falls between them.
const std::string kEacute = "\xC3\xA9";

// The road with a chest, a letter, a stone and a rope lying about.
void load_world(CompanionRuntimeProbe& runtime, const std::string& game_id) {
  // Loads the four entities into the runtime's world as actors under the given game id; a failed
  // assertion returns from this helper only.
  WorldSnapshotBuilder world;
  world.game(game_id)
      .actor_json({{"id", "chest"}, {"name", "Old chest"}, {"kind", "container"}})
      .actor_json({{"id", "letter"}, {"name", "Letter"}, {"kind", "readable"}})
      .actor_json({{"id", "stone"}, {"name", "Stone"}, {"kind", "item"}})
      .actor_json({{"id", "rope"}, {"name", "Rope"}, {"kind", "item"}});
  ASSERT_TRUE(runtime.world.update(world.message()));
}

// A step as the batch holds it: action id, target id and empty arguments.
Json step(const std::string& id, const std::string& target) {
  return {{"id", id}, {"targetId", target}, {"arguments", Json::object()}};
}

// A batch of these steps whose first one is out as "game-action:1"; its turn saw the chest, the letter
// and the stone, not the rope.
std::unique_ptr<CompanionRuntimeProbe> dispatched(CompanionRuntimeRig& rig, std::vector<Json> steps,
                                                  std::string game_id = "pimlet_web") {
  // Builds the runtime for the game and gives it a batch whose turn snapshot lacks the rope, so a
  // result about the rope finds no name from the turn. Dispatching at 2000 sends the first step.
  // Clearing sent leaves each test only the messages its own result causes.
  auto runtime = rig.build(CompanionRuntimeRig::options(game_id));
  load_world(*runtime, game_id);
  CompanionRuntime::ActionBatch batch;
  batch.steps = std::move(steps);
  batch.action_turn_id = "v1";
  batch.turn = std::make_shared<GameRuntime::Turn>();
  batch.turn->snapshot = std::make_shared<game::Snapshot>();
  batch.turn->snapshot->area = runtime->world.area();
  batch.turn->snapshot->entries = {{"o0", {{"id", "chest"}, {"name", "Old chest"}, {"kind", "container"}}},
                                   {"o1", {{"id", "letter"}, {"name", "Letter"}, {"kind", "readable"}}},
                                   {"o2", {{"id", "stone"}, {"name", "Stone"}, {"kind", "item"}}}};
  runtime->action_batch = std::move(batch);
  runtime->dispatch_actions(2000);
  rig.sent.clear();
  return runtime;
}

// A terminal result matching the first dispatch for the given action and target; its status done
// shows up in the note.
Json result_for(const std::string& action, const std::string& target, bool succeeded = true) {
  return {{"dispatchId", "game-action:1"}, {"actionId", action}, {"targetId", target},
          {"terminal", true},              {"succeeded", succeeded}, {"status", "done"}};
}

// Linear search by key; null when no such memory was stored.
const MemoryRecord* memory(CompanionRuntimeRig& rig, std::u16string key) {
  for (const MemoryRecord& record : rig.conversation->memory_store().records) {
    if (record.key == key) return &record;
  }
  return nullptr;
}

// The latest world event, or empty text when there is none.
std::u16string last_note(const CompanionRuntimeProbe& runtime) {
  return runtime.world.events().empty() ? std::u16string() : runtime.world.events().back();
}

// --- matching ---

TEST(CompanionActionResult, OnlyTheWaitingTerminalResultCounts) {
  // Each case breaks one field of an otherwise matching failure, and none may leave a trace.
  // Nothing is sent, no event or memory appears, the batch stays at its first step and the last
  // action stays not terminal. A terminal flag given as the string true is refused, so its type is
  // checked.
  struct Case {
    const char* what;
    const char* key;
    Json value;
  } cases[] = {
      {"a stale result for another target", "targetId", "letter"},
      {"another dispatch", "dispatchId", "game-action:0"},
      {"another action", "actionId", "dog_fetch"},
      {"progress", "terminal", false},
      {"terminal of the wrong type", "terminal", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = dispatched(rig, {step("dog_sniff", "chest"), step("dog_sit", "player")});
    Json result = result_for("dog_sniff", "chest", false);
    result[c.key] = c.value;
    runtime->action_result(result, 3000);
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_TRUE(runtime->events.empty());
    EXPECT_TRUE(runtime->world.events().empty());
    EXPECT_EQ(memory(rig, u"world:game-action:1"), nullptr);
    ASSERT_TRUE(runtime->action_batch.has_value());
    EXPECT_EQ(runtime->action_batch->next_index, 0u);
    EXPECT_FALSE((*runtime->last_action)["terminal"].get<bool>());
  }
  // No batch, or a result that is no object: nothing to match.
  CompanionRuntimeRig rig;
  auto runtime = dispatched(rig, {step("dog_sniff", "chest")});
  // An array result is skipped, and once the batch is gone even a matching result does nothing.
  runtime->action_result(Json::array({1, 2}), 3000);
  runtime->action_batch.reset();
  runtime->action_result(result_for("dog_sniff", "chest"), 3000);
  EXPECT_TRUE(runtime->world.events().empty());
  EXPECT_TRUE(runtime->events.empty());
}

// A failure ends the batch and raises one action_failed event carrying the result's text, or The
// action failed. when the text is empty or absent. The last action is marked terminal and failed
// at the result time.
TEST(CompanionActionResult, AFailureDropsTheRestOfTheBatch) {
  struct Case {
    std::optional<std::string> text;
    const char* said;
  } cases[] = {
      {"The chest is locked.", "The chest is locked."},
      {"", "The action failed."},
      {std::nullopt, "The action failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    CompanionRuntimeRig rig;
    auto runtime =
        dispatched(rig, {step("dog_sniff", "chest"), step("dog_sit", "player"), step("dog_go_to", "player")});
    Json result = result_for("dog_sniff", "chest", false);
    if (c.text) result["text"] = *c.text;
    runtime->action_result(result, 3000);
    EXPECT_FALSE(runtime->action_batch.has_value());
    ASSERT_EQ(runtime->events.size(), 1u);
    EXPECT_EQ(runtime->events[0], (Json{{"type", "action_failed"}, {"text", c.said}}));
    EXPECT_EQ((*runtime->last_action)["terminal"], true);
    EXPECT_EQ((*runtime->last_action)["succeeded"], false);
    EXPECT_EQ((*runtime->last_action)["at"], 3000);
    // Ticking far ahead and then answering the dropped second step shows nothing was left waiting.
    runtime->tick(70000);
    runtime->action_result(result_for("dog_sit", "player"), 70000);
    // The other two steps never went out, and nothing waits for them to time out.
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(memory(rig, u"world:game-action:1"), nullptr);
  }
}

// Only a reply begun for the batch's own turn, v1, in pimlet_web is aborted with reason action
// failed; a reply to v2, or the same turn in tallyhall, runs on.
TEST(CompanionActionResult, AFailureCutsOffTheReplyThatAnnouncedIt) {
  struct Case {
    const char* what;
    std::string game;
    std::string reply_turn;
    bool cancelled;
  } cases[] = {
      {"the reply of the batch's turn", "pimlet_web", "v1", true},
      {"a reply to another turn", "pimlet_web", "v2", false},
      {"the office game", "tallyhall", "v1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = dispatched(rig, {step("dog_sniff", "chest")}, c.game);
    CompanionRuntime::Active reply;
    reply.request_id = "game:7";
    reply.action_turn_id = c.reply_turn;
    // Clearing sent after the reply starts leaves only what the failure sends.
    runtime->begin_reply(std::move(reply), {{"type", "assistant_start"}}, 2500);
    rig.sent.clear();
    runtime->action_result(result_for("dog_sniff", "chest", false), 3000);
    EXPECT_EQ(!runtime->active.has_value(), c.cancelled);
    bool aborted = false;
    for (const Json& message : rig.sent) {
      // The last abort message seen decides the flag.
      if (message["type"] == "assistant_abort") aborted = message["reason"] == "action failed";
    }
    EXPECT_EQ(aborted, c.cancelled);
  }
}

// --- notes, memory and the batch moving on ---

TEST(CompanionActionResult, SuccessNotesRemembersAndMovesOn) {
  // A success note reads action, status, a colon, the text and the details. Details take the
  // inspection's description first, then the search as JSON, then the inventory as JSON, and
  // otherwise the JSON empty string. A null search still counts and prints null.
  struct Case {
    const char* what;
    Json extra;
    std::u16string details;
  } cases[] = {
      {"nothing found", Json::object(), u"\"\""},
      {"a search", {{"search", {{"found", Json::array({"key"})}}}, {"inventory", {1}}}, u"{\"found\":[\"key\"]}"},
      {"an inventory", {{"inventory", {"bone", "rope"}}}, u"[\"bone\",\"rope\"]"},
      {"an inspection beats both", {{"inspection", {{"description", "Dusty."}}}, {"search", 1}}, u"Dusty."},
      {"a null search still counts", {{"search", nullptr}}, u"null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = dispatched(rig, {step("dog_fetch", "stone"), step("dog_sit", "player")});
    Json result = result_for("dog_fetch", "stone");
    result["text"] = "Got it.";
    result.update(c.extra);
    // The batch is not finished, so the next step goes out and no event is raised.
    runtime->action_result(result, 3000);
    EXPECT_EQ(runtime->world.events().front(), u"dog_fetch done: Got it. " + c.details);
    const MemoryRecord* remembered = memory(rig, u"world:game-action:1");
    ASSERT_NE(remembered, nullptr);
    EXPECT_EQ(remembered->text, u"dog_fetch: Got it. " + c.details);
    // The acted fact takes the result's target id.
    EXPECT_EQ(runtime->world.facts()["acted"]["id"], "stone");
    // The next step went out under a new dispatch id.
    ASSERT_TRUE(runtime->action_batch.has_value());
    EXPECT_EQ(runtime->action_batch->next_index, 1u);
    EXPECT_EQ(runtime->action_batch->dispatch_id, "game-action:2");
    EXPECT_EQ(rig.types(), (Strings{"companion_actions", "action_dispatch"}));
    EXPECT_TRUE(runtime->events.empty());
  }
}

// 219 a plus é is 221 bytes, and a 220-byte cut would split é, so é goes whole along with bc. The
// same holds for the 320-byte summary, the 40-byte name and the 150-byte reading summary.
TEST(CompanionActionResult, CutsEndOnACharacter) {
  // Each limit lands inside the two bytes of "é", which must go whole.
  const std::string long_text = std::string(219, 'a') + kEacute + "bc";
  const std::string long_summary = std::string(319, 's') + kEacute;
  const std::string long_name = std::string(39, 'n') + kEacute;
  const std::string long_reading = std::string(149, 'r') + kEacute;

  CompanionRuntimeRig rig;
  // Three steps, so the three results answer game-action:1, 2 and 3 in turn.
  auto runtime = dispatched(rig, {step("dog_fetch", "stone"), step("dog_fetch", "rope"), step("dog_investigate", "letter")});
  Json result = result_for("dog_fetch", "stone");
  result["text"] = long_text;
  runtime->action_result(result, 3000);
  const std::u16string kept = js_text::utf8_to_utf16(std::string(219, 'a'));
  EXPECT_EQ(runtime->world.events().back(), u"dog_fetch done: " + kept + u" \"\"");
  EXPECT_EQ(memory(rig, u"world:game-action:1")->text, u"dog_fetch: " + kept + u" \"\"");

  // With no text and no status, the note is dog_fetch, a space, a colon and two spaces, then the
  // details.
  Json found = {{"dispatchId", "game-action:2"}, {"actionId", "dog_fetch"}, {"targetId", "rope"}, {"terminal", true},
                {"succeeded", true}, {"inspection", {{"description", long_summary}}}};
  runtime->action_result(found, 3500);
  EXPECT_EQ(runtime->world.events().back(), u"dog_fetch :  " + js_text::utf8_to_utf16(std::string(319, 's')));

  // The reading note's label and summary.
  Json read = {{"dispatchId", "game-action:3"}, {"actionId", "dog_investigate"}, {"targetId", "letter"},
               {"terminal", true},              {"succeeded", true}};
  read["inspection"] = {{"kind", "readable"}, {"name", long_name}, {"summary", long_reading}, {"text", "Dear..."}};
  // For a readable inspection the reading note becomes the details, so the name and summary are
  // cut before the note is built.
  runtime->action_result(read, 4000);
  EXPECT_EQ(last_note(*runtime), js_text::utf8_to_utf16("dog_investigate :  " +
                                                        CompanionRuntime::reading_note(long_name, long_reading, true)));
  EXPECT_EQ(CompanionRuntime::reading_note(long_name, long_reading, true),
            "Read " + std::string(39, 'n') + ". Summary: " + std::string(149, 'r') +
                ". Inspect again for full wording; summary only.");
  // Whole characters at the limit stay.
  EXPECT_EQ(CompanionRuntime::reading_note(std::string(38, 'n') + kEacute, "", false),
            "Could not read " + std::string(38, 'n') + kEacute + ".");
}

// A read note names the object, or the writing when there is no name. It adds a summary only when
// one is given and ends with the reminder. Without text the summary is ignored and the note says
// the writing could not be read.
TEST(CompanionActionResult, ReadingNotes) {
  struct Case {
    const char* name;
    const char* summary;
    bool has_text;
    const char* note;
  } cases[] = {
      {"Old letter", "A plea for help", true, "Read Old letter. Summary: A plea for help. Inspect again for full wording; summary only."},
      {"Old letter", "", true, "Read Old letter. Inspect again for full wording; summary only."},
      {"", "", true, "Read the writing. Inspect again for full wording; summary only."},
      {"Old letter", "ignored", false, "Could not read Old letter."},
      {"", "", false, "Could not read the writing."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompanionRuntime::reading_note(c.name, c.summary, c.has_text), c.note);
  }
}

// --- what the companion found ---

TEST(CompanionActionResult, SniffReports) {
  // The draw chooses the opening, and 0.25, 0.5 and 0.9 each give a different lead-in. A
  // container's summary has its colon turned into a comma and a full stop added; empty overrides
  // the summary, and unreadable contents or writing get a fixed line. When the inspection lacks a
  // kind, the turn snapshot's kind is used. With nothing authored there is no speech, only an
  // instruction naming the object from the turn, or the target when it is absent, with any
  // description appended.
  struct Case {
    const char* what;
    const char* action;
    const char* target;
    Json inspection;  // null: none
    double draw;
    std::string speech;  // empty: none
    std::string text;
  } cases[] = {
      {"a container's contents", "dog_sniff", "chest",
       {{"kind", "container"}, {"sniff", "Old leather and dust"}, {"contentsSummary", "Inside: a brass key"}}, 0.25,
       "All right. Old leather and dust Inside, a brass key.", ""},
      {"an empty container", "dog_sniff", "chest",
       {{"kind", "container"}, {"sniff", "Old leather and dust"}, {"empty", true}, {"contentsSummary", "x"}}, 0.5,
       "Here is what I found. Old leather and dust There is nothing inside.", ""},
      {"the kind from the turn's world", "dog_investigate", "chest", {{"contentsSummary", "bones"}}, 0.9,
       "My nose has an answer. bones.", ""},
      {"contents that cannot be made out", "dog_sniff", "chest", {{"kind", "corpse"}, {"unreadableContents", true}},
       0.25, "All right. I cannot make out the contents.", ""},
      {"an unreadable letter", "dog_sniff", "letter",
       {{"kind", "readable"}, {"name", "Old letter"}, {"sniff", "Ink."}, {"unreadableContents", true},
        {"text", "hidden"}},
       0.25, "All right. Ink. I cannot make out the writing.", "Could not read Old letter."},
      {"a readable letter", "dog_sniff", "letter", {{"kind", "readable"}, {"name", "Old letter"}, {"text", "Run."}},
       0.25, "All right. The writing says: Run.",
       "Read Old letter. Inspect again for full wording; summary only."},
      {"nothing known", "dog_sniff", "rope", nullptr, 0.25, "",
       "Sniff completed: the target. No authored scent or hidden contents were discovered. Give a brief impression "
       "in your own voice using only known object details; do not invent discoveries. "},
      {"nothing authored", "dog_sniff", "stone", {{"description", "A smooth stone."}}, 0.25, "",
       "Sniff completed: Stone. No authored scent or hidden contents were discovered. Give a brief impression "
       "in your own voice using only known object details; do not invent discoveries. A smooth stone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    rig.draw = c.draw;
    auto runtime = dispatched(rig, {step(c.action, c.target)});
    Json result = result_for(c.action, c.target);
    if (!c.inspection.is_null()) result["inspection"] = c.inspection;
    runtime->action_result(result, 3000);
    // A single-step batch is done after one result, so the observation stands alone.
    EXPECT_FALSE(runtime->action_batch.has_value());
    ASSERT_EQ(runtime->events.size(), 1u);
    const Json& event = runtime->events[0];
    EXPECT_EQ(event["type"], "action_observation");
    // An empty expected speech means none; otherwise the event text equals the speech unless a
    // reading note takes its place.
    if (c.speech.empty()) {
      EXPECT_FALSE(event.contains("speech"));
      EXPECT_EQ(event["text"], c.text);
    } else {
      EXPECT_EQ(event["speech"], c.speech);
      EXPECT_EQ(event["text"], c.text.empty() ? c.speech : c.text);
    }
  }
}

TEST(CompanionActionResult, InspectionSummaries) {
  // A summary comes only from the last step, for observe or, in tallyhall, a sniff, and only when
  // the inspection has text, contents or a description beyond a name. It is labelled with the
  // inspection's name, or with the target id when the name is missing.
  struct Case {
    const char* what;
    std::string game;
    std::vector<Json> steps;
    Json inspection;
    std::optional<std::string> text;
  } cases[] = {
      {"an observation", "pimlet_web", {step("dog_observe", "chest")}, {{"name", "Chest"}, {"text", "Carved oak."}},
       "Inspection of Chest: Carved oak."},
      {"named by its target", "pimlet_web", {step("dog_observe", "chest")}, {{"contentsSummary", "Coins."}},
       "Inspection of chest: Coins."},
      {"a sniff in another game", "tallyhall", {step("dog_sniff", "chest")}, {{"description", "Paper."}},
       "Inspection of chest: Paper."},
      {"steps still to go", "pimlet_web", {step("dog_observe", "chest"), step("dog_sit", "player")},
       {{"description", "Oak."}}, std::nullopt},
      {"nothing to sum up", "pimlet_web", {step("dog_observe", "chest")}, {{"name", "Chest"}}, std::nullopt},
      {"another action", "pimlet_web", {step("dog_fetch", "chest")}, {{"description", "Oak."}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = dispatched(rig, c.steps, c.game);
    // The first step's action id, so the result matches the waiting dispatch.
    Json result = result_for(c.steps[0]["id"].get<std::string>(), "chest");
    result["inspection"] = c.inspection;
    runtime->action_result(result, 3000);
    if (c.text) {
      ASSERT_EQ(runtime->events.size(), 1u);
      EXPECT_EQ(runtime->events[0], (Json{{"type", "action_observation"}, {"text", *c.text}}));
    } else {
      EXPECT_TRUE(runtime->events.empty());
    }
  }
}

}  // namespace
}  // namespace pimlet
