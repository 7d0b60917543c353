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
      R"("f":false,"z":null,"o":{"a":1},"x":"0x10","neg":"-0x10"})");
  struct Case {
    const char* name;
    double want;
  };
  const Case cases[] = {{"inf", -1}, {"ninf", -1}, {"nan", -1}, {"big", -1}, {"str", 12}, {"arr", 0},
                        {"two", -1}, {"f", 0},     {"z", 0},    {"o", -1},   {"x", 16},   {"neg", -1}};
  for (const Case& c : cases) EXPECT_EQ(json_number_or(&values[c.name], -1), c.want) << c.name;
  EXPECT_EQ(json_number_or(nullptr, -1), -1);
}

}  // namespace
}  // namespace pimlet::game
