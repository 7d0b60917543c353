/*
 * Checks how CachedMemoryStore turns its saved list into saved_text. The text is a fixed header
 * followed by one quoted line per memory, at most eight lines, within a UTF-8 byte budget measured
 * over the whole block. Facts from the human read "Human said" and episodes read "Observed".
 * render_saved_memories also trims saved to the records whose lines fit. recall_for_prompt repeats
 * the block only while the persona's install differs from it, then appends recalled episodes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/cached_memory_store.h"
#include "memory/memory_text.h"
#include "tests/memory/store_fixture.h"

namespace pimlet {
namespace {

using test::memory;
using test::saved_keys;
using test::store_options;
using Keys = std::vector<std::u16string>;

// UTF-8 length of saved_memories_header, checked against the header itself in the first test.
constexpr std::size_t kHeaderBytes = 60;
// Byte budget for the whole block, header included; a block that exactly fills it renders at
// exactly this length.
constexpr std::size_t kBudget = 768;
// "- Human said: " + two quotes + "\n"
constexpr std::size_t kLineOverhead = 14 + 2 + 1;

// Gives the keys "ka", "kb" and so on, distinct for i below 26.
std::u16string key_of(int i) { return u"k" + std::u16string(1, char16_t(u'a' + i)); }

TEST(SavedMemories, HeaderIsTheSystemsText) {
  EXPECT_EQ(saved_memories_header, u"END OF EXAMPLES\nACTUAL SAVED MEMORIES FOR THIS CONVERSATION\n");
  EXPECT_EQ(utf8_length(saved_memories_header), kHeaderBytes);
}

// Nine memories are pushed, so the ninth, key_of(8), is dropped by the limit of eight even though
// every line is short.
TEST(SavedMemories, RendersAtMostEightWithinTheBudget) {
  CachedMemoryStore store(store_options({}));
  for (int i = 0; i < 9; ++i) store.saved.push_back(memory(key_of(i), u"short"));
  store.render_saved_memories();
  EXPECT_EQ(store.saved.size(), 8u);
  EXPECT_EQ(store.saved.back().key, key_of(7));
  EXPECT_EQ(
      store.saved_text, std::u16string(saved_memories_header) + [] {
        std::u16string lines;
        for (int i = 0; i < 8; ++i) lines += u"- Human said: \"short\"\n";
        return lines;
      }());

  // A line too long for the block alone is skipped; the next one is still tried.
  store.saved = {memory(u"long", std::u16string(kBudget - kHeaderBytes - kLineOverhead + 1, u'x')),
                 memory(u"fits", u"ok", 3, u"episode", u"world")};
  store.render_saved_memories();
  EXPECT_EQ(saved_keys(store), Keys{u"fits"});
  EXPECT_EQ(store.saved_text, std::u16string(saved_memories_header) + u"- Observed: \"ok\"\n");

  // An empty saved list gives an empty text, with no header on its own.
  store.saved.clear();
  store.render_saved_memories();
  EXPECT_EQ(store.saved_text, u"");
}

TEST(SavedMemories, BudgetCountsUtf8OfTheQuotedText) {
  // 768 - 60 - 17 = 691 bytes of quoted content fit exactly.
  const std::size_t room = kBudget - kHeaderBytes - kLineOverhead;  // bytes of quoted content that fit
  struct Case {
    const char* name;
    std::u16string unit;  // repeated to fill the room
    std::size_t bytes;    // its UTF-8 bytes inside the string literal
  } cases[] = {
      {"ascii", u"a", 1},          {"accented", u"\u00e9", 2}, {"astral", u"\U0001F436", 4},
      {"escaped quote", u"\"", 2}, {"line break", u"\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text;
    // Whole units fill as much of the room as they can, and ASCII filler makes up the rest. For
    // the astral unit, 172 units give 688 bytes and 3 filler bytes reach 691, so one extra "a"
    // goes over. A quote or line break counts 2 bytes because it is written escaped.
    for (std::size_t i = 0; i < room / c.bytes; ++i) text += c.unit;
    const std::u16string filler(room % c.bytes, u'a');
    for (const bool over : {false, true}) {
      CachedMemoryStore store(store_options({}));
      store.saved = {memory(u"k", text + filler + (over ? u"a" : u""))};
      store.render_saved_memories();
      EXPECT_EQ(store.saved.size(), over ? 0u : 1u) << over;
      if (!over) {
        EXPECT_EQ(utf8_length(store.saved_text), kBudget);
      }
    }
  }
}

TEST(SavedMemories, NewestNameComesFirstOnce) {
  CachedMemoryStore store(store_options(
      {memory(u"human:name", u"I am Al"), memory(u"human:dog", u"I have a dog"), memory(u"human:name", u"I am Ada")}));
  store.saved = {memory(u"human:dog", u"I have a dog"), memory(u"human:name", u"I am Al")};
  store.render_saved_memories();
  ASSERT_EQ(saved_keys(store), (Keys{u"human:name", u"human:dog"}));
  EXPECT_EQ(store.saved[0].text, u"I am Ada");

  // Even when the saved list holds no name at all.
  store.saved = {memory(u"human:dog", u"I have a dog")};
  store.render_saved_memories();
  EXPECT_EQ(saved_keys(store), (Keys{u"human:name", u"human:dog"}));
}

// The store starts with the name memory rendered, and no persona block is installed.
TEST(SavedMemories, RecallRepeatsTheBlockOnlyWhileTheInstallDiffers) {
  CachedMemoryStore store(store_options({memory(u"human:name", u"I am Ada")}));
  const std::u16string block = std::u16string(saved_memories_header) + u"- Human said: \"I am Ada\"\n";
  ASSERT_EQ(store.saved_text, block);
  EXPECT_EQ(store.recall_for_prompt(u"anything"), block);  // nothing installed yet
  store.persona.set_block(u"calm");
  // The install now holds this same saved text, so recall stops repeating it.
  EXPECT_EQ(store.recall_for_prompt(u"anything"), u"");

  store.records.push_back(memory(u"world:game:trip", u"We went \"out\"", 1, u"episode", u"world"));
  store.records.push_back(memory(u"world:game:transition", u"Night fell", 1, u"episode", u"human"));
  // Recalled episodes come under a RECALLED heading. Quotes inside the text are backslash-escaped,
  // and an episode with source human still reads as Observed.
  EXPECT_EQ(store.recall_for_prompt(u""),
            u"RECALLED\n- Observed: \"We went \\\"out\\\"\"\n- Observed: \"Night fell\"\n");

  store.saved.push_back(memory(u"learned:tea", u"I drink tea"));
  store.render_saved_memories();
  // Re-rendering changed saved_text away from the installed copy, so the block is repeated ahead
  // of the recalled lines.
  EXPECT_EQ(store.recall_for_prompt(u""),
            store.saved_text + u"RECALLED\n- Observed: \"We went \\\"out\\\"\"\n- Observed: \"Night fell\"\n");
}

}  // namespace
}  // namespace pimlet
