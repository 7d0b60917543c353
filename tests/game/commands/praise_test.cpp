/*
 * Checks is_praise and is_scolding on short utterances, and the three pattern builders behind
 * them, compiled through the JS-style rule engine. The table shows that a praise or scolding
 * phrase followed by a command, such as now sit or drop it, counts as neither.
 */
#include "game/commands/praise.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// A reproach needs someone to aim at: i hate you alone is neither, while i hate you dog is
// scolding. A follow-up remark like you found it keeps the praise.
TEST(Praise, PraiseAndScolding) {
  const struct {
    std::u16string text;
    bool praise;
    bool scolding;
  } cases[] = {
      {u"good boy", true, false},
      {u"oh my good boy", true, false},
      {u"well done pimlet", true, false},
      {u"you re so brilliant", true, false},
      {u"you were the best", true, false},
      {u"good boy you found it", true, false},
      {u"good boy now sit", false, false},
      {u"good boy can you fetch", false, false},
      // The verb is too far for the phrase-object rule, but the request form is a command signal.
      {u"good boy could you please fetch the ball", false, false},
      {u"bad dog", false, true},
      {u"shame on you", false, true},
      {u"you naughty pup", false, true},
      {u"what has gotten into you", false, true},
      {u"behave", false, true},
      {u"behave yourself now", false, true},
      {u"bad dog drop it", false, false},
      {u"bad dog you ruined it", false, true},
      {u"i hate you", false, false},
      {u"i hate you dog", false, true},
      {u"damn you pimlet", false, true},
      {u"good morning", false, false},
      {u"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_praise(c.text), c.praise) << js_text::to_utf8(c.text);
    EXPECT_EQ(is_scolding(c.text), c.scolding) << js_text::to_utf8(c.text);
  }
}

// The second argument is an alternation of filler words. The padded pattern matches the phrase
// with only fillers around it, and the leading one matches it at the start after fillers with
// anything after. The object one matches it followed closely by a command word. good boyish fails
// all three, so the phrase must end on a word boundary.
TEST(Praise, PatternBuilders) {
  const js_text::Rule padded = js_text::Rule::from_js(build_padded_phrase_pattern(u"good boy", u"oh|my"), false);
  const js_text::Rule leading = js_text::Rule::from_js(build_leading_phrase_pattern(u"good boy", u"oh|my"), false);
  const js_text::Rule object = js_text::Rule::from_js(build_phrase_object_pattern(u"good boy", u"oh|my"), false);
  const struct {
    std::u16string text;
    bool padded;
    bool leading;
    bool object;
  } cases[] = {
      {u"good boy", true, true, false},
      {u"oh my good boy oh", true, true, false},
      {u"oh good boy you found it", false, true, false},
      {u"good boy now sit", false, true, true},
      {u"good boy could you please fetch", false, true, false},
      {u"well good boy", false, false, false},
      {u"good boyish", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(padded.test(c.text), c.padded) << js_text::to_utf8(c.text);
    EXPECT_EQ(leading.test(c.text), c.leading) << js_text::to_utf8(c.text);
    EXPECT_EQ(object.test(c.text), c.object) << js_text::to_utf8(c.text);
  }
}

}  // namespace
}  // namespace pimlet::game
