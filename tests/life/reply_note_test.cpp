/*
 * Tests describe_jar_event, which turns a ReplyPrompt's flags, event kinds and memory fields into
 * a ReplyNote: a note joined from catalog pieces, a memory context, a persistent flag and a token
 * limit. Expected notes are built from the same catalog entries, so the tests check which pieces
 * are chosen and in what order, not their wording.
 */
#include "life/reply_note.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

std::u16string text(std::size_t index) { return catalog_wtext(index); }

ReplyPrompt with_events(std::vector<std::u16string> kinds) {
  ReplyPrompt prompt;
  prompt.event_kinds = std::move(kinds);
  return prompt;
}

TEST(ReplyNote, LandedTextsFitTogether) {
  // Notes join pieces with no separator, so each piece here must end in a space. Greeting styles
  // must not end in one, because the sentence that follows them starts with a space.
  for (const std::size_t index : {105, 106, 107, 112, 113, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
                                  128, 129, 132}) {
    const std::u16string piece = text(index);
    ASSERT_FALSE(piece.empty()) << index;
    EXPECT_EQ(piece.back(), u' ') << index;
  }
  EXPECT_FALSE(text(116).empty());
  for (std::size_t row = 0; row < greeting_styles().size(); ++row) {
    const std::u16string& style = greeting_styles()[row];
    EXPECT_FALSE(style.empty()) << row;
    EXPECT_NE(style.back(), u' ') << row;
    EXPECT_EQ(style.find(u"kidnap") != std::u16string::npos, row == 6) << row;
  }
}

TEST(ReplyNote, Greetings) {
  struct Case {
    std::optional<int> angle;
    std::u16string style;
    std::size_t close;
  };
  // Angles 5, 1, 6 and 13 each select their own style, while 14, -1 and no angle share one
  // default. Every greeting has the same opening, focus sentence and final piece, and only angle 6
  // uses a different closing piece.
  const Case cases[] = {
      {5, u"Welcome your accomplice back with mischievous enthusiasm.", 127},
      {14, u"Enjoy their return with understated warmth.", 127},
      {-1, u"Enjoy their return with understated warmth.", 127},
      {std::nullopt, u"Enjoy their return with understated warmth.", 127},
      {1, text(93), 127},
      {6, text(97), 126},
      {13, text(104), 127},
  };
  for (const Case& c : cases) {
    ReplyPrompt prompt = with_events({u"human.returned"});
    prompt.greeting_angle = c.angle;
    EXPECT_EQ(describe_jar_event(prompt).note,
              text(125) + c.style + u" Make that focus the substance of your welcome. " + text(c.close) + text(128))
        << c.angle.value_or(-99);
  }

  // A return from a game greets in its own way.
  ReplyPrompt returned = with_events({u"human.returned"});
  // The return flags accumulate, so each expectation shows precedence: angry beats plain, a
  // return_note beats both, and a betrayal beats everything.
  returned.returned_plain = true;
  EXPECT_EQ(describe_jar_event(returned).note, text(106));
  returned.returned_angry = true;
  EXPECT_EQ(describe_jar_event(returned).note, text(105));
  returned.return_note = u"You won the race. ";
  EXPECT_EQ(describe_jar_event(returned).note, u"You won the race. ");
  returned.returned_after_betrayal = true;
  EXPECT_EQ(describe_jar_event(returned).note, text(107));
}

TEST(ReplyNote, EventPieces) {
  struct Case {
    const char* name;
    ReplyPrompt prompt;
    std::u16string note;
  };
  ReplyPrompt woken_by_voice;
  woken_by_voice.wake_outcome = 2;
  ReplyPrompt woken_by_typing = woken_by_voice;
  woken_by_typing.typed = true;
  ReplyPrompt still_asleep;
  still_asleep.wake_outcome = 1;
  ReplyPrompt sleepy;
  sleepy.sleep_announcement = true;
  ReplyPrompt praised;
  praised.praise_kind = u"praise";
  // A wake outcome of 1 adds nothing; only 2 adds a wake piece, and typing swaps that piece for
  // another. The two woke kinds share one piece. Of meow and bark, whichever comes first in
  // event_kinds is used. Kinds match case-sensitively, so "Sound.Siren" adds nothing.
  const Case cases[] = {
      {"woken by voice", woken_by_voice, text(118)},
      {"woken by typing", woken_by_typing, text(132)},
      {"not woken", still_asleep, u""},
      {"both wake kinds", with_events({u"music.woke", u"sound.woke"}), text(119)},
      {"balloon", with_events({u"balloon.popped"}), text(120)},
      {"sleep", sleepy, text(121)},
      {"siren", with_events({u"sound.siren"}), text(122)},
      {"meow first", with_events({u"sound.meow", u"sound.bark"}),
       u"You heard meowing: a dry feline joke could fit" + text(123)},
      {"bark first", with_events({u"touch.stroked", u"sound.bark", u"sound.meow"}),
       u"You heard barking: a cheeky joke about canine company could fit" + text(123)},
      {"fart", with_events({u"fart.comment"}), text(124)},
      {"slap", with_events({u"touch.slapped"}), text(129)},
      {"praise", praised, text(114)},
      {"nothing known", with_events({u"ball.kicked", u"Sound.Siren"}), u""},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_jar_event(c.prompt).note, c.note) << c.name;

  ReplyPrompt all = with_events({u"touch.slapped", u"sound.siren", u"balloon.popped", u"music.woke"});
  all.wake_outcome = 2;
  all.praise_kind = u"scold";
  // Pieces follow a fixed order, not the order of event_kinds: wake, woke, balloon, siren, slap,
  // then the praise piece. "scold" selects a different praise piece from "praise".
  EXPECT_EQ(describe_jar_event(all).note, text(118) + text(119) + text(120) + text(122) + text(129) + text(115));
}

TEST(ReplyNote, AnswerToOwnQuestion) {
  struct Case {
    std::u16string words, last_line;
    bool special;
    std::u16string note;
  };
  // A note is added only when the trimmed last_line ends in "?", the words are not blank and there
  // is no special request. Clear agreement, including a typographic apostrophe and padded words,
  // gives one piece. Any other reply, "sure, why not" included, gives another.
  const Case cases[] = {
      {u"sure!", u"Want to hear a story?", false, text(112)},
      {u"  Yeah.  ", u"Want to hear a story?  ", false, text(112)},
      {u"let\u2019s hear it", u"Shall I?", false, text(112)},
      {u"OK", u"Shall I?", false, text(112)},
      {u"what story?", u"Want to hear a story?", false, text(113)},
      {u"sure, why not", u"Want to hear a story?", false, text(113)},
      {u"sure!", u"Want to hear a story?", true, u""},
      {u"sure!", u"I could tell a story.", false, u""},
      {u"   ", u"Want to hear a story?", false, u""},
      {u"sure", u"", false, u""},
  };
  for (const Case& c : cases) {
    ReplyPrompt prompt;
    prompt.human_words = c.words;
    prompt.last_line = c.last_line;
    prompt.special_request = c.special;
    EXPECT_EQ(describe_jar_event(prompt).note, c.note) << js_text::to_utf8(c.words);
  }
}

TEST(ReplyNote, MemoryPicturesAndRequestShape) {
  ReplyPrompt prompt;
  prompt.backstory = u"Once I was a wizard. ";
  prompt.related_memories = u"MEMORIES\n- likes cheese\n";
  prompt.pictures = u"PICTURES\n";
  prompt.memory_extra = u"extra";
  ReplyNote note = describe_jar_event(prompt);
  // The note is backstory, a catalog piece, memories and pictures, in that order. memory_context
  // is backstory and memories, then a line feed and memory_extra.
  EXPECT_EQ(note.note, u"Once I was a wizard. " + text(117) + u"MEMORIES\n- likes cheese\nPICTURES\n");
  EXPECT_EQ(note.memory_context, u"Once I was a wizard. MEMORIES\n- likes cheese\n\nextra");
  EXPECT_TRUE(note.persistent);
  EXPECT_EQ(note.token_limit, 120);

  prompt.picture_reply = true;
  prompt.picture_reply_text = u"I put it on the easel. ";
  prompt.backstory.clear();
  prompt.memory_extra.reset();
  note = describe_jar_event(prompt);
  // A picture reply leaves out the catalog piece and the pictures and ends with
  // picture_reply_text. Without memory_extra, no separator is added.
  EXPECT_EQ(note.note, u"MEMORIES\n- likes cheese\nI put it on the easel. ");
  EXPECT_EQ(note.memory_context, u"MEMORIES\n- likes cheese\n");

  struct Shape {
    bool idle, meal, sleep, persistent;
    int limit;
  };
  // Only idle_only lowers the limit to 32. Any of the three flags makes the note non-persistent,
  // but the idle.opportunity event alone does not.
  for (const Shape& s : {Shape{true, false, false, false, 32}, Shape{false, true, false, false, 120},
                         Shape{false, false, true, false, 120}, Shape{false, false, false, true, 120}}) {
    ReplyPrompt shaped = with_events({u"idle.opportunity"});
    shaped.idle_only = s.idle;
    shaped.meal_preparing = s.meal;
    shaped.sleep_announcement = s.sleep;
    note = describe_jar_event(shaped);
    EXPECT_EQ(note.persistent, s.persistent);
    EXPECT_EQ(note.token_limit, s.limit);
  }
  // has_event matches whole kinds case-sensitively.
  EXPECT_TRUE(with_events({u"a", u"b"}).has_event(u"b"));
  EXPECT_FALSE(with_events({u"a", u"b"}).has_event(u"B"));
}

}  // namespace
}  // namespace pimlet
