/*
 * Runs every command-matcher predicate over hostile input through one helper, ask_all, which asks
 * each question of a single text. Texts with no letter or digit must get false from all of them.
 * Very long repeated texts must either answer or fail with a runtime_error from the rule engine,
 * recognised by its message prefix. A few answers on long texts are also pinned, to show that
 * stripping and repetition limits still leave the expected result.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/commands/command_signals.h"
#include "game/commands/conversation_matchers.h"
#include "game/commands/deferral_tests.h"
#include "game/commands/phrase_matchers.h"
#include "game/commands/praise.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Joins piece times copies; "do not " 10000 times is 70000 code units.
std::u16string repeated(std::u16string_view piece, std::size_t times) {
  std::u16string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Each question a matcher asks, with whatever it needs beside the text.
std::vector<bool> ask_all(const std::u16string& text) {
  // The text is split once, and the word list goes to the predicates that take words;
  // has_unnegated_command_verb starts its scan at word 0.
  const js_text::Words w = js_text::words(text);
  // Shared by request_starts_with_phrase and is_can_you_request.
  const std::vector<std::u16string_view> verbs = {u"drop", u"put"};
  return {has_command_verb_word(text),
          has_unnegated_command_verb(w.words, 0),
          has_request_form(text),
          is_take_down_request(text),
          has_command_signal(text),
          is_follow_request(text),
          is_guard_request(text),
          is_wait_or_stop(text, w.words),
          is_help_plea(text),
          is_smell_self_question(text),
          is_read_request(text, w.words),
          match_direct_use(text).has_value(),
          request_starts_with_phrase(text, verbs),
          is_can_you_request(text, verbs),
          is_wellbeing_question(text),
          is_identity_question(text),
          is_delivery_question(text),
          is_backchannel(text),
          match_emotional_bid(text).has_value(),
          is_abstract_object_phrase(text),
          is_trigger_plan(text),
          is_contrast_or_retraction(text),
          is_multi_step_command(text),
          has_sequenced_command_language(text),
          is_command_verb_chatter(text, text),
          is_verb_idiom(text),
          is_first_person_volition(text, text),
          is_praise(text),
          is_scolding(text)};
}

// A failing row shows only its text, not which of the predicates answered true.
TEST(MatcherHostileInput, TextsWithoutWordsMatchNothing) {
  const std::vector<std::u16string> no_words = {
      u"", u" ", u"\u00a0\u3000", std::u16string(1, u'\0'), u"\xd800", u"\xdc00\xd800", u"\U0001F436!?", u"--,,",
  };
  for (const std::u16string& text : no_words) {
    for (const bool answer : ask_all(text)) EXPECT_FALSE(answer) << js_text::to_utf8(text);
  }
}

TEST(MatcherHostileInput, LongTextsAnswer) {
  // Each phrase hides a command behind thousands of openers or tails; "fetch. " repeated splits
  // into 20000 sentences.
  const std::vector<std::u16string> long_texts = {
      repeated(u"please ", 20000) + u"stop",
      repeated(u"when i say ", 3000) + u"go attack",
      repeated(u"good boy ", 10000),
      repeated(u"i keep seeing ", 5000) + u"her face",
      repeated(u"could you ", 5000) + u"drink it" + repeated(u" please", 5000),
      repeated(u"do not ", 10000) + u"attack but fetch",
      repeated(u"a", 200000),
      repeated(u"fetch. ", 20000),
  };
  // Nothing fails but the rule engine, when a text runs past its match limit.
  for (const std::u16string& text : long_texts) {
    // Any other exception type escapes the try and fails the test. A runtime_error passes only
    // when its message starts with the engine's prefix.
    try {
      (void)ask_all(text);
    } catch (const std::runtime_error& error) {
      // rfind with position 0 looks for the prefix only at the very start, so a zero result means
      // the message begins with it.
      EXPECT_EQ(std::string(error.what()).rfind("Native JS rule match failed: ", 0), 0u) << error.what();
    }
  }
  // Four passes of stripping at most: the rest still opens with a request, so it is no use order.
  EXPECT_FALSE(match_direct_use(long_texts[4]).has_value());
  // Even after 3000 repeats of "when i say", the text still reads as a trigger plan.
  EXPECT_TRUE(is_trigger_plan(long_texts[1]));
  // A run of 200 "good boy" is still praise; the 10000-repeat text only has to answer.
  EXPECT_TRUE(is_praise(repeated(u"good boy ", 200)));
}

}  // namespace
}  // namespace pimlet::game
