/*
 * Tests lookups in the action catalogue. These include resolving free action text to an entry,
 * finding entries by id, semantic, mode and engagement kind, and reading the target parameter. Two
 * intent checks are also covered: whether an intent declines action, and whether it maps to an
 * action by its name. A small catalogue, parsed once, holds duplicate semantics, odd member types
 * and non-object entries, so each row shows how such data is treated. A final test runs the
 * catalogue shipped with the game.
 */
#include "game/actions/catalog_lookup.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

std::string id_of(const Json* entry) {
  return entry == nullptr ? "none" : entry->value("id", std::string("?"));
}

// Two entries share the semantic "fetch": the earlier one must win every lookup.
const ActionCatalog& test_catalog() {
  // The catalogue is parsed on first use and kept as a static, so entry pointers returned by
  // lookups stay valid across tests.
  static const ActionCatalog catalog = ActionCatalog::parse(R"({"actions": [
    {"id": "dog_sit", "semantic": "sit"},
    {"id": "dog_follow", "semantic": "Follow", "aliases": ["Follow Me", 7]},
    {"id": "dog_attack", "semantic": "attack", "engagementMatches": ["hostile"],
     "parameters": [{"name": "targetId", "required": true}]},
    {"id": "dog_fetch", "semantic": "fetch", "aliases": "aliases",
     "parameters": [{"name": "targetId", "required": "true"}], "engagementMatches": "item"},
    {"id": "dog_fetch_again", "semantic": "fetch", "engagementMatches": [" item ", "item"]},
    {"id": "7", "semantic": "numbered"},
    {"id": "dog_sneak", "semantic": "mode_change", "mode": "sneak"},
    {"id": "dog_run", "semantic": "mode_change", "mode": "run"},
    "not an entry",
    {"id": ["dog_sit"], "semantic": {"x": 1}}
  ]})");
  return catalog;
}

// Free text is trimmed, lowered and, when it starts with "dog_", also tried without that prefix.
// Non-text values are compared by their text form. The rows' notes say which match, by id,
// semantic or alias, gives each result.
TEST(CatalogLookup, ResolveActionText) {
  const struct {
    Json action;
    const char* id;
  } cases[] = {
      {" dog_sit ", "dog_sit"},
      {"follow me", "dog_follow"},         // capitals on the alias side
      {"FOLLOW ME", "dog_follow"},
      {"follow", "dog_follow"},            // semantic "Follow" lowered
      {"dog_follow", "dog_follow"},        // by id
      {"Dog_Follow", "dog_follow"},        // lowered, prefix removed
      {"DOG_ATTACK", "dog_attack"},        // not the id: the semantic
      {"fetch", "dog_fetch"},              // the earlier of two
      {"dog_fetch_again", "dog_fetch_again"},
      {"aliases", "none"},                 // an alias member that is text adds none
      {7, "7"},                            // a number compared as its text
      {"7", "7"},
      {"my_dog_sit", "none"},              // the prefix only at the start
      {"", "none"},
      {"   ", "none"},
      {nullptr, "none"},
      {Json::array({"dog_sit"}), "dog_sit"},  // String(["dog_sit"])
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_of(resolve_catalog_action(test_catalog(), &c.action)), c.id) << c.action.dump();
  }
  EXPECT_EQ(id_of(resolve_catalog_action(test_catalog(), nullptr)), "none");
  // A catalogue made from a JSON string rather than an object finds nothing.
  EXPECT_EQ(id_of(resolve_catalog_action(Json("not a catalogue"), &cases[0].action)), "none");
}

// Id lookup is exact and case-sensitive. Semantic lookup trims the text but otherwise needs an
// exact match, so blank text finds nothing.
TEST(CatalogLookup, ByIdSemanticModeAndEngagement) {
  const ActionCatalog& catalog = test_catalog();
  EXPECT_EQ(id_of(find_catalog_action_by_id(catalog, u"dog_fetch")), "dog_fetch");
  EXPECT_EQ(id_of(find_catalog_action_by_id(catalog, u"DOG_FETCH")), "none");
  EXPECT_EQ(id_of(find_catalog_action_by_semantic(catalog, u" fetch ")), "dog_fetch");
  EXPECT_EQ(id_of(find_catalog_action_by_semantic(catalog, u"follow")), "none");  // exact, case-sensitive
  EXPECT_EQ(id_of(find_catalog_action_by_semantic(catalog, u" ")), "none");

  // Modes are trimmed but not lowered, so "Sneak" misses, and empty or null modes find nothing.
  const Json modes[] = {"sneak", " run ", "Sneak", "", nullptr};
  const char* const mode_ids[] = {"dog_sneak", "dog_run", "none", "none", "none"};
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    EXPECT_EQ(id_of(find_mode_change_action(catalog, &modes[i])), mode_ids[i]) << modes[i].dump();
  }

  EXPECT_EQ(id_of(find_engagement_action(catalog, u"hostile")), "dog_attack");
  // dog_fetch lists its engagement as text rather than an array, so it is skipped, and the later
  // entry's " item " member matches after trimming.
  EXPECT_EQ(id_of(find_engagement_action(catalog, u" item ")), "dog_fetch_again");  // text member skipped
  EXPECT_EQ(id_of(find_engagement_action(catalog, u"animal")), "none");
  EXPECT_EQ(id_of(find_engagement_action(catalog, u"")), "none");
}

// dog_fetch has a targetId parameter whose required flag is the text "true", so a target is
// required only when the flag is JSON true.
TEST(CatalogLookup, TargetParameter) {
  const ActionCatalog& catalog = test_catalog();
  const Json* attack = find_catalog_action_by_id(catalog, u"dog_attack");
  const Json* fetch = find_catalog_action_by_id(catalog, u"dog_fetch");
  ASSERT_NE(target_parameter(attack), nullptr);
  EXPECT_TRUE(requires_target(attack));
  ASSERT_NE(target_parameter(fetch), nullptr);
  EXPECT_FALSE(requires_target(fetch));  // "true" as text is not true
  EXPECT_EQ(target_parameter(find_catalog_action_by_id(catalog, u"dog_sit")), nullptr);
  EXPECT_FALSE(requires_target(nullptr));
  // A non-object member of the parameter list is skipped while searching for targetId.
  const Json odd = Json::parse(R"({"parameters": [3, {"name": "targetId", "required": true}]})");
  EXPECT_TRUE(requires_target(&odd));
}

// Refusals must be whole words. "wont" and both straight and curly "won't" decline, but
// "wontedly", "wonder" and "snow way" do not.
TEST(CatalogLookup, RefusalWords) {
  const struct {
    std::u16string text;
    bool declines;
  } cases[] = {
      {u"I won\u2019t do that", true}, {u"i wont", true},          {u"I won't.", true},
      {u"No way, buddy", true},        {u"I will NOT go", true},   {u"i refuse!", true},
      {u"not a chance", true},         {u"i wonder why", false},   {u"i wontedly", false},
      {u"snow way", false},            {u"sure thing", false},     {u"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_words_rule().test(c.text), c.declines) << js_text::to_utf8(c.text);
  }
}

// Speech and hint are optional; when given, they become speechCandidate.text and targetHint.kind.
Json intent(const char* name, const char* kind, const char* speech = nullptr, const char* hint = nullptr) {
  Json value = {{"intent", name}, {"kind", kind}};
  if (speech != nullptr) value["speechCandidate"] = {{"text", speech}};
  if (hint != nullptr) value["targetHint"] = {{"kind", hint}};
  return value;
}

// An intent declines when its speech holds a refusal or explicitNoActions is JSON true, and in
// these rows a declining intent never maps by name. Observe is exempt from declining. Observe,
// point and chat-kind comment intents map by name only as commands, except a chat comment with a
// deictic hint.
TEST(CatalogLookup, IntentTests) {
  Json explicit_none = intent("attack", "command");
  explicit_none["explicitNoActions"] = true;
  Json explicit_text = intent("attack", "command");
  explicit_text["explicitNoActions"] = "true";
  Json quiet_refusal = intent("observe", "command", "no way");
  quiet_refusal["explicitNoActions"] = true;
  const struct {
    const char* what;
    Json intent;
    bool declines;
    bool maps;
  } cases[] = {
      {"plain command", intent("attack", "command"), false, true},
      {"no way, then a comma", intent("attack", "command", "No way, not that one"), true, false},
      {"i wonder", intent("attack", "command", "I wonder"), false, true},
      {"explicit no actions", explicit_none, true, false},
      {"explicit as text", explicit_text, false, true},
      {"quiet intents never decline", quiet_refusal, false, true},
      {"comment, chat, deictic hint", intent("comment", "chat", nullptr, "deictic"), false, true},
      {"comment, chat, pronoun hint", intent("comment", "chat", nullptr, "pronoun"), false, false},
      {"comment, chat, no hint", intent("comment", "chat"), false, false},
      {"comment as a command", intent("comment", "command"), false, true},
      {"observe continuing", intent("observe", "continuation"), false, false},
      {"point correcting", intent("point", "correction"), false, false},
      {"observe as a command", intent("observe", "command"), false, true},
      {"follow continuing", intent("follow", "continuation"), false, true},
      {"not an object", Json("attack"), false, true},
      {"speech text not a text", Json{{"intent", "sit"}, {"speechCandidate", {{"text", {"i refuse"}}}}}, true, false},
  };
  // The speech text given as an array is still read as text, so its "i refuse" declines.
  for (const auto& c : cases) {
    EXPECT_EQ(intent_declines_action(&c.intent), c.declines) << c.what;
    EXPECT_EQ(intent_maps_by_name(&c.intent), c.maps) << c.what;
  }
  // A null intent neither declines nor stops mapping by name.
  EXPECT_FALSE(intent_declines_action(nullptr));
  EXPECT_TRUE(intent_maps_by_name(nullptr));
}

// Each step of the path must find a member of an object; a step through a number or a missing key
// gives null.
TEST(CatalogLookup, JsonAtPath) {
  const Json value = {{"focus", {{"lookTarget", "e1"}}}, {"flat", 3}};
  EXPECT_EQ(*json_at_path(&value, "focus", "lookTarget"), "e1");
  EXPECT_EQ(*json_at_path(&value, "flat"), 3);
  EXPECT_EQ(json_at_path(&value, "flat", "x"), nullptr);
  EXPECT_EQ(json_at_path(&value, "none", "x"), nullptr);
  EXPECT_EQ(json_at_path(nullptr, "focus"), nullptr);
}

// Every command intent the fast classifier writes without an action, looked up the way its words allow.
TEST(CatalogLookup, ShippedCatalogueReachesCommandIntents) {
  // The shipped catalogue must resolve these command intents by name. Those marked "none" are
  // instead reached through the mode and engagement lookups after the loop.
  const ActionCatalog& catalog = actions::action_catalog();
  const struct {
    const char* intent;
    const char* id;  // "none": the why is in the comment
  } by_name[] = {
      {"follow", "dog_follow"},   {"wait", "dog_wait"},     {"come_here", "dog_come_here"},
      {"attack", "dog_attack"},   {"fetch", "dog_fetch"},   {"comment", "dog_comment_on_location"},
      {"protect", "dog_cover_player"},
      {"engage", "none"},  // by the engaged target's kind, below
      {"bite", "none"},    // no entry of its own: the planner takes it as an attack
      {"set_mode", "none"},  // by its mode, below
  };
  for (const auto& c : by_name) {
    const Json name = c.intent;
    EXPECT_EQ(id_of(resolve_catalog_action(catalog, &name)), c.id) << c.intent;
  }
  const Json sneak = "sneak";
  EXPECT_EQ(id_of(find_mode_change_action(catalog, &sneak)), "dog_sneak");
  EXPECT_EQ(id_of(find_engagement_action(catalog, u"hostile")), "dog_attack");
  // Animals engage by chasing and items by fetching, while hostiles get the attack, which needs a
  // target.
  EXPECT_EQ(id_of(find_engagement_action(catalog, u"animal")), "dog_chase");
  EXPECT_EQ(id_of(find_engagement_action(catalog, u"item")), "dog_fetch");
  EXPECT_TRUE(requires_target(find_catalog_action_by_id(catalog, u"dog_attack")));
}

}  // namespace
}  // namespace pimlet::game
