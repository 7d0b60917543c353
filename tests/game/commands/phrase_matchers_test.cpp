/*
 * Table-driven tests of the phrase matchers that classify a player's request. They cover follow,
 * guard, help and smell requests, wait or stop and read requests, direct use with its verb and
 * object, item-verb requests phrased with "can you", and removal of outer "please" words. Each row
 * gives one lower-case utterance and its expected answers, and a failing row streams its UTF-8
 * text.
 */
#include "game/commands/phrase_matchers.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Each row picks its predicate through Kind. "follow me into the cave" is refused because it names
// a place, and "guardian" is no guard word. A plea fails once it asks for a task ("find the key"),
// and "i smell flowers" is not a question about the speaker's own smell.
TEST(PhraseMatchers, FollowGuardHelpSmell) {
  enum Kind { follow, guard, help, smell };
  const struct {
    Kind kind;
    std::u16string text;
    bool expected;
  } cases[] = {
      {follow, u"come here follow me", true},
      {follow, u"follow me please", true},
      {follow, u"heel", true},
      {follow, u"let s go", true},
      {follow, u"come on lets go", true},
      {follow, u"stay by my side now", true},
      {follow, u"hey pimlet could you follow me", true},
      {follow, u"follow me into the cave", false},
      {guard, u"guard", true},
      {guard, u"guard the door", true},
      {guard, u"you guard here", true},
      {guard, u"keep watch", true},
      {guard, u"could you guard the camp", true},
      {guard, u"guardian", false},
      {help, u"help me pimlet", true},
      {help, u"i m trapped", true},
      {help, u"pull me out", true},
      {help, u"help me find the key", false},
      {smell, u"do i smell", true},
      {smell, u"what do i smell like", true},
      {smell, u"i smell flowers", false},
  };
  for (const auto& c : cases) {
    // A row whose Kind matched no case would compare false.
    bool got = false;
    switch (c.kind) {
      case follow:
        got = is_follow_request(c.text);
        break;
      case guard:
        got = is_guard_request(c.text);
        break;
      case help:
        got = is_help_plea(c.text);
        break;
      case smell:
        got = is_smell_self_question(c.text);
        break;
    }
    EXPECT_EQ(got, c.expected) << js_text::to_utf8(c.text);
  }
}

// The same word list feeds both predicates. "stop" with an activity still counts, but a negated
// stop or "stop by the tree" does not. Reading needs a request or a question about what a text
// says; "i read the book" is neither.
TEST(PhraseMatchers, WaitStopAndRead) {
  const struct {
    std::u16string text;
    bool wait_or_stop;
    bool read;
  } cases[] = {
      {u"wait", true, false},
      {u"hey dog stay", true, false},
      {u"wait here", true, false},
      {u"wait for me", true, false},
      {u"stop", true, false},
      {u"ok stop it", true, false},
      {u"stop barking", true, false},
      {u"don t stop", false, false},
      {u"never ever stop", false, false},
      {u"stop by the tree", false, false},
      {u"i read the book", false, false},
      {u"summarize it", false, true},
      {u"read it aloud", false, true},
      {u"what does the note say", false, true},
      {u"", false, false},
  };
  for (const auto& c : cases) {
    const js_text::Words w = js_text::words(c.text);
    EXPECT_EQ(is_wait_or_stop(c.text, w.words), c.wait_or_stop) << js_text::to_utf8(c.text);
    EXPECT_EQ(is_read_request(c.text, w.words), c.read) << js_text::to_utf8(c.text);
  }
}

// The verb is found after openers such as "could you please" or "pimlet you should" are peeled.
// The request text runs from the verb to before courtesy tails like "for me" or "now", and the
// object is what follows the verb. A bare "use" has no object. Two verbs, a condition with "if",
// or a non-use verb like "eat" give no match.
TEST(PhraseMatchers, DirectUse) {
  const struct {
    std::u16string text;
    bool found;
    std::u16string verb;
    std::u16string request;
    std::optional<std::u16string> object;
  } cases[] = {
      {u"could you please drink the potion for me", true, u"drink", u"drink the potion", u"the potion"},
      {u"use", true, u"use", u"use", std::nullopt},
      {u"pimlet you should quaff it now", true, u"quaff", u"quaff it", u"it"},
      // The opener and the courtesy tail come off in turns, a bounded number of times.
      {u"could you i want you to use the key please now", true, u"use", u"use the key", u"the key"},
      {u"drink and eat", false, u"", u"", std::nullopt},
      {u"if you drink it", false, u"", u"", std::nullopt},
      {u"eat the apple", false, u"", u"", std::nullopt},
      {u"", false, u"", u"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<DirectUseRequest> got = match_direct_use(c.text);
    ASSERT_EQ(got.has_value(), c.found) << js_text::to_utf8(c.text);
    if (!got) continue;
    EXPECT_EQ(got->verb, c.verb);
    EXPECT_EQ(got->text, c.request);
    EXPECT_EQ(got->object, c.object);
  }
}

// request_starts_with_phrase allows leading "and please could you" but needs the whole verb, so
// "dropping" fails. is_can_you_request also needs a mention of what the companion holds or
// carries, which may come before the request. Reported speech ("she asked") fails both.
TEST(PhraseMatchers, ItemVerbRequests) {
  const std::vector<std::u16string_view> drop_put = {u"drop", u"put"};
  const struct {
    std::u16string text;
    bool starts;
    bool can_you;
  } cases[] = {
      {u"and please could you drop the bone", true, false},
      {u"put", true, false},
      {u"dropping it", false, false},
      {u"can you drop the bone you are holding", true, true},
      {u"are you carrying a bone could you drop it", false, true},
      {u"she asked can you drop the bone you are holding", false, false},
      {u"can you drop the bone", true, false},  // nothing about what the companion carries
      {u"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_starts_with_phrase(c.text, drop_put), c.starts) << js_text::to_utf8(c.text);
    EXPECT_EQ(is_can_you_request(c.text, drop_put), c.can_you) << js_text::to_utf8(c.text);
  }
}

// Only "please" at either end is removed, repeatedly; an inner one stays ("sit please down"), and
// all-please text becomes empty.
TEST(PhraseMatchers, StripPleaseWords) {
  const struct {
    std::u16string text;
    std::u16string expected;
  } cases[] = {
      {u"please sit please", u"sit"},
      {u"please please", u""},
      {u"please sit please down please", u"sit please down"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_please_words(js_text::words(c.text).words), c.expected) << js_text::to_utf8(c.text);
  }
}

}  // namespace
}  // namespace pimlet::game
