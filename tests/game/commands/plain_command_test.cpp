/*
 * Checks is_plain_command, which decides whether an utterance paired with a command record is a
 * plain, direct order. It also checks the phrase tables and small helpers that decision leans on.
 * Each case pairs words with an intent record. For pick-up and use, a world snapshot also takes
 * part, and its focus and nearby objects decide the target. The helper cases pin how preambles are
 * stripped, how a use verb is found and how entity ids and tags are read from JSON.
 */
#include "game/commands/plain_command.h"

#include <string>

#include <gtest/gtest.h>

#include "game/commands/fast_intent.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Builds a command record from an empty fast-intent record; the remaining arguments are fixed, so
// cases differ only in intent and the optional action.
Json command(std::u16string_view intent, std::optional<std::u16string_view> action = std::nullopt) {
  FastIntent record = make_fast_intent(u"");
  return make_command_intent(record, intent, action, 0.8, false, u"test");
}

TEST(PlainCommand, ByIntent) {
  // An empty world, so none of these cases can lean on a look target or a nearby object.
  const Json no_world = Json::object();
  const struct {
    std::u16string text;
    std::u16string intent;
    bool plain;
  } cases[] = {
      {u"when i whistle come here", u"come_here", false},
      {u"the moment he moves, attack", u"attack", false},
      {u"hey pimlet could you please sit down for me", u"sit", true},
      {u"hey pimlet could you please sit down for me", u"fetch", true},  // a stock phrase, whatever the intent
      {u"follow me please", u"follow", true},
      {u"follow that guard over the bridge", u"follow", false},
      {u"fetch the stick", u"fetch", true},
      {u"Fetch the stick!", u"fetch", true},
      {u"sit down. then fetch the stick", u"fetch", false},
      {u"fetch the stick and then sit", u"fetch", false},
      {u"fetch", u"fetch", false},
      {u"fetch one two three four five six", u"fetch", true},
      {u"fetch one two three four five six seven", u"fetch", false},
      {u"take the wolf down", u"attack", true},
      {u"take down the wolf", u"attack", true},
      {u"kill the big grey wolf near the old mill", u"attack", false},
      {u"go get the rabbit", u"engage", true},
      {u"chase down the rabbit", u"engage", true},
      {u"hand it over", u"give_item", true},
      {u"give me the sword you re holding", u"give_item", false},
      {u"give me the sword", u"give_item", true},
      {u"loot the chest over here", u"loot", true},
      {u"loot the goblin", u"loot", false},
      {u"be quiet for a while", u"speech_budget", true},
      {u"sit on the rug", u"sit", false},
      {u"dance for me", u"dance", false},
      {u"", u"sit", false},
  };
  // The table shows the rules at work. A clause word such as then, when or the moment makes an
  // order not plain, and a stock request opener is stripped first. A bare verb fails, the verb
  // plus six words passes and the verb plus seven fails. Empty text is not plain. Failures print
  // the text and the intent.
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_command(c.text, command(c.intent), no_world), c.plain)
        << js_text::to_utf8(c.text) << " / " << js_text::to_utf8(c.intent);
  }
}

// Only a command record counts: a chat record, a JSON array or a bare string is refused even for
// sit, while a null world still lets a plain sit through.
TEST(PlainCommand, OnlyCommandRecords) {
  FastIntent chat = make_fast_intent(u"sit");
  make_chat_intent(chat, u"chat", u"chat", 0.4, true, u"");
  EXPECT_FALSE(is_plain_command(u"sit", chat, Json::object()));
  EXPECT_FALSE(is_plain_command(u"sit", Json::array({"command"}), Json::object()));
  EXPECT_FALSE(is_plain_command(u"sit", Json("command"), Json::object()));
  EXPECT_TRUE(is_plain_command(u"sit", command(u"sit"), Json(nullptr)));
}

// Pick-up passes only with a word like that, a single object, and a look target that has an id and
// is an item or carries a food tag in any letter case. An actor fails even when tagged item, and
// so does a corpse tag.
TEST(PlainCommand, PickUpNeedsAPickableLookTarget) {
  // Wraps a target under focus.lookTarget, the one place these cases put it.
  const auto world = [](Json target) { return Json{{"focus", {{"lookTarget", std::move(target)}}}}; };
  const struct {
    const char* what;
    Json snapshot;
    std::u16string text;
    bool plain;
  } cases[] = {
      {"item", world({{"id", "apple1"}, {"kind", "item"}}), u"pick that up", true},
      {"tagged food", world({{"id", "b1"}, {"kind", "thing"}, {"tags", {"Food"}}}), u"pick that up", true},
      {"actor", world({{"id", "wolf"}, {"kind", "actor"}, {"tags", {"item"}}}), u"pick that up", false},
      {"corpse tag", world({{"id", "c"}, {"kind", "item"}, {"tags", {"corpse"}}}), u"pick that up", false},
      {"no id", world({{"kind", "item"}}), u"pick that up", false},
      {"collective", world({{"id", "apple1"}, {"kind", "item"}}), u"pick up all of that", false},
      {"no this or that", world({{"id", "apple1"}, {"kind", "item"}}), u"pick up the apple", false},
      {"nothing looked at", Json::object(), u"pick that up", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_command(c.text, command(u"pick_up"), c.snapshot), c.plain) << c.what;
  }
}

TEST(PlainCommand, DirectUse) {
  // Two objects are named Red Potion, p1 nearby and p3 ahead, so a red potion names two objects.
  // p1 and the lever appear twice, once under nearby and again under focus.
  const Json snapshot = {
      {"objects",
       {{"nearby",
         {{{"id", "p1"}, {"name", "Red Potion"}, {"kind", "potion"}},
          {{"id", "p2"}, {"name", "Blue Potion"}, {"tags", {"drinkable"}}},
          {{"id", "lever"}, {"name", "Lever"}, {"kind", "activator"}}}}}},
      {"focus",
       {{"lookTarget", {{"id", "lever"}}},
        {"forwardTargets", {{{"id", "p1"}}, {{"id", "p3"}, {"name", "Red Potion"}, {"kind", "potion"}}}}}}};
  // Makes a use command with action dog_use and a target hint whose text is JSON null when none is
  // given.
  const auto use_intent = [](std::u16string_view kind, std::optional<std::u16string> text) {
    Json record = command(u"use", u"dog_use");
    record["targetHint"] = {{"text", text ? Json(js_text::to_utf8(*text)) : Json(nullptr)},
                            {"kind", js_text::to_utf8(kind)}};
    return record;
  };
  const struct {
    std::u16string text;
    Json intent;
    bool plain;
  } cases[] = {
      {u"drink the blue potion", use_intent(u"entity", u"blue potion"), true},
      // Two red potions fit: not one.
      {u"drink the red potion", use_intent(u"entity", u"red potion"), false},
      {u"drink the lever", use_intent(u"entity", u"lever"), false},
      {u"use the lever", use_intent(u"entity", u"lever"), true},
      {u"use that", use_intent(u"deictic", std::nullopt), true},
      {u"drink that", use_intent(u"deictic", std::nullopt), false},
      // A bare use verb skips the object test and goes by the hint.
      {u"use", use_intent(u"entity", u"lever"), true},
      {u"use it when i whistle", use_intent(u"pronoun", std::nullopt), false},
      {u"use the lever", command(u"use", u"dog_sniff"), false},
  };
  // The blue potion, tagged drinkable and named once, passes. The lever fails to drink but passes
  // to use. A deictic hint passes for use but not for drink, and a clause word or another action
  // fails.
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_command(c.text, c.intent, snapshot), c.plain) << js_text::to_utf8(c.text);
  }
  // Each id once, at its first place.
  const auto candidates = use_candidates(snapshot);
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[2].first, u"lever");
  EXPECT_EQ(candidates[3].first, u"p3");
}

TEST(PlainCommand, HelpersAndTables) {
  // The table sizes pin the phrase lists, so adding or dropping an entry shows up here.
  EXPECT_EQ(direct_command_phrases().size(), 92u);
  EXPECT_EQ(clause_words().size(), 69u);
  EXPECT_EQ(request_openers().size(), 20u);
  // The greeting, the polite request and the trailing for me all go. Ten leading pleases leave
  // two, so stripping stops after eight, and a trailing right now goes too.
  EXPECT_EQ(strip_command_preamble(u"hey pimlet could you please sit down for me"), u"sit down");
  EXPECT_EQ(strip_command_preamble(u"please please please please please please please please please please sit"),
            u"please please sit");
  EXPECT_EQ(strip_command_preamble(u"sit right now"), u"sit");
  // The verb is found past a leading filler and punctuation; useful gives nothing, so a verb must
  // be a whole word.
  EXPECT_EQ(use_verb(u"Okay, quaff it!"), u"quaff");
  EXPECT_EQ(use_verb(u"useful"), u"");
  // An entity id reads a null pointer as empty and a number as its text; a null id falls back to
  // entityId, trimmed.
  EXPECT_EQ(entity_id_text(nullptr), u"");
  const Json number = 42;
  EXPECT_EQ(entity_id_text(&number), u"42");
  const Json refs = {{"id", nullptr}, {"entityId", " e7 "}};
  EXPECT_EQ(entity_id_text(&refs), u"e7");
  // Tags are trimmed and lowercased, numbers turn into text and a null tag into the empty text,
  // one entry per tag.
  const Json tagged = {{"tags", {" Food ", 3, nullptr}}};
  EXPECT_EQ(entity_tags(&tagged), (std::vector<std::u16string>{u"food", u"3", u""}));
}

}  // namespace
}  // namespace pimlet::game
