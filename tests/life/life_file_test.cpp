/*
 * Tests how LifeState reads and writes its JSON text. Loading is lenient. Text that is malformed,
 * too deep, not valid UTF-8, or not an object gives an empty state, and sections of the wrong type
 * read as empty. Each field of a row is converted to its type rather than rejected. Writing always
 * emits wants, encounters, evidence and dispositions in that order, and a loaded file writes back
 * to the same text. LifeRig is the loading helper used for the row tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "life/life_state.h"
#include "tests/support/life_rig.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
using test::LifeRig;

// This is the text written for an empty state: all four sections, in fixed order.
constexpr char minimal[] = R"({"wants":[],"encounters":[],"evidence":[],"dispositions":[]})";

TEST(LifeFile, TextsThatLoadEmpty) {
  // The 100 nested arrays are deeper than the loader accepts. The single 0xff byte makes the whole
  // text invalid.
  const std::string deep = std::string(R"({"wants":)") + std::string(100, '[') + std::string(100, ']') + "}";
  const std::string bad_utf8 = "{\"wants\":[{\"id\":\"\xff\"}]}";
  for (const std::string& text : {std::string(), std::string("[]"), std::string("null"), std::string("{"),
                                  std::string(R"({"wants":[]} {})"), std::string("{/*c*/}"), deep, bad_utf8,
                                  std::string(R"({"wants":{"id":"a"},"encounters":"x","evidence":7})")}) {
    // Whatever the rejected text, the world falls back to an empty nearby list, and numbering
    // starts at 1.
    const LifeState state = LifeState::load({}, text);
    EXPECT_EQ(state.to_json(), minimal) << text;
    EXPECT_EQ(state.world.dump(), R"({"objects":{"nearby":[]}})") << text;
    EXPECT_EQ(state.next_seq, 1u) << text;
  }
}

TEST(LifeFile, WantFieldsAsRead) {
  struct Case {
    const char* row;
    const char* written;  // the row written back
  };
  const char* defaults =
      R"({"id":"","code":"","target":"","trigger":"","status":"","source":"","created":0.0,"expires":0.0,)"
      R"("ready":0,"attempts":0,"retry_at":0.0,"request":null,"reason":"","engine":{}})";
  // Rows that are not objects become default wants instead of being dropped. Strings are trimmed,
  // including U+2028. true becomes "true" and 12 becomes "12". null becomes an empty string, an
  // array is joined with commas and an object becomes "[object Object]". Numeric text is parsed.
  // Empty text, unparsable text, null and infinity become 0, and [5] reads as 5. request is kept
  // only as a string, untrimmed, and engine only as an object.
  const Case cases[] = {
      {"7", defaults},
      {"null", defaults},
      {R"({"id":" a b ","status":true,"code":12,"target":null,"trigger":["x","y"],"source":{},"reason":"\u2028r"})",
       R"({"id":"a b","code":"12","target":"","trigger":"x,y","status":"true","source":"[object Object]",)"
       R"("created":0.0,"expires":0.0,"ready":0,"attempts":0,"retry_at":0.0,"request":null,"reason":"r","engine":{}})"},
      {R"({"created":"2000","expires":"","retry_at":"abc"})",
       R"({"id":"","code":"","target":"","trigger":"","status":"","source":"","created":2000.0,"expires":0.0,)"
       R"("ready":0,"attempts":0,"retry_at":0.0,"request":null,"reason":"","engine":{}})"},
      {R"({"created":null,"expires":"1e999","retry_at":[5]})",
       R"({"id":"","code":"","target":"","trigger":"","status":"","source":"","created":0.0,"expires":0.0,)"
       R"("ready":0,"attempts":0,"retry_at":5.0,"request":null,"reason":"","engine":{}})"},
      {R"({"request":"","engine":[1]})",
       R"({"id":"","code":"","target":"","trigger":"","status":"","source":"","created":0.0,"expires":0.0,)"
       R"("ready":0,"attempts":0,"retry_at":0.0,"request":"","reason":"","engine":{}})"},
      {R"({"request":" r ","engine":{"current":null,"x":[1]}})",
       R"({"id":"","code":"","target":"","trigger":"","status":"","source":"","created":0.0,"expires":0.0,)"
       R"("ready":0,"attempts":0,"retry_at":0.0,"request":" r ","reason":"","engine":{"current":null,"x":[1]}})"},
      {R"({"request":5,"engine":"{}"})", defaults},
  };
  for (const auto& c : cases) {
    const LifeState state = LifeState::load({}, std::string(R"({"wants":[)") + c.row + "]}");
    EXPECT_EQ(state.to_json(), std::string(R"({"wants":[)") + c.written + R"(],"encounters":[],"evidence":[],"dispositions":[]})")
        << c.row;
  }
}

TEST(LifeFile, CountsReadAsWhole32BitNumbers) {
  struct Case {
    const char* value;
    std::int32_t expected;
  };
  // Values are cut toward zero and then clamped to the 32-bit range instead of wrapping, so
  // 2147483648 and 1e300 give INT32_MAX. true counts as 1. Unparsable text and null give 0.
  const Case cases[] = {
      {"true", 1},         {"2.9", 2},          {"-0.5", 0},           {R"("3")", 3},
      {"-2.9", -2},        {"2147483647", 2147483647}, {"2147483648", INT32_MAX}, {"1e300", INT32_MAX},
      {"-1e300", INT32_MIN}, {R"("-2147483649")", INT32_MIN}, {R"("x")", 0},  {"null", 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"wants":[{"ready":)") + c.value + R"(,"attempts":)" + c.value + "}]}";
    const LifeState state = LifeState::load({}, text);
    ASSERT_EQ(state.wants.size(), 1u) << c.value;
    EXPECT_EQ(state.wants[0].ready, c.expected) << c.value;
    EXPECT_EQ(state.wants[0].attempts, c.expected) << c.value;
  }
}

TEST(LifeFile, RowsAndTheirOrder) {
  LifeRig rig;
  // Sequence numbers follow this loading order: wants take 1 and 2, the encounter takes 3 and
  // evidence takes 4 and 5.
  rig.load(R"({"evidence":[{"id":"result:a","at":2000},{"id":" ritual:b ","at":"5"}],)"
           R"("encounters":[{"target":"t1","sense":"touch","first_at":1,"last_at":2000,"source":"r"}],)"
           R"("wants":[{"id":"a","status":"pending","expires":1},{"id":"a","status":"completed"}],)"
           R"("dispositions":[{"kind":"k","subject":{"id":"Ball"},"strength":0.2},)"
           R"({"kind":"k","subject":{"id":"ball"},"strength":0.4},{"subject":{"id":"surface:x"}}]})");
  // Both wants with id "a" are kept.
  ASSERT_EQ(rig.state.wants.size(), 2u);
  EXPECT_EQ(rig.state.wants[1].seq, 2u);
  EXPECT_EQ(rig.state.encounters[0].seq, 3u);
  EXPECT_EQ(rig.state.evidence[1].seq, 5u);
  EXPECT_EQ(rig.state.next_seq, 6u);
  // Ball and ball end up as one disposition holding the later strength, 0.4. The row with no kind
  // is not kept.
  ASSERT_EQ(rig.state.dispositions.size(), 1u);
  EXPECT_EQ(rig.state.dispositions[0].second["strength"], 0.4);
  EXPECT_EQ(rig.state.knowledge.size(), 1u);
  EXPECT_EQ(rig.state.last_encounter_target, "t1");
  const std::string written = rig.state.to_json();
  // The evidence id is trimmed, the string "5" becomes 5.0, and numbers are written with a decimal
  // point.
  EXPECT_NE(written.find(R"("evidence":[{"id":"result:a","at":2000.0},{"id":"ritual:b","at":5.0}])"), std::string::npos);
  EXPECT_NE(written.find(R"("encounters":[{"target":"t1","sense":"touch","first_at":1.0,"last_at":2000.0,"source":"r"}])"),
            std::string::npos);

  LifeRig again;
  again.load(written);
  // Writing what was loaded and loading it again gives identical text.
  EXPECT_EQ(again.state.to_json(), written);
}

TEST(LifeFile, StoredTextThatIsNotUtf8IsRefusedOnWriting) {
  LifeState state({});
  // The lone 0xc3 byte is not valid UTF-8, so the JSON dump throws instead of writing it.
  state.evidence.push_back({"\xc3", 1, 1});
  EXPECT_THROW(state.to_json(), nlohmann::json::type_error);
  state.evidence[0].id = "caf\xc3\xa9 \xf0\x9f\x90\xb6";
  // Valid multi-byte UTF-8 is written as raw bytes, not as escape sequences.
  EXPECT_EQ(state.to_json(),
            R"({"wants":[],"encounters":[],"evidence":[{"id":"caf)" "\xc3\xa9 \xf0\x9f\x90\xb6" R"(","at":1.0}],"dispositions":[]})");
}

}  // namespace
}  // namespace pimlet
