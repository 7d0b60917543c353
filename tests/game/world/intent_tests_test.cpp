/*
 * Table-driven checks of the intent classifiers, of the test for hints that leave the referent to
 * context, of the hostile-phrase test and of the pronoun reader. Each row parses one intent or
 * hint and checks every classifier at once, so a row gives the full verdict for that input. Null
 * and non-object inputs must classify as nothing.
 */
#include "game/world/intent_tests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const std::string& text) { return parse_json<Json>(text); }

TEST(IntentTests, IntentKinds) {
  // Intent words are not treated alike: "Attack" gives no attack, while "Eat" gives an item
  // intent. An action is trimmed and case-folded. "bite" is an attack but not an explicit one. An
  // array intent with an object action still reads as an explicit attack.
  const struct {
    const char* intent;
    bool attack;
    bool explicit_attack;
    bool fetch;
    bool protect;
    bool item;
    bool inspect;
  } cases[] = {
      {R"({"intent":"Attack"})", false, false, false, false, false, false},
      {R"({"intent":"Eat"})", false, false, false, false, true, false},
      {R"({"intent":"fetch","action":"dog_attack"})", true, true, true, false, true, false},
      {R"({"intent":"bite"})", true, false, false, false, false, false},
      {R"({"action":"dog_cover_player"})", false, false, false, true, false, false},
      {R"({"action":" DOG_PICK_UP "})", false, false, false, false, true, false},
      {R"({"action":"dog_sniff","rawText":"what does it say"})", false, false, false, false, false, true},
      {R"({"intent":"inspect","actionArguments":{"targetName":"Old Journal"}})", false, false, false, false, false,
       true},
      {R"({"action":"dog_sniff","rawText":"sniff that"})", false, false, false, false, false, false},
      {R"({"action":"dog_sniff","targetHint":{"text":"read it"}})", false, false, false, false, false, true},
      {R"({"intent":"read","rawText":"read it"})", false, false, false, false, false, false},
      {R"({"intent":["attack"],"action":{"a":1}})", true, true, false, false, false, false},
      {R"(null)", false, false, false, false, false, false},
      {R"("attack")", false, false, false, false, false, false},
  };
  // An inspect request comes from dog_sniff with reading words in rawText or in the target hint's
  // text, or from an inspect intent with a targetName. dog_sniff with "sniff that" does not count,
  // and neither does a read intent with "read it".
  for (const auto& c : cases) {
    const Json intent = parse(c.intent);
    EXPECT_EQ(is_attack_intent(&intent), c.attack) << c.intent;
    EXPECT_EQ(is_explicit_attack(&intent), c.explicit_attack) << c.intent;
    EXPECT_EQ(is_fetch_intent(&intent), c.fetch) << c.intent;
    EXPECT_EQ(is_protect_intent(&intent), c.protect) << c.intent;
    EXPECT_EQ(is_item_intent(&intent), c.item) << c.intent;
    EXPECT_EQ(is_inspect_request(&intent), c.inspect) << c.intent;
  }
  EXPECT_FALSE(is_attack_intent(nullptr));
  EXPECT_FALSE(is_inspect_request(nullptr));
}

TEST(IntentTests, HintsAndPhrases) {
  // A kind of "None" or a strategy of "pointing" leaves the referent to context. The strategy is
  // compared exactly, so "Pointing" does not.
  const struct {
    const char* hint;
    bool to_context;
  } hints[] = {
      {R"({"kind":"None"})", true},
      {R"({"kind":"entity","strategy":"nearbyEntities"})", false},
      {R"({"kind":"entity","strategy":"pointing"})", true},
      {R"({"kind":"entity","strategy":"Pointing"})", false},
      {R"({})", false},
  };
  for (const auto& c : hints) {
    const Json hint = parse(c.hint);
    EXPECT_EQ(leaves_referent_to_context(&hint), c.to_context) << c.hint;
  }
  EXPECT_FALSE(leaves_referent_to_context(nullptr));

  // A hostile noun after a determiner counts in any case, in the plural and with trailing
  // punctuation. It does not count when another noun follows it, as in "the enemy archer", nor
  // does a bare determiner.
  const struct {
    std::u16string phrase;
    bool hostile;
  } phrases[] = {
      {u"that enemy", true},
      {u"the nearby threats", true},
      {u"the enemy archer", false},
      {u"that", false},
      {u"", false},
      {u"the", false},
      {u"HOSTILES!", true},
  };
  for (const auto& c : phrases) EXPECT_EQ(hostile_reference(c.phrase), c.hostile) << js_text::to_utf8(c.phrase);
}

TEST(IntentTests, ReadPronoun) {
  // A gendered pronoun sets the actor type and the gender. "it" stays untyped unless the hint
  // gives a gender or a target type, and either of those marks the reading as referring to an
  // actor. The target type comes back lowercased.
  const struct {
    const char* hint;  // nullptr for no hint
    std::u16string word;
    std::u16string target_type;
    std::u16string gender;
    bool actor;
  } cases[] = {
      {nullptr, u"", u"", u"", false},
      {R"({"text":"her"})", u"her", u"actor", u"female", true},
      {R"({"text":"it"})", u"it", u"", u"", false},
      {R"({"text":"it","gender":"male"})", u"it", u"", u"male", true},
      {R"({"text":"them","targetType":"Actor"})", u"them", u"actor", u"", true},
  };
  for (const auto& c : cases) {
    const Json hint = c.hint != nullptr ? parse(c.hint) : Json();
    const PronounReading reading = read_pronoun(c.hint != nullptr ? &hint : nullptr);
    EXPECT_EQ(reading.word, c.word) << (c.hint ? c.hint : "null");
    EXPECT_EQ(reading.targetType, c.target_type) << (c.hint ? c.hint : "null");
    EXPECT_EQ(reading.gender, c.gender) << (c.hint ? c.hint : "null");
    EXPECT_EQ(reading.refersToActor, c.actor) << (c.hint ? c.hint : "null");
  }
}

}  // namespace
}  // namespace pimlet::game
