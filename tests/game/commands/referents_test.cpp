/*
 * Checks how referring words in an utterance become a target hint of text, kind and strategy. The
 * sources are deictic phrases about the hands, pointing or looking, plus pronouns, named objects
 * and a prepared hint, ranked by referent_hint. The file also covers the marker-based finders that
 * pull a noun out after a verb such as go to or bite, and the take-down idiom parser.
 */
#include "game/commands/referents.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::to_utf8;

// "text|kind|strategy" with "null" for a JSON null text; "-" for no hint.
std::string show(const std::optional<Json>& hint) {
  if (!hint) return "-";
  // at throws when a key is missing, so a hint lacking text, kind or strategy fails loudly instead
  // of printing a partial string.
  const Json& text = hint->at("text");
  return (text.is_null() ? std::string("null") : text.get<std::string>()) + "|" + hint->at("kind").get<std::string>() +
         "|" + hint->at("strategy").get<std::string>();
}

// A held item wins over pointing whichever comes first in the words. A single named hand gets its
// own strategy, while hands in the plural falls back to the plain held item. Pointing and looking
// carry a null text for the world to fill in.
TEST(Referents, DeicticPhrases) {
  const struct {
    std::u16string utterance;
    std::string expected;
  } cases[] = {
      {u"what i m holding", "held item|deictic|heldItem"},
      {u"this one in my hand", "held item|deictic|heldItem"},
      {u"the thing in my left hand", "left held item|deictic|leftHeldItem"},
      {u"sniff the thing in my right hand", "right held item|deictic|rightHeldItem"},
      {u"the thing in my hands", "held item|deictic|heldItem"},
      {u"what i m pointing at", "null|deictic|pointing"},
      {u"that one i m looking at", "null|deictic|lookTarget"},
      {u"what i m holding not what i m pointing at", "held item|deictic|heldItem"},
      {u"what i m pointing at and what i m holding", "held item|deictic|heldItem"},
      {u"fetch the stick", "-"},
      {u"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(deictic_referent(c.utterance)), c.expected) << to_utf8(c.utterance);
}

TEST(Referents, StrategyLadder) {
  // A prepared entity hint standing for an id the caller already has.
  const Json ready = make_target_hint(u"ready", u"entity", u"targetEntityId");
  const struct {
    std::u16string deictic;
    std::optional<std::u16string> name;
    std::optional<std::u16string> pronoun;
    std::optional<Json> ready;
    std::string expected;
  } cases[] = {
      {u"", u"wolf", u"em", std::nullopt, "them|pronoun|discourseTarget_or_lookTarget"},
      {u"", std::nullopt, std::nullopt, std::nullopt, "null|deictic|lookTarget_or_forward_direction"},
      {u"what i m pointing at", u"wolf", u"it", ready, "null|deictic|pointing"},
      {u"the wolf", u"wolf", std::nullopt, ready, "wolf|entity|nearbyEntities"},
      {u"the wolf", std::nullopt, std::nullopt, ready, "ready|entity|targetEntityId"},
  };
  // In the ladder, a recognised deictic phrase beats everything, a pronoun beats a name and a name
  // beats the prepared hint. With none of them, the hint falls back to the look target or forward
  // direction. the wolf is no deictic phrase, so it drops to the name.
  for (const auto& c : cases) {
    EXPECT_EQ(show(referent_hint(c.deictic, c.name, c.pronoun, c.ready, u"entity", u"nearbyEntities")), c.expected)
        << to_utf8(c.deictic);
  }
  // The same choice with nearbyEntities as the strategy and no prepared hint: a pronoun first,
  // then the name.
  EXPECT_EQ(show(deictic_or_nearby_hint(u"bite him", u"wolf", u"him")), "him|pronoun|discourseTarget_or_lookTarget");
  EXPECT_EQ(show(deictic_or_nearby_hint(u"bite the wolf", u"wolf", std::nullopt)), "wolf|entity|nearbyEntities");
}

// A noun after a marker counts only when the right follow-up comes after it. For report that is a
// request to tell, report or say; for clause it is a reason such as because or a fresh clause.
// Without the follow-up, or with only an article left, there is no hint. that rock keeps its word
// but is read as deictic.
TEST(Referents, MarkerHints) {
  const std::vector<std::u16string_view> go_to = {u"go over to ", u"go to "};
  const std::vector<std::u16string_view> bite = {u"bite "};
  const struct {
    const char* operation;
    std::u16string utterance;
    std::vector<std::u16string_view> markers;
    std::string expected;
  } cases[] = {
      {"report", u"go over to the tree and then tell me what you see", go_to, "tree|entity|nearbyEntities"},
      {"report", u"go to that rock and report", go_to, "rock|deictic|lookTarget_or_forward_direction"},
      {"report", u"go to that one i m looking at and then tell me", go_to, "null|deictic|lookTarget"},
      {"report", u"go to it and say what it is", go_to, "it|pronoun|discourseTarget_or_lookTarget"},
      {"report", u"go to the tree", go_to, "-"},
      {"report", u"go to the and tell me", go_to, "-"},
      {"clause", u"bite the wolf because it is hurting me", bite, "wolf|entity|nearbyEntities"},
      {"clause", u"bite it because it is hurting me", bite, "it|pronoun|discourseTarget_or_lookTarget"},
      {"clause", u"bite the bear it s coming", bite, "bear|entity|nearbyEntities"},
      {"clause", u"bite the wolf", bite, "-"},
      {"clause", u"bite the and it is", bite, "-"},
  };
  for (const auto& c : cases) {
    const std::string operation = c.operation;
    const std::optional<Json> hint = operation == "report" ? report_request_target(c.utterance, c.markers)
                                                           : clause_target_hint(c.utterance, c.markers);
    EXPECT_EQ(show(hint), c.expected) << operation << ": " << to_utf8(c.utterance);
  }

  // pronoun_after_markers gives the canonical form, em as them, and nothing when no pronoun
  // follows a marker; first_object_pronoun returns the word lowercased but not made canonical.
  EXPECT_EQ(pronoun_after_markers(u"fetch the ball and bring em", {u"fetch ", u"bring "}), u"them");
  EXPECT_EQ(pronoun_after_markers(u"fetch the ball", {u"fetch "}), std::nullopt);
  EXPECT_EQ(first_object_pronoun(u"drop Em now"), u"em");
}

// The parser accepts take down or take out, split around its object or before it, after a request
// opener and before trailing pleases. A reference holds this, that or a canonical pronoun, and a
// name holds the bare noun phrase. Here - means the field is empty and an empty expected reference
// means no result at all. take down the the still yields a result, holding neither.
TEST(Referents, TakeDownTarget) {
  const struct {
    std::u16string utterance;
    std::string reference;
    std::string name;
  } cases[] = {
      {u"hey pimlet take down that one please", "that", "-"},
      {u"could you take the wolf down", "-", "wolf"},
      {u"take em out", "them", "-"},
      {u"take down the big grey wolf now", "-", "big grey wolf"},
      {u"take down this one", "this", "-"},
      {u"take down the the", "-", "-"},
      // Eight passes at most: a ninth trailing "please" stays and the idiom no longer ends the text.
      {u"take him out please please please please please please please please please", "", ""},
      {u"take him out please please please please please please please please", "him", "-"},
      {u"take a nap", "", ""},
      {u"", "", ""},
  };
  for (const auto& c : cases) {
    const std::optional<TakeDownTarget> target = take_down_target(c.utterance);
    if (c.reference.empty()) {
      EXPECT_FALSE(target.has_value()) << to_utf8(c.utterance);
      continue;
    }
    ASSERT_TRUE(target.has_value()) << to_utf8(c.utterance);
    EXPECT_EQ(target->reference ? to_utf8(*target->reference) : "-", c.reference) << to_utf8(c.utterance);
    EXPECT_EQ(target->name ? to_utf8(*target->name) : "-", c.name) << to_utf8(c.utterance);
  }
}

}  // namespace
}  // namespace pimlet::game
