#include "game/actions/json_reads.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

TEST(GameJsonReads, TextOfEveryKind) {
  const Json values = parse_json<Json>(
      R"({"s":"  cat \u00a0","n":1e21,"f":0.5,"t":true,"a":[1,null,"a"],"o":{},"z":null,"blank":" \t"})");
  struct Case {
    const Json* value;
    const char* want;
  };
  const Case cases[] = {
      {&values["s"], "cat"},      {&values["n"], "1e+21"}, {&values["f"], "0.5"},
      {&values["t"], "true"},     {&values["a"], "1,,a"},  {&values["o"], "[object Object]"},
      {&values["z"], "fallback"}, {nullptr, "fallback"},   {&values["blank"], "fallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text_or(c.value, "fallback"), c.want) << (c.value ? c.value->dump() : "absent");
  }
}

TEST(GameJsonReads, NumberFallsBackWhenNotFinite) {
  const Json values = parse_json<Json>(
      R"({"inf":"Infinity","ninf":"-Infinity","nan":"NaN","big":"1e400","str":" 12 ","arr":[],"two":[1,2],)"
      R"("f":false,"z":null,"o":{"a":1},"x":"0x10","neg":"-0x10","t":true,"e":"","w":"dog"})");
  struct Case {
    const char* name;
    double want;
  };
  const Case cases[] = {{"inf", -1}, {"ninf", -1}, {"nan", -1}, {"big", -1}, {"str", 12}, {"arr", 0},
                        {"two", -1}, {"f", 0},     {"z", 0},    {"o", -1},   {"x", 16},   {"neg", -1},
                        {"t", 1},    {"e", 0},     {"w", -1}};
  for (const Case& c : cases) EXPECT_EQ(json_number_or(&values[c.name], -1), c.want) << c.name;
  EXPECT_EQ(json_number_or(nullptr, -1), -1);
}

TEST(GameJsonReads, StringsKindsAndTags) {
  const Json entity = parse_json<Json>(R"({"kind":"item","tags":["Plate",3,"plate"],"n":12})");
  EXPECT_EQ(json_string_or_empty(&entity["kind"]), "item");
  EXPECT_EQ(json_string_or_empty(&entity["n"]), "");
  EXPECT_EQ(json_string_or_empty(nullptr), "");
  EXPECT_EQ(entity_kind(&entity), u"item");
  EXPECT_EQ(entity_kind(&entity["n"]), u"");
  EXPECT_EQ(entity_kind(nullptr), u"");
  const Json numeric_kind = parse_json<Json>(R"({"kind":7})");
  EXPECT_EQ(entity_kind(&numeric_kind), u"");

  struct Case {
    const char* entity;
    const char* tag;
    bool has;
  } cases[] = {
      {R"({"tags":["Plate",3,"plate"]})", "plate", true}, {R"({"tags":["Plate"]})", "plate", false},
      {R"({"tags":"plate"})", "plate", false},            {R"({"tags":[3]})", "3", false},
      {R"([])", "plate", false},
  };
  for (const Case& c : cases) {
    const Json value = parse_json<Json>(c.entity);
    EXPECT_EQ(has_tag(&value, c.tag), c.has) << c.entity;
  }
  EXPECT_FALSE(has_tag(nullptr, "plate"));
}

TEST(GameJsonReads, ParseJsonTextIsStrictAndBounded) {
  EXPECT_EQ(actions::parse_json_text("{}"), Json::object());
  EXPECT_EQ(actions::parse_json_text(R"({"b":1,"a":2})").begin().key(), "b");
  for (const char* bad : {"{} x", "", "{\"a\":1,}", "/* c */ {}", "[1"}) {
    EXPECT_THROW(actions::parse_json_text(bad), nlohmann::json::parse_error) << bad;
  }
  // Nesting is bounded before the value can grow deep enough to overflow the stack when copied.
  EXPECT_NO_THROW(actions::parse_json_text(std::string(64, '[') + std::string(64, ']')));
  EXPECT_THROW(actions::parse_json_text(std::string(65, '[') + std::string(65, ']')), JsonParseError);
  EXPECT_THROW(actions::parse_json_text(std::string(1000000, '[')), JsonParseError);

  // A caller's callback still sees every event and may drop values.
  int events = 0;
  const Json kept = actions::parse_json_text(R"({"keep":1,"drop":2})", [&](int, Json::parse_event_t event, Json& parsed) {
    ++events;
    return !(event == Json::parse_event_t::key && parsed == "drop");
  });
  EXPECT_EQ(kept, parse_json<Json>(R"({"keep":1})"));
  EXPECT_GT(events, 4);
}

}  // namespace
}  // namespace pimlet::game
