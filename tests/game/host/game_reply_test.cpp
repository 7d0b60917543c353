/*
 * Exercises GameReply, which takes a model reply either whole or in streamed pieces and returns
 * from each feed only the speech not returned before. A leading circled-digit mark sets voice(),
 * ACT lines are kept out of the speech, and the words after SAY build up in spoken(). set_text and
 * cached_text check the canonical form that the line repairs produce. The free helpers
 * reply_action_name, voice_for_digit and split_lines are checked against their tables. The cut
 * test holds the main invariant: splitting a reply at any point between a non-final and a final
 * feed gives the same spoken() as one whole feed.
 */
#include "game/host/game_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Converts UTF-16 test text to UTF-8 so that failure messages print readably.
std::string show(std::u16string_view text) { return js_text::to_utf8(text); }

TEST(GameReply, OneFinalChunk) {
  GameReply reply;
  // One final feed reads the mark, skips the ACT line and returns only the words after "SAY: ",
  // without the space.
  EXPECT_EQ(reply.feed(u"\u2460\nACT:F:player\nSAY: Coming!", true), u"Coming!");
  EXPECT_TRUE(reply.has_say());
  ASSERT_TRUE(reply.voice());
  EXPECT_EQ(reply.voice()->style, u"neutral");
  // feed returns only new text, so an empty final feed after a final one yields nothing.
  EXPECT_EQ(reply.feed(u"", true), u"");  // a second final feed has nothing new
}

TEST(GameReply, StreamingHoldsBackTheHead) {
  GameReply reply;
  // No piece reaches a SAY line, so every non-final feed returns empty, yet the mark in the first
  // piece is still read.
  for (const char16_t* piece : {u"\u2463", u"\n", u"ACT:", u"F:pla"})
    EXPECT_EQ(reply.feed(piece, false), u"") << show(piece);
  ASSERT_TRUE(reply.voice());
  EXPECT_EQ(reply.voice()->style, u"happy");

  GameReply none;
  // Here the mark is followed by ":N" rather than a newline, and the non-final feed leaves voice()
  // unset.
  EXPECT_EQ(none.feed(u"\u2460:N", false), u"");
  EXPECT_FALSE(none.voice());  // nothing else was read
}

TEST(GameReply, CanonicalText) {
  // The cases show that a leading mood word becomes a mark, that ";" splits actions onto their own
  // lines except inside JSON braces, that an ACT:N after SAY is dropped, that a bare "N:" becomes
  // "ACT:N:-", that "ACT _ F player" is rewritten with colons, and that empty text stays empty.
  const struct {
    std::u16string text;
    std::u16string canonical;
    bool preset = false;
  } cases[] = {
      {u"happy: ACT:F:player SAY: On my way", u"\u2463\nACT:F:player\nSAY: On my way"},
      // With a preset voice the mood word stays; the line repairs still give the action its own line.
      {u"happy: ACT:F:player SAY: On my way", u"happy:\n ACT:F:player SAY: On my way", true},
      {u"ACT:F:player\n\u2461 Right behind you", u"ACT:F:player\nSAY:\u2461 Right behind you"},
      {u"ACT:F:player\nHello", u"ACT:F:player\nHello"},
      {u"ACT:F:player\nSAY: ok\nACT:N:-", u"ACT:F:player\nSAY: ok"},
      {u"ACT:F:player;ACT:S:-", u"ACT:F:player\nACT:S:-"},
      {u"ACT:G:o1:{\"a\":\"x;y\"};ACT:S:-", u"ACT:G:o1:{\"a\":\"x;y\"}\nACT:S:-"},
      {u"N:", u"ACT:N:-"},
      {u"ACT _ F player", u"ACT:F:player"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    GameReply reply;
    // With a preset voice the mood word is left in the text (second case), while the action still
    // gets its own line.
    if (c.preset) reply.preset_voice(ReplyVoice{u"quiet", std::nullopt, std::nullopt});
    reply.set_text(c.text);
    EXPECT_EQ(reply.cached_text(), c.canonical) << show(c.text) << " gave " << show(reply.cached_text());
  }
}

TEST(GameReply, SpeechAndHeldBackTails) {
  GameReply annoyed;
  // A mark followed by a space, with no ACT or SAY line, still sets the voice and speaks the rest
  // as plain text.
  EXPECT_EQ(annoyed.feed(u"\u2461 fine.", true), u"fine.");
  ASSERT_TRUE(annoyed.voice());
  EXPECT_EQ(annoyed.voice()->style, u"annoyed");

  GameReply tail;
  // The trailing newline ends the SAY line, and the returned speech holds no "A" from any action
  // text.
  EXPECT_EQ(tail.feed(u"\u2460\nACT:F:player\nSAY: Coming now\n", false).find(u'A'), std::u16string::npos);
  // A trailing " A" could start a new ACT line, so it is held back rather than spoken.
  const std::u16string held = tail.feed(u"right away A", false);
  EXPECT_EQ(held.find(u" A"), std::u16string::npos) << show(held);
  EXPECT_EQ(tail.spoken().back() == u'A', false);
  // Once "nd more." arrives, the held "A" proves to be speech and is released as "And more.".
  tail.feed(u"nd more.", true);
  EXPECT_NE(tail.spoken().find(u"And more."), std::u16string::npos) << show(tail.spoken());

  // Each junk fragment sits on its own line after the SAY line, and neither its lowercase nor its
  // uppercase letters may reach the speech.
  for (const char16_t* junk : {u"ing", u"ING_TIME_LIMIT_REACHED.", u"Ing!"}) {
    GameReply reply;
    const std::u16string said = reply.feed(u"\u2460\nACT:F:player\nSAY: Hi\n" + std::u16string(junk) + u"\nBye", true);
    EXPECT_EQ(said.find(u"ing"), std::u16string::npos) << show(said);
    EXPECT_EQ(said.find(u"ING"), std::u16string::npos) << show(said);
  }
}

TEST(GameReply, EveryCutGivesTheSameSpeech) {
  const std::u16string replies[] = {
      u"\u2460\nACT:F:player\nSAY: Coming, boss! Right behind you.",
      u"happy: ACT:F:player SAY: On my way",
      u"\u2462\nACT:G:o12:{\"why\":\"a;b\"};ACT:S:-\nSAY: Got it ACT:N:-",
      u"\u2461 fine. \u2460:N: weird",
  };
  for (const std::u16string& text : replies) {
    GameReply whole;
    whole.feed(text, true);
    // cut runs up to text.size() inclusive, so both an empty head and an empty tail are covered.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      GameReply reply;
      std::u16string said = reply.feed(std::u16string_view(text).substr(0, cut), false);
      said += reply.feed(std::u16string_view(text).substr(cut), true);
      EXPECT_EQ(reply.spoken(), whole.spoken()) << show(text) << " cut at " << cut;
    }
  }
}

TEST(GameReply, HugeAndOddInput) {
  GameReply reply;
  // A 200000-character SAY line comes back whole from one final feed.
  const std::u16string line(200000, u'x');
  EXPECT_EQ(reply.feed(u"\u2460\nACT:F:player\nSAY: " + line, true), line);
  GameReply odd;
  // A lone high surrogate, separators, braces and a backslash, and then 50000 semicolons. The test
  // passes by reaching SUCCEED without a crash or a throw.
  odd.feed(u"\xD800;;;{{{\"\\", false);
  odd.feed(std::u16string(50000, u';'), false);
  odd.feed(u"ACT", true);
  SUCCEED();
}

TEST(GameReply, TablesAndLines) {
  // Each action letter has exactly one name, so the two tables have the same length.
  EXPECT_EQ(reply_action_names().size(), reply_action_letters.size());
  EXPECT_EQ(reply_action_name(u'F'), u"follow");
  // Letters are case-sensitive: 'h' and 'w' have their own names, and an unknown 'x' gives an
  // empty name.
  EXPECT_EQ(reply_action_name(u'h'), u"wait_clear");
  EXPECT_EQ(reply_action_name(u'w'), u"sit_wait");
  EXPECT_EQ(reply_action_name(u'x'), u"");
  // Only circled-digit marks give a voice, so the plain digit '1' gives none.
  EXPECT_EQ(voice_for_digit(u'\u2465'), (ReplyVoice{u"quiet", u"neutral", 0.0}));
  EXPECT_FALSE(voice_for_digit(u'1'));
  // split_lines keeps empty lines: "a\n\nb\n" gives a, empty, b, empty, which is four, and empty
  // input gives one empty line.
  EXPECT_EQ(split_lines(u"a\n\nb\n").size(), 4u);
  EXPECT_EQ(split_lines(u"").size(), 1u);
}

}  // namespace
}  // namespace pimlet::game
