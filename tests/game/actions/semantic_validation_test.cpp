#include "game/actions/semantic_validation.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

const Json attack_entry = Json::parse(R"({"id": "dog_attack", "semantic": "attack",
  "parameters": [{"name": "targetId", "type": "actor", "required": true}],
  "preconditions": ["target_attackable", "unknown_check"]})");
const Json give_entry = Json::parse(R"({"id": "dog_give_item", "semantic": "give_item",
  "parameters": [{"name": "targetId", "type": "object", "required": true}, {"name": "targetName", "type": "string"}]})");
const Json drop_entry = Json::parse(R"({"id": "dog_drop_object", "semantic": "drop_object",
  "parameters": [{"name": "targetId", "type": "object"}], "preconditions": ["carrying_item"]})");
const Json counted_entry = Json::parse(R"({"id": "dog_bark", "semantic": "bark", "parameters": [
  {"name": "count", "type": "integer", "required": true, "enum": [1, 2]},
  {"name": "volume", "type": "number", "required": true},
  {"name": "", "type": "number", "required": true}, 5]})");
const Json use_entry = Json::parse(R"({"id": "dog_use", "semantic": "use",
  "parameters": [{"name": "targetId", "type": "object", "required": true}]})");

const Json world = Json::parse(R"({"companion": {"id": "pimlet", "inventory": {"items": [
  {"id": "sword1", "name": "Iron Sword", "type": "weapon", "count": 1}]}}})");

Json validate(const Json& entry, const char* id, const Json& target, const Json& arguments,
              const Json& evidence = Json::object(), std::u16string_view named = u"") {
  return validate_semantic_action(entry.is_null() ? nullptr : &entry, id, &target, &arguments, &evidence, named,
                                  &world);
}

TEST(SemanticValidation, RejectionsBeforeAnyCheck) {
  const Json none = Json::object();
  const Json missing = validate(nullptr, "   ", nullptr, none);
  EXPECT_EQ(missing.dump(), R"({"ok":false,"reason":"missing_action","actionId":"","arguments":{}})");
  const Json unknown = validate(nullptr, " dog_fly ", nullptr, none);
  EXPECT_EQ(unknown.dump(), R"({"ok":false,"reason":"unknown_action","actionId":"dog_fly","arguments":{}})");

  const Json no_target = validate(attack_entry, "dog_attack", nullptr, Json("not arguments"));
  EXPECT_EQ(no_target["reason"], "missing_required_target");
  EXPECT_EQ(no_target["action"], attack_entry);
  EXPECT_EQ(no_target["arguments"], Json::object());
  EXPECT_FALSE(no_target.contains("target"));
}

TEST(SemanticValidation, CarriedItems) {
  const Json by_name = validate(give_entry, "dog_give_item", nullptr, Json{{"targetName", "iron sword"}});
  ASSERT_EQ(by_name["reason"], "valid") << by_name.dump();
  EXPECT_EQ(by_name["arguments"].dump(), R"({"targetId":"sword1","targetName":"Iron Sword"})");
  EXPECT_EQ(by_name["target"]["id"], "sword1");

  const Json all = validate(give_entry, "dog_give_item", nullptr, Json{{"targetName", "iron sword"}, {"allMatches", true}});
  EXPECT_EQ(all["reason"], "missing_required_target");
  const Json all_by_type = validate(give_entry, "dog_give_item", nullptr, Json{{"itemTypes", "weapon"}});
  EXPECT_EQ(all_by_type["reason"], "missing_required_target");

  // Nothing held, nothing matched and no phrase: the drop has nothing to drop.
  const Json drop = validate(drop_entry, "dog_drop_object", nullptr, Json::object());
  EXPECT_EQ(drop["reason"], "precondition_failed");
  EXPECT_EQ(drop["failedPreconditions"], Json::array({"carrying_item"}));
  EXPECT_TRUE(drop["target"].is_null());
  const Json dropped_sword = validate(drop_entry, "dog_drop_object", nullptr, Json{{"targetName", "sword"}});
  EXPECT_EQ(dropped_sword["reason"], "valid");
}

TEST(SemanticValidation, Arguments) {
  const struct {
    const char* what;
    Json arguments;
    const char* reason;
    const char* stored;  // arguments, serialised
    const char* missing;
    const char* invalid;
  } cases[] = {
      {"whole real stored as integer", Json{{"count", 2.0}, {"volume", "0.5"}, {"extra", 1}}, "valid",
       R"({"count":2,"volume":0.5})", "", ""},
      {"integer truncated into the enum", Json{{"count", 1.9}, {"volume", 1}}, "valid", R"({"count":1,"volume":1})",
       "", ""},
      {"text that is no number", Json{{"count", "two"}, {"volume", 1}}, "invalid_argument", R"({"volume":1})", "[]",
       R"(["count"])"},
      {"outside the enum", Json{{"count", 3}, {"volume", 1}}, "invalid_argument", R"({"volume":1})", "[]",
       R"(["count"])"},
      {"null is invalid", Json{{"count", 1}, {"volume", nullptr}}, "invalid_argument", R"({"count":1})", "[]",
       R"(["volume"])"},
      {"one missing, one invalid", Json{{"count", 3}}, "missing_required_argument", "{}", R"(["volume"])",
       R"(["count"])"},
  };
  for (const auto& c : cases) {
    const Json result = validate(counted_entry, "dog_bark", nullptr, c.arguments);
    EXPECT_EQ(result["reason"], c.reason) << c.what;
    EXPECT_EQ(result["arguments"].dump(), c.stored) << c.what;
    if (*c.missing != '\0') {
      EXPECT_EQ(result["missingArguments"].dump(), c.missing) << c.what;
      EXPECT_EQ(result["invalidArguments"].dump(), c.invalid) << c.what;
    }
  }
}

TEST(SemanticValidation, TargetArgumentsAndTypes) {
  const Json same_entity_id = Json::parse(R"({"id": "wolf1", "entityId": "wolf1", "kind": "actor", "isHostile": true,
    "isAlive": true, "position": {"x": 1.5, "y": 2, "z": -3}})");
  const Json ok = validate(attack_entry, "dog_attack", same_entity_id, Json::object());
  ASSERT_EQ(ok["reason"], "valid") << ok.dump();
  EXPECT_EQ(ok["arguments"].dump(), R"({"targetId":"wolf1","targetX":1.5,"targetY":2.0,"targetZ":-3.0})");
  EXPECT_EQ(ok["target"], same_entity_id);

  const Json raw_id = Json::parse(R"({"id": "wolf1", "kind": "actor", "isHostile": true, "isAlive": true,
    "raw": {"targetEntityId": "wolf-A"}})");
  EXPECT_EQ(validate(attack_entry, "dog_attack", raw_id, Json::object())["arguments"]["targetEntityId"], "wolf-A");

  const Json companion = {{"id", "pimlet"}, {"kind", "actor"}, {"isHostile", true}, {"isAlive", true}};
  const Json barrel = {{"id", "barrel1"}, {"kind", "object"}, {"isAlive", true}};
  const Json book = {{"id", "book1"}, {"kind", "item"}, {"tags", {"book"}}};
  const Json scroll = {{"id", "scroll1"}, {"kind", "item"}, {"tags", {"book", "scroll"}}};
  const Json placeholder = {{"id", "unknown"}, {"kind", "actor"}};
  const struct {
    const char* what;
    const Json& entry;
    Json target;
    const char* reason;
    const char* expected_type;
  } cases[] = {
      {"the companion itself", attack_entry, companion, "self_target", "actor"},
      {"a barrel for an actor parameter", attack_entry, barrel, "target_type_mismatch", "actor"},
      {"a placeholder id without a place", attack_entry, placeholder, "unresolved_target", ""},
      {"a book to use", use_entry, book, "target_type_mismatch", "usable_entity"},
      {"a scroll to use", use_entry, scroll, "valid", ""},
  };
  for (const auto& c : cases) {
    const Json result = validate(c.entry, c.entry["id"].get<std::string>().c_str(), c.target, Json::object());
    EXPECT_EQ(result["reason"], c.reason) << c.what;
    if (*c.expected_type != '\0') {
      EXPECT_EQ(result["expectedType"], c.expected_type) << c.what;
    }
  }
}

TEST(SemanticValidation, TargetAttackable) {
  const Json pointed = {{"allowed", true}, {"explicitTarget", true}, {"strategy", "pointing"}, {"confidence", 0.8}};
  Json weak = pointed;
  weak["confidence"] = 0.7;
  const Json trader = {{"id", "trader1"}, {"kind", "actor"}, {"isAlive", true}};
  const struct {
    const char* what;
    Json target;
    Json evidence;
    const char* reason;
    const char* flags;  // the arguments beside the target id, serialised
  } cases[] = {
      {"hostile, life unknown", Json{{"id", "w"}, {"kind", "actor"}, {"isHostile", true}}, Json::object(),
       "precondition_failed", ""},
      {"hostile, alive", Json{{"id", "w"}, {"kind", "actor"}, {"tags", {"enemy"}}, {"isAlive", true}}, Json::object(),
       "valid", "{}"},
      {"prey deer", Json{{"id", "d"}, {"kind", "actor"}, {"tags", {"prey"}}, {"isAlive", true}}, Json::object(),
       "valid", R"({"targetWasNeutral":true,"huntedPrey":true})"},
      {"owned prey deer", Json{{"id", "d"}, {"kind", "actor"}, {"tags", {"prey", "owned"}}, {"isAlive", true}},
       Json::object(), "precondition_failed", ""},
      {"neutral pointed at 0.8", trader, pointed, "valid",
       R"({"targetWasNeutral":true,"playerOrderedNeutralAttack":true})"},
      {"neutral pointed at 0.7", trader, weak, "precondition_failed", ""},
      {"neutral without evidence", trader, Json::object(), "precondition_failed", ""},
  };
  for (const auto& c : cases) {
    const Json result = validate(attack_entry, "dog_attack", c.target, Json::object(), c.evidence);
    EXPECT_EQ(result["reason"], c.reason) << c.what;
    if (*c.flags != '\0') {
      Json flags = result["arguments"];
      flags.erase("targetId");
      EXPECT_EQ(flags.dump(), c.flags) << c.what;
    } else {
      EXPECT_EQ(result["failedPreconditions"], Json::array({"target_attackable"})) << c.what;
    }
  }
}

}  // namespace
}  // namespace pimlet::game
