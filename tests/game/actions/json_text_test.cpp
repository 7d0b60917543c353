#include "game/actions/json_text.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet::game::actions {
namespace {

TEST(JsonText, KeepsMemberOrderAndRefusesWhatIsNoOneValue) {
  EXPECT_EQ(parse_json_text(R"({"z":1,"a":[true]})").dump(), R"({"z":1,"a":[true]})");
  const std::string texts[] = {"", "1 2", "{", std::string(1000, '[') + std::string(1000, ']')};
  for (const std::string& text : texts) {
    EXPECT_THROW(parse_json_text(text), JsonParseError) << text.substr(0, 10);
  }
}

}  // namespace
}  // namespace pimlet::game::actions
