#include "game/actions/action_catalog.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "game/actions/action_ids.h"
#include "game/actions/step_binder.h"
#include "text/js_string.h"

namespace pimlet::game::actions {
namespace {

using Json = nlohmann::ordered_json;

std::string_view test_catalog() {
  return R"({"actions":[
    {"id":"dog_observe"},
    {"id":"dog_sit","parameters":[{"name":"level","type":"integer","enum":[1,"two"]}]},
    {"id":"dog_wait_for_clear","parameters":[{"name":"targetId","type":"entity","required":true}]},
    {"id":"dog_follow","parameters":[],"aliases":["Follow  Me!","Heel.","halt",5]},
    {"id":"dog_wait","parameters":[{"name":"x"}],"aliases":["hold"]},
    {"id":"dog_sit","aliases":["plonk"]},
    {"id":"dog_sneak","aliases":"sneak"},
    {"id":"dog_come_here","parameters":{},"aliases":["heel","Sit Down!"]},
    [1],
    {"id":5}
  ]})";
}

const ActionSchema* schema_of(const std::vector<ActionSchema>& schema, std::string_view id) {
  for (const ActionSchema& entry : schema) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

TEST(ActionCatalog, SchemaWithTheBuiltInAdditions) {
  Json catalog = parse_json_text(test_catalog());
  catalog["actions"].erase(8);  // the two entries the strict schema build refuses
  catalog["actions"].erase(8);
  const std::vector<ActionSchema> schema = build_action_schema(catalog);
  ASSERT_EQ(schema.size(), 9u);

  const ActionSchema* observe = schema_of(schema, "dog_observe");
  ASSERT_EQ(observe->params.size(), 1u);
  EXPECT_EQ(observe->params[0].name, "targetId");
  EXPECT_EQ(observe->params[0].type, "entity");
  EXPECT_FALSE(observe->params[0].required);

  // Repeated ids stay apart; the first one is the one found. Enum values that are not strings are
  // kept as their JSON text.
  const ActionSchema* sit = schema_of(schema, "dog_sit");
  EXPECT_EQ(sit->params[0].enum_values, (std::vector<std::string>{"1", "two"}));
  EXPECT_TRUE(sit->params[0].has_enum);

  // The catalogue's own targetId stays first, so its required flag decides.
  const ActionSchema* clear = schema_of(schema, "dog_wait_for_clear");
  ASSERT_EQ(clear->params.size(), 3u);
  EXPECT_TRUE(clear->params[0].required);
  EXPECT_EQ(clear->params[2].name, "robot");
  EXPECT_EQ(clear->params[2].enum_values.size(), 7u);

  // Without a catalogue entry "dog_go_to" gets one at the end holding only "run".
  EXPECT_EQ(schema.back().id, "dog_go_to");
  ASSERT_EQ(schema.back().params.size(), 1u);
  EXPECT_EQ(schema.back().params[0].name, "run");
  EXPECT_EQ(schema.back().params[0].type, "boolean");
}

TEST(ActionCatalog, MisshapenEntriesRaiseTheLibrarysErrors) {
  for (const char* text : {R"({"actions":[[1]]})", R"({"actions":[{"id":5}]})",
                           R"({"actions":[{"id":"a","parameters":[3]}]})",
                           R"({"actions":[{"id":"a","parameters":[{"name":"n","type":7}]}]})"}) {
    const Json catalog = parse_json_text(text);
    EXPECT_THROW(build_action_schema(catalog), nlohmann::json::type_error) << text;
    EXPECT_NO_THROW(build_action_aliases(catalog)) << text;
  }
  EXPECT_THROW(catalog_action_in(parse_json_text(R"({"actions":[[1]]})"), "dog_sit"), nlohmann::json::type_error);
  // Without an "actions" array there is nothing to find, and the schema holds only the additions.
  EXPECT_EQ(catalog_action_in(parse_json_text(R"({"actions":{}})"), "dog_sit"), nullptr);
  EXPECT_EQ(build_action_schema(parse_json_text("[]")).size(), 3u);
}

TEST(ActionCatalog, CatalogActionFindsTheFirstEntry) {
  const Json catalog = parse_json_text(R"({"actions":[{"id":"dog_sit","n":1},{"id":"dog_sit","n":2},{"n":3}]})");
  EXPECT_EQ(catalog_action_in(catalog, "dog_sit")->at("n"), 1);
  EXPECT_EQ(catalog_action_in(catalog, "")->at("n"), 3);
  EXPECT_EQ(catalog_action_in(catalog, "dog_si"), nullptr);
}

TEST(ActionCatalog, AliasTable) {
  const AliasTable& aliases = action_aliases_built_from<test_catalog>();
  struct Case {
    std::u16string_view phrase;
    std::optional<std::u16string> name;
  } cases[] = {
      {u"follow me", u"follow"},    // stored normalised, the built-in agrees
      {u"Follow  Me!", std::nullopt},
      {u"heel", u"come"},           // a later catalogue alias wins
      {u"halt", u"stop"},           // the built-in wins over the catalogue
      {u"sit down", u"sit"},
      {u"", u"follow"},             // a non-string alias is the empty phrase
      {u"hold", std::nullopt},      // an alias action that declares a parameter
      {u"plonk", std::nullopt},     // not one of the alias actions
      {u"sneak", std::nullopt},     // "aliases" not an array
      {u"sit and stay here", u"sit_wait"},
  };
  for (const Case& c : cases) EXPECT_EQ(aliases.find(c.phrase), c.name) << js_text::to_utf8(c.phrase);
  EXPECT_EQ(aliases.entries().size(), 5u + 15u - 3u);  // "follow me", "halt" and "sit down" were there before
}

// A catalogue that does not parse on its first read and does on the next.
int reads = 0;
std::string_view flaky_catalog() { return ++reads == 1 ? "{" : R"({"actions":[{"id":"dog_sit"}]})"; }
std::string_view misshapen_catalog() { return R"({"actions":[{"id":"dog_sit","parameters":[7]}]})"; }

TEST(ActionCatalog, AFailedBuildIsTriedAgainByTheNextBind) {
  const std::unordered_set<std::string> present;
  const BindContext context{present, u"", {}, nullptr};
  const Snapshot snapshot;
  const std::vector<Step> sit{{u"sit", u"", Json::object()}};
  EXPECT_THROW(bind_actions(sit, snapshot, context, &action_schema_built_from<flaky_catalog>), nlohmann::json::parse_error);
  EXPECT_EQ(bind_actions(sit, snapshot, context, &action_schema_built_from<flaky_catalog>).size(), 1u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(bind_actions(sit, snapshot, context, &action_schema_built_from<misshapen_catalog>),
                 nlohmann::json::type_error);
  }
}

TEST(ActionCatalog, TheShippedCatalogue) {
  const ActionCatalog& catalog = action_catalog();
  const std::vector<ActionSchema>& schema = action_schema();
  std::set<std::string> ids;
  for (const Json& action : catalog.at("actions")) {
    const std::string id = action.at("id").get<std::string>();
    SCOPED_TRACE(id);
    EXPECT_TRUE(ids.insert(id).second);
    EXPECT_TRUE(action_id_table.semantic_name(id).has_value());
    EXPECT_TRUE(action.at("semantic").is_string());
    EXPECT_EQ(catalog_action(id), &action);
    const bool alias_action = std::find(alias_action_ids.begin(), alias_action_ids.end(), id) != alias_action_ids.end();
    if (alias_action) {
      EXPECT_TRUE(action.value("parameters", Json::array()).empty());
      EXPECT_FALSE(action.value("aliases", Json::array()).empty());
    }
    for (const Json& parameter : action.value("parameters", Json::array())) {
      if (parameter.at("name") == "targetId") EXPECT_EQ(parameter.at("type"), "entity");
    }
  }
  // Every action a step can name, "none" aside.
  EXPECT_EQ(ids.size(), ActionIdTable::size - 1);
  EXPECT_GE(schema.size(), ids.size());
  EXPECT_EQ(catalog_action("dog_sneak")->at("mode"), "sneak");
  EXPECT_EQ(catalog_action("dog_sneak")->at("semantic"), "mode_change");
  const AliasTable aliases = build_action_aliases(catalog);
  for (const auto& [phrase, name] : aliases.entries()) {
    EXPECT_TRUE(action_id_table.game_action_id(name).has_value()) << js_text::to_utf8(phrase);
  }
  EXPECT_EQ(find_action_alias(u"follow me"), u"follow");
  EXPECT_EQ(find_action_alias(u"stealth mode"), u"sneak");
  EXPECT_EQ(find_action_alias(u"Stealth mode"), std::nullopt);
}

}  // namespace
}  // namespace pimlet::game::actions
