/*
 * Checks how a pronoun in a target hint is read. pronoun_info turns a hint object into word,
 * target type, number and gender. pronoun_referent builds the pronoun hint that is resolved
 * against the discourse or look target. Both rest on canonical_pronoun and the pronoun table.
 */
#include "game/commands/pronouns.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// The text is trimmed and lowercased, its first word is kept and made canonical, so EM reads as
// them. The table fills the other fields, and string fields in the hint, trimmed and lowercased,
// override it. A non-string field such as targetType 7 is ignored. A missing or non-string text,
// or a hint that is not an object, leaves every field empty.
TEST(Pronouns, Info) {
  const struct {
    const char* hint;
    const char* expected;
  } cases[] = {
      {R"({"text":" Him "})", R"({"word":"him","targetType":"actor","number":"singular","gender":"male"})"},
      {R"({"text":"them goblins"})", R"({"word":"them","targetType":"","number":"plural","gender":""})"},
      {R"({"text":"EM"})", R"({"word":"them","targetType":"","number":"plural","gender":""})"},
      {R"({"text":"it","targetType":"Item","number":"plural"})",
       R"({"word":"it","targetType":"item","number":"plural","gender":""})"},
      {R"({"text":"that"})", R"({"word":"that","targetType":"","number":"","gender":""})"},
      {R"({"text":"herself"})", R"({"word":"herself","targetType":"actor","number":"singular","gender":"female"})"},
      {R"({"text":"they","targetType":7,"gender":" Male "})",
       R"({"word":"they","targetType":"actor","number":"plural","gender":"male"})"},
      {R"({})", R"({"word":"","targetType":"","number":"","gender":""})"},
      {R"({"text":42})", R"({"word":"","targetType":"","number":"","gender":""})"},
      {R"("him")", R"({"word":"","targetType":"","number":"","gender":""})"},
      {R"(null)", R"({"word":"","targetType":"","number":"","gender":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pronoun_info(Json::parse(c.hint)).dump(), Json::parse(c.expected).dump()) << c.hint;
  }
}

// Fields that come out empty are left out of the referent, so it has no target type or gender; a
// given target type is lowercased, Item becoming item.
TEST(Pronouns, ReferentAndCanonicalWord) {
  const struct {
    std::u16string text;
    std::u16string target_type;
    const char* expected;
  } cases[] = {
      {u"her", u"",
       R"({"text":"her","kind":"pronoun","strategy":"discourseTarget_or_lookTarget","targetType":"actor","number":"singular","gender":"female"})"},
      {u"it", u"", R"({"text":"it","kind":"pronoun","strategy":"discourseTarget_or_lookTarget","number":"singular"})"},
      {u"em", u"Item",
       R"({"text":"them","kind":"pronoun","strategy":"discourseTarget_or_lookTarget","targetType":"item","number":"plural"})"},
      {u"", u"", R"({"text":"","kind":"pronoun","strategy":"discourseTarget_or_lookTarget"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pronoun_referent(c.text, c.target_type).dump(), Json::parse(c.expected).dump())
        << js_text::to_utf8(c.text);
  }
  // Unicode spaces such as the no-break space and the tab are trimmed, and only the whole word em
  // turns into them, so emma stays.
  EXPECT_EQ(canonical_pronoun(u"\u00a0Em\t"), u"them");
  EXPECT_EQ(canonical_pronoun(u"them"), u"them");
  EXPECT_EQ(canonical_pronoun(u"emma"), u"emma");
  EXPECT_EQ(pronoun_table().size(), 13u);
}

}  // namespace
}  // namespace pimlet::game
