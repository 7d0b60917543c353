/*
 * Tests the command lexicon and the object-reference helpers. The lexicon must build, every rule
 * must run on a sample, composed rules must see the words they embed, and word alternations are
 * ordered longest first. The object-reference helpers turn a request's tail into an object name.
 * An ObjectReference has three states: absent, present but naming nothing, or a name. The show
 * overloads map these to "-", "?" or the UTF-8 name so that the tables can compare them as
 * strings.
 */
#include "game/commands/object_reference.h"

#include <string>

#include <gtest/gtest.h>

#include "game/commands/command_lexicon.h"
#include "game/commands/item_phrases.h"
#include "game/commands/referents.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::to_utf8;

// "-" for an absent reference, "?" for one that names nothing, else the name.
std::string show(const ObjectReference& reference) {
  // The outer optional is empty when no reference was found.
  if (!reference) return "-";
  // The inner value is empty when the words point at something without naming it, as in "that one
  // there".
  if (!*reference) return "?";
  return to_utf8(**reference);
}

std::string show(const std::optional<std::u16string>& text) { return text ? to_utf8(*text) : "-"; }

// At least fifty rules are built, and each must test a sample text without throwing.
TEST(CommandLexicon, EveryRuleCompilesAndTheTextsAreBuiltInOrder) {
  EXPECT_NO_THROW(build_command_lexicon());
  const std::vector<const js_text::Rule*> rules = command_rules();
  EXPECT_GE(rules.size(), 50u);
  for (const js_text::Rule* rule : rules) EXPECT_NO_THROW(rule->test(u"take down the big grey wolf"));

  // The composed rules see the texts they embed.
  EXPECT_TRUE(item_noun_rule().test(u"bring the snowberries"));
  // "staves" matches but "stave" does not, so only the listed word forms count.
  EXPECT_TRUE(item_noun_rule().test(u"a staves"));
  EXPECT_FALSE(item_noun_rule().test(u"a stave"));
  EXPECT_TRUE(you_have_item_rule().test(u"you have a soul gem in your pack"));
  EXPECT_TRUE(carried_item_have_rule().test(u"the key you ve got"));
  EXPECT_TRUE(take_down_rule().test(u"take down that one"));
  // The group text opens with a parenthesis, so it can be embedded in a larger pattern.
  EXPECT_EQ(object_reference_group().front(), u'(');
  // Membership is by whole word: "sting" is in the set and "string" is not.
  EXPECT_TRUE(in_set(generic_object_words(), u"sting"));
  EXPECT_FALSE(in_set(generic_object_words(), u"string"));
}

// Longer words come first, and words of equal length keep their input order: "ab, cd, e, fg" gives
// "ab|cd|fg|e". Words are inserted as given, so "a.b" is not escaped, and an empty list gives an
// empty group.
TEST(CommandLexicon, WordAlternationIsLongestFirstAndStable) {
  const struct {
    std::vector<std::u16string> words;
    std::u16string expected;
  } cases[] = {
      {{u"ring", u"staves", u"bow"}, u"(?:staves|ring|bow)"},
      {{u"ab", u"cd", u"e", u"fg"}, u"(?:ab|cd|fg|e)"},
      {{u"soul gem", u"a.b"}, u"(?:soul gem|a.b)"},
      {{}, u"(?:)"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8(build_word_alternation(c.words)), to_utf8(c.expected));
  // The category alternation follows the same longest-first order.
  EXPECT_TRUE(item_category_alternation().starts_with(u"(?:miscellaneous|ingredients|ingredient|ammunition|"));
}

// Articles and demonstratives are dropped wherever they appear, so "bring the apple as well too"
// gives "bring apple". Case and commas go too. Trailing "too" and "as well" come off, but "the
// well" keeps "well". A generic word with a landmark clause gives "?", and particles alone give
// "-".
TEST(ObjectReference, StripTrailingParticles) {
  const struct {
    std::u16string text;
    std::string expected;
  } cases[] = {
      {u"", "-"},
      {u"please just the", "-"},
      {u"?!", "-"},
      {u"as well", "-"},
      {u"that one there", "?"},
      {u"that thing by the tree", "?"},
      {u"the thing near the door", "?"},
      {u"the thing on the table", "?"},
      {u"it as well", "?"},
      {u"thing", "thing"},
      {u"the red apple too", "red apple"},
      {u"bring the apple as well too", "bring apple"},
      {u"the well", "well"},
      {u"that apple", "apple"},
      {u"this red one", "red one"},
      {u"The BIG, apple!", "big apple"},
      {u"stuff by", "?"},
      // A landmark only counts after the generic word.
      {u"tree thing", "tree thing"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(strip_trailing_particles(c.text)), c.expected) << to_utf8(c.text);
}

// The name comes from after the last matching marker, so "...or give me the bow" gives "bow". A
// bare demonstrative is absent for object_name_after_markers but "?" for
// object_reference_after_markers. The follow-up helper cuts at "and then" or "then", while plain
// "after" keeps the whole rest.
TEST(ObjectReference, Markers) {
  const std::vector<std::u16string_view> give_hand = {u"give me ", u"hand me "};
  const struct {
    const char* operation;
    std::u16string text;
    std::vector<std::u16string_view> markers;
    std::string expected;
  } cases[] = {
      {"after", u"give me that", give_hand, "-"},
      {"after", u"hand me the axe", give_hand, "axe"},
      {"after", u"hand me the axe or give me the bow", give_hand, "bow"},
      {"after", u"give", give_hand, "-"},
      {"after", u"the red axe", {u""}, "red axe"},
      {"after", u"", {u"", u"x"}, "-"},
      {"follow", u"fetch the bone and then sit down", {u"fetch "}, "bone"},
      {"follow", u"fetch the bone then Bark", {u"fetch "}, "bone"},
      {"after", u"fetch the bone and then sit down", {u"fetch "}, "bone and then sit down"},
      {"reference", u"give me that", give_hand, "?"},
      {"reference", u"give me the the", give_hand, "-"},
      {"reference", u"hand me the axe", give_hand, "axe"},
      {"reference", u"nothing here", give_hand, "-"},
  };
  // Dispatches on the operation string; an unknown operation leaves got empty and fails the
  // comparison.
  for (const auto& c : cases) {
    const std::string operation = c.operation;
    std::string got;
    if (operation == "after") got = show(object_name_after_markers(c.text, c.markers));
    if (operation == "follow") got = show(object_name_before_follow_up(c.text, c.markers));
    if (operation == "reference") got = show(object_reference_after_markers(c.text, c.markers));
    EXPECT_EQ(got, c.expected) << operation << ": " << to_utf8(c.text);
  }
}

// Number words are read up to twelve and only in lower case, so "thirteen" and "Two" give 0. Digit
// strings drop leading zeros ("007" is 7) and are capped at 1000000000. Any sign or trailing
// letter gives 0.
TEST(ObjectReference, Counts) {
  const struct {
    std::u16string word;
    int value;
  } cases[] = {
      {u"twelve", 12},
      {u"one", 1},
      {u"thirteen", 0},
      {u"0", 0},
      {u"007", 7},
      {u"99999999999", 1'000'000'000},
      // Far past what a machine word holds: capped, never wrapped.
      {std::u16string(400, u'9'), 1'000'000'000},
      {u"Two", 0},
      {u"", 0},
      {u"3a", 0},
      {u"-3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_word_value(c.word), c.value) << to_utf8(c.word);

  // strip_leading_count drops a count word or digits in front of a name. With nothing left, as for
  // "5", it is absent; the rest is lower-cased.
  const struct {
    std::u16string text;
    std::string expected;
  } strips[] = {
      {u"two apples", "apples"},
      {u"5", "-"},
      {u"0 apples", "apples"},
      {u"apples", "apples"},
      {u"", "-"},
      {u"!!", "-"},
      {u"Twelve Red Apples", "red apples"},
  };
  for (const auto& c : strips) EXPECT_EQ(show(strip_leading_count(c.text)), c.expected) << to_utf8(c.text);
}

// Leading address words such as "hey", "okay", "pimlet", "dog", "come on", "listen", "look" and
// "boy" come off, together with commas and extra spaces. When only address words remain ("buddy",
// "hey "), the text is returned unchanged, and "doggy" is not an address word.
TEST(ObjectReference, AddressPrefix) {
  const struct {
    std::u16string text;
    std::u16string expected;
  } cases[] = {
      {u"hey, okay pimlet, sit", u"sit"},
      {u"dog sit", u"sit"},
      {u"doggy sit", u"doggy sit"},
      {u"buddy", u"buddy"},
      {u"hey ", u"hey "},
      {u"come on listen look boy   fetch  ", u"fetch"},
      {u"", u""},
      {u"sit", u"sit"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8(strip_address_prefix(c.text)), to_utf8(c.expected)) << to_utf8(c.text);
}

}  // namespace
}  // namespace pimlet::game
