/*
 * Checks how spoken picture requests are understood. normalize_picture_command lowercases the
 * words, drops wake and courtesy words, squeezes whitespace and strips trailing punctuation.
 * number_word_index reads the single digit words. PictureStore::parse_spoken_command turns speech
 * into a display or putaway command, a refusal "N" that may carry a note, or no command at all.
 * The outcome depends on the stored pictures and on which one is on the easel, so the kJar fixture
 * fixes both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "life/picture_store.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// i4 on the easel: a lighthouse painting; off the easel: i3 a beach, i1 a cat and i0 a second beach.
constexpr const char* kJar = R"({"nextSeq":6,"rows":[
    {"seq":5,"status":"ready","summary":"A painting of a lighthouse","displayed":true},
    {"seq":4,"status":"ready","summary":"A sandy Beach at noon"},
    {"seq":2,"status":"ready","summary":"Cat on a sofa"},
    {"seq":1,"status":"pending","summary":"Beach towels, beachy"}]})";

// Renders a command as "verb id / note", with "-" for a missing id, and "none" when nothing was
// recognised.
std::string shown(const std::optional<PictureCommand>& command) {
  if (!command) return "none";
  return command->verb + " " + command->id.value_or("-") + (command->note.empty() ? "" : " / ") +
         js_text::utf16_to_utf8(command->note);
}

TEST(PictureCommands, Normalising) {
  // "please" is removed only when other words remain. A "." separated by a space leaves the
  // trailing space behind. Ordinary and no-break whitespace both collapse to single spaces.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"Hey Pimlet, please show picture 3, please!", u"show picture 3"},
      {u"  SHOW\t\u00a0PICTURE   3 ", u"show picture 3"},
      {u"pimlet, could you please hang i2 please pimlet", u"hang i2"},
      {u"show picture 3 .", u"show picture 3 "},
      {u"hey, pimlet! take it down?!", u"take it down"},
      {u"please", u"please"},
      {u"", u""},
  };
  for (const auto& [text, normal] : cases) {
    EXPECT_EQ(normalize_picture_command(text), normal) << js_text::utf16_to_utf8(text);
  }
  // Only the lowercase words zero through nine are read; a capitalised word, "ten" or an empty
  // string gives -1.
  const std::pair<const char16_t*, int> words[] = {{u"zero", 0}, {u"nine", 9}, {u"Nine", -1}, {u"ten", -1}, {u"", -1}};
  for (const auto& [word, index] : words) EXPECT_EQ(number_word_index(word), index);
}

TEST(PictureCommands, Recognising) {
  const PictureStore jar = PictureStore::load({}, kJar);
  // Ids are seq minus one, so the lighthouse is i4 and the beach i3, the cat i1 and the towels i0.
  // A spoken number is taken as an id, and "03" keeps its leading zero. Asking to show what is
  // already displayed, or to put away what is not, is refused. A topic that fits two pictures is
  // refused too. A phrase with no picture word gives no command, and "show picture 3 ." fails once
  // its trailing space survives normalising.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"Pimlet, can you show picture 3 please.", "display i3"},
      {u"show picture three", "display i3"},
      {u"show i3", "display i3"},
      {u"show picture 03", "display i03"},
      {u"show image 1", "display i1"},
      {u"show picture 4", "N -"},  // already on the easel
      {u"show picture 9", "N -"},  // no such picture
      {u"take picture 4 down", "putaway i4"},
      {u"put away picture 3", "N -"},
      {u"take the picture down", "putaway i4"},
      {u"Clear the easel for me.", "putaway i4"},
      {u"show the picture", "N - / Ask which picture to display."},
      {u"put the cat photo back", "display i1"},
      {u"put the beach picture up", "N -"},  // two beaches
      {u"put the lighthouse picture up", "N -"},
      {u"take the lighthouse picture down", "putaway i4"},
      {u"show another picture", "N -"},
      {u"show the other picture", "N -"},
      {u"show that picture", "N - / Ask which picture to display."},
      {u"take it down", "none"},
      {u"show picture 3 .", "none"},
      {u"what a nice day", "none"},
      {u"show me the weather", "none"},
      {u"show the (.*) picture", "none"},
  };
  for (const auto& [text, command] : cases) {
    EXPECT_EQ(shown(jar.parse_spoken_command(text)), command) << js_text::utf16_to_utf8(text);
  }
}

// With nothing on the easel, clearing or taking down is refused, and "show the picture" with no
// pictures is refused without a note. With a single stored picture (seq 3, so i2), both a bare
// request and a topic request pick it.
TEST(PictureCommands, DependOnTheEasel) {
  const PictureStore bare = PictureStore::load({}, "");
  const PictureStore one = PictureStore::load({}, R"({"rows":[{"seq":3,"summary":"a sandy beach"}]})");
  struct Case {
    const PictureStore* store;
    const char16_t* text;
    const char* command;
  };
  const Case cases[] = {
      {&bare, u"clear the easel", "N -"},
      {&bare, u"take the picture down", "N -"},
      {&bare, u"show the picture", "N -"},
      {&one, u"show the picture", "display i2"},
      {&one, u"put the beach picture up", "display i2"},
      {&one, u"clear this easel", "N -"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.store->parse_spoken_command(c.text)), c.command);
}

}  // namespace
}  // namespace pimlet
