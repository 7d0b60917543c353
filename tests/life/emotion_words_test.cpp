/*
 * Checks the emotion wording helpers. make_emotion_state builds an EmotionState from named levels,
 * and choose_mood picks a mood word that holds against the current mood. mood_for_reply_text can
 * override a requested style from the reply and human wording. relationship_stage maps a bond
 * value to a label and catalog text, and the praise helpers recognise fixed words and whole
 * good-dog phrases. Texts stay UTF-16 and are converted to UTF-8 only for readable failure
 * messages.
 */
#include "life/emotion_words.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "memory/personality_tables.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string utf8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

TEST(EmotionWords, EmotionStateFromLevels) {
  // With no levels every field keeps its default, such as fear 0.28 and trust 0.08.
  const EmotionState empty = make_emotion_state({});
  EXPECT_EQ(empty.fear, 0.28);
  EXPECT_EQ(empty.trust, 0.08);

  // Levels clamp to 0..1 and names match exactly, so Fear is ignored. Only the first entry for a
  // name is used, and a NaN keeps the default. Unnamed fields such as pride stay at their default
  // 0.75.
  const EmotionState state = make_emotion_state(
      {{u"fear", 1.7}, {u"sadness", -0.2}, {u"Fear", 0.5}, {u"trust", kNaN}, {u"trust", 0.5}, {u"awe", 0.3}});
  EXPECT_EQ(state.fear, 1);
  EXPECT_EQ(state.sadness, 0);
  EXPECT_EQ(state.trust, 0.08);  // only the first "trust" counts, and it is not a number
  EXPECT_EQ(state.awe, 0.3);
  EXPECT_EQ(state.pride, 0.75);
}

TEST(EmotionWords, MoodHoldsUntilClearlyBelowItsThreshold) {
  struct Case {
    const char* what;
    EmotionState state;
    std::u16string_view current;
    std::u16string_view mood;
  };
  // Starts from a default EmotionState and lets the lambda set only the fields under test.
  auto with = [](auto set) {
    EmotionState state;
    set(state);
    return state;
  };
  const auto irritated = with([](EmotionState& s) { s.irritation = 0.88; });
  const auto playful = with([](EmotionState& s) {
    s.playfulness = 0.43;
    s.affection = 0;
  });
  const auto afraid = with([](EmotionState& s) { s.fear = 0.62; });
  const auto sad = with([](EmotionState& s) { s.sadness = 0.5; });
  const auto fond = with([](EmotionState& s) { s.affection = 0.3; });
  const auto unknown = with([](EmotionState& s) {
    s.irritation = kNaN;
    s.playfulness = kNaN;
  });
  // Irritation 0.88 holds angry but only reaches annoyed from another mood. Playfulness 0.43 holds
  // happy but otherwise gives playful. Fear 0.62 keeps quiet only when already quiet, while
  // sadness 0.5 reaches quiet. The current word must match exactly, and NaN levels fail every
  // test, leaving neutral.
  const Case cases[] = {
      {"angry holds", irritated, u"angry", u"angry"},
      {"angry not yet reached", irritated, u"neutral", u"annoyed"},
      {"no current mood", irritated, u"", u"annoyed"},
      {"happy holds", playful, u"happy", u"happy"},
      {"happy not yet reached", playful, u"playful", u"playful"},
      {"quiet holds for fear", afraid, u"quiet", u"quiet"},
      {"fear below its threshold", afraid, u"neutral", u"neutral"},
      {"sadness at its threshold", sad, u"", u"quiet"},
      {"affection alone", fond, u"", u"playful"},
      {"defaults", EmotionState{}, u"neutral", u"neutral"},
      {"hold needs the exact word", irritated, u"Angry", u"annoyed"},
      {"not a number passes no test", unknown, u"angry", u"neutral"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8(choose_mood(c.state, c.current)), utf8(c.mood)) << c.what;
}

TEST(EmotionWords, SpeechStyleFromWording) {
  struct Case {
    std::u16string_view requested;
    std::u16string_view reply;
    std::u16string_view human;
    std::u16string_view style;
    bool overridden;  // emotion "neutral" and intensity 0
  };
  // A reply opening with comfort, or a human line of self-worthlessness or asking for company,
  // turns the style to quiet. A self-put-down followed by another sentence does not count. Denying
  // anger turns only angry or annoyed to neutral. Whole words are matched, so explainify does not
  // trigger.
  const Case cases[] = {
      {u"happy", u"I\u2019m sorry.", u"hello", u"quiet", true},
      {u"happy", u"  I'm right here\u2026 always", u"", u"quiet", true},
      {u"angry", u"You are not alone!", u"", u"quiet", true},
      {u"happy", u"You don't have to explain", u"", u"quiet", true},
      {u"happy", u"You don't have to explainify", u"", u"happy", false},
      {u"happy", u"Well, I'm sorry.", u"", u"happy", false},  // the comfort must open the reply
      {u"playful", u"Let's play!", u"That hurt. I feel so useless today.", u"quiet", true},
      {u"playful", u"Let's play!", u"i AM A FAILURE!!", u"quiet", true},
      {u"playful", u"Let's play!", u"I feel useless today. Anyway, play?", u"playful", false},
      {u"playful", u"Let's play!", u"Please, just keep me company.", u"quiet", true},
      {u"playful", u"Let's play!", u"I\u2019m worthless", u"quiet", true},
      {u"angry", u"I'm not angry. Just tired.", u"hi", u"neutral", true},
      {u"annoyed", u"I\u2019m not angry!", u"hi", u"neutral", true},
      {u"happy", u"I'm not angry. Just tired.", u"hi", u"happy", false},
      {u"Angry", u"I'm not angry. Just tired.", u"hi", u"Angry", false},
      {u" happy ", u"Fetch!", u"", u" happy ", false},  // the requested word is passed on untouched
  };
  for (const auto& c : cases) {
    const SpeechStyle style = mood_for_reply_text(c.requested, c.reply, c.human);
    const std::string what = utf8(c.reply) + " / " + utf8(c.human);
    EXPECT_EQ(utf8(style.style), utf8(c.style)) << what;
    // An override must set both optionals, to neutral and 0; otherwise both stay empty.
    if (c.overridden) {
      ASSERT_TRUE(style.emotion && style.intensity) << what;
      EXPECT_EQ(*style.emotion, u"neutral") << what;
      EXPECT_EQ(*style.intensity, 0) << what;
    } else {
      EXPECT_FALSE(style.emotion || style.intensity) << what;
    }
  }
}

TEST(EmotionWords, RelationshipStages) {
  struct Case {
    double bond;
    const char* label;
    std::size_t text;
  };
  // Stages split at 0.25, 0.5 and 0.75 with inclusive lower bounds. NaN falls through to
  // attachment. The descriptions are catalog texts 108 to 111.
  const Case cases[] = {
      {-1, "summoned stranger", 108}, {0.2499, "summoned stranger", 108}, {0.25, "reluctant coexistence", 109},
      {0.5, "familiarity", 110},      {0.7499, "familiarity", 110},       {0.75, "attachment", 111},
      {kNaN, "attachment", 111}};
  for (const auto& c : cases) {
    const RelationshipStage stage = relationship_stage(c.bond);
    EXPECT_EQ(utf8(stage.label), c.label) << c.bond;
    EXPECT_EQ(stage.description, std::u16string_view(catalog_wtext(c.text))) << c.bond;
  }
  // Equal data pointers show that every call views the same catalog storage.
  EXPECT_EQ(relationship_stage(0.1).description.data(), relationship_stage(0).description.data());
}

TEST(EmotionWords, PraiseAndScoldTexts) {
  // Only the exact words praise and scold map to texts 114 and 115. Case, blanks, extra letters or
  // empty input give an empty view.
  EXPECT_EQ(praise_scold_text(u"praise"), std::u16string_view(catalog_wtext(114)));
  EXPECT_EQ(praise_scold_text(u"scold"), std::u16string_view(catalog_wtext(115)));
  for (const std::u16string_view kind : {u"Praise", u"scold ", u"", u"revised", u"praises"}) {
    EXPECT_TRUE(praise_scold_text(kind).empty()) << utf8(kind);
  }
}

TEST(EmotionWords, GoodDogPraiseIsTheWholeUtterance) {
  struct Case {
    std::u16string_view words;
    bool praise;
  };
  // Rows show an optional lead-in, good, and one of boy, girl, dog, pup or companion, with at most
  // one trailing name. Punctuation and digits act as blanks. Extra words, a repeated article, a
  // joined word or a non-ASCII letter reject the utterance.
  const Case cases[] = {
      {u"You're a good boy, Pimlet!", true},
      {u"GOOD DOG", true},
      {u"you\u2019ve been a very good pup", true},
      {u"  good\tgirl!!  ", true},
      {u"You have been good companion", true},
      {u"Good-boy", true},
      {u"good boy 2", true},  // digits become blanks
      {u"such a good boy", false},
      {u"good boy and bad dog", false},
      {u"good boy pimlet pimlet", false},
      {u"good doggy", false},
      {u"goodboy", false},
      {u"you are a a good boy", false},
      {u"", false},
      {u"good b\u00F6y", false},  // a letter outside a to z splits the word
  };
  for (const auto& c : cases) EXPECT_EQ(is_good_dog_praise(c.words), c.praise) << utf8(c.words);
}

// The texts the reply note joins directly and the first personality block built from a stage.
TEST(EmotionWords, LandedTextsFitWhereTheyAreUsed) {
  // The pride text must be 150 UTF-16 units. Each stage text joined to it by a space must fit 650
  // units, be non-blank and not match technical_field_rule.
  const std::u16string pride =
      u"Pride can become swagger: naturally you're magnificent at fetch. Confidence also shows in taking a chance, "
      u"having a preference, or wanting another go.";
  ASSERT_EQ(pride.size(), 150u);
  for (std::size_t index = 108; index <= 111; ++index) {
    const std::u16string block = std::u16string(catalog_wtext(index)) + u" " + pride;
    EXPECT_LE(block.size(), 650u) << index;
    EXPECT_FALSE(js_text::trim_view(catalog_wtext(index)).empty()) << index;
    EXPECT_FALSE(technical_field_rule().test(block)) << index;
  }
  // Texts 114 and 115 must be non-blank and end in a space, which separates them from whatever is
  // joined after them.
  for (const std::size_t index : {114u, 115u}) {
    const std::u16string_view text = catalog_wtext(index);
    EXPECT_FALSE(js_text::trim_view(text).empty()) << index;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), u' ') << index;
  }
}

}  // namespace
}  // namespace pimlet
