/*
 * Builds the companion's fast-intent records and checks them by serialising them in JavaScript's
 * number style and comparing the whole text, so both values and member order are fixed.
 * make_fast_intent gives a base record. make_command_intent and make_chat_intent rewrite that same
 * record in place, and make_speech_candidate builds a separate, smaller object. Members added
 * before a writer runs keep their position after it.
 */
#include "game/commands/fast_intent.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Goes through to_js_json and then to_utf8, so a real such as 1.0 prints as 1 here, while the
// library's own dump keeps its own number style.
std::string serialised(const Json& value) { return js_text::to_utf8(js_text::to_js_json(value)); }

TEST(FastIntentRecord, InitialRecord) {
  // The base has ten members in a fixed order; reason starts as an empty string, not null.
  EXPECT_EQ(serialised(make_fast_intent(u"\u00bf?")),
            "{\"source\":\"fast\",\"rawText\":\"\u00bf?\",\"kind\":\"unknown\",\"intent\":\"unknown\",\"action\":null,"
            "\"mode\":null,\"targetHint\":{\"text\":null,\"kind\":\"none\",\"strategy\":\"none\"},\"confidence\":0,"
            "\"shouldRespond\":false,\"reason\":\"\"}");
  // The raw text keeps capitals and punctuation; a lone surrogate becomes U+FFFD.
  EXPECT_EQ(make_fast_intent(u"Sit, Pimlet!")["rawText"], "Sit, Pimlet!");
  EXPECT_EQ(make_fast_intent(u"a\xd800")["rawText"], "a\xef\xbf\xbd");
}

TEST(FastIntentRecord, WritersKeepMemberOrder) {
  FastIntent record = make_fast_intent(u"be quiet");
  // This is set before the writer runs, so the writer has to rewrite its own keys where they
  // already stand and leave this later key last.
  record["speechBudgetControl"] = {{"mode", "temporary"}, {"calmLimit", 1}, {"combatLimit", 3}, {"durationMs", 300000}};
  // A nullopt action is written as JSON null, and a confidence of 1.0 is stored as a real.
  make_command_intent(record, u"speech_budget", std::nullopt, 1.0, true, u"quiet");
  // The writer leaves mode null, so it is set directly and still keeps its sixth place.
  record["mode"] = "sneak";
  EXPECT_EQ(serialised(record),
            "{\"source\":\"fast\",\"rawText\":\"be quiet\",\"kind\":\"command\",\"intent\":\"speech_budget\","
            "\"action\":null,\"mode\":\"sneak\",\"targetHint\":{\"text\":null,\"kind\":\"none\",\"strategy\":\"none\"},"
            "\"confidence\":1,\"shouldRespond\":true,\"reason\":\"quiet\",\"speechBudgetControl\":{\"mode\":"
            "\"temporary\",\"calmLimit\":1,\"combatLimit\":3,\"durationMs\":300000}}");

  // A real, though JavaScript's text of it is 1; the initial 0 is an integer.
  EXPECT_TRUE(record["confidence"].is_number_float());
  // The nested object's integers stay integers in the library's own dump.
  EXPECT_EQ(record["speechBudgetControl"].dump(),
            R"({"mode":"temporary","calmLimit":1,"combatLimit":3,"durationMs":300000})");
  EXPECT_TRUE(make_fast_intent(u"")["confidence"].is_number_integer());

  // A second command write on the same record replaces the earlier null action.
  make_command_intent(record, u"sit", u"dog_sit", 0.9, false, u"sit");
  EXPECT_EQ(record["action"], "dog_sit");
  // A chat rewrite leaves the action as it was.
  make_chat_intent(record, u"chat", u"chat", 0.4, true, u"no fast command matched");
  EXPECT_EQ(record["action"], "dog_sit");
  EXPECT_EQ(record["kind"], "chat");
  // Eleven is the ten base members plus speechBudgetControl, so none of the three writes added or
  // dropped a key.
  EXPECT_EQ(record.size(), 11u);

  // The speech candidate has four members: mode, text, reason and bodyPromise.
  EXPECT_EQ(serialised(make_speech_candidate(u"I heard the fear.", u"emotional bid", true)),
            "{\"mode\":\"text\",\"text\":\"I heard the fear.\",\"reason\":\"emotional bid\",\"bodyPromise\":true}");
}

}  // namespace
}  // namespace pimlet::game
