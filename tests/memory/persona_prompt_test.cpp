/*
 * Checks how PersonaPrompt builds its text from an installed personality block and the
 * saved-memories text. The table shows that render returns nothing until a non-empty block is
 * installed. After that it gives the header, the block and a blank line, followed by the saved
 * text, and an override replaces the installed block. The store test shows that render keeps the
 * saved text captured at the last set_block, even after the store re-renders its memories, and
 * that reset clears the install.
 */
#include "memory/persona_prompt.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "memory/cached_memory_store.h"
#include "tests/memory/store_fixture.h"

namespace pimlet {
namespace {

TEST(PersonaPrompt, RendersTheInstalledTexts) {
  struct Case {
    const char* name;
    std::optional<std::u16string> installed_block;  // nothing: never installed
    std::u16string live_saved;
    std::optional<std::u16string> block_override;
    std::u16string expected;
  } cases[] = {
      {"never installed", std::nullopt, u"S", std::nullopt, u""},
      {"override before install", std::nullopt, u"S", u"calm", u"END OF EXAMPLES\nCURRENT PERSONALITY\ncalm\n\n"},
      {"installed", u"calm", u"S", std::nullopt, u"END OF EXAMPLES\nCURRENT PERSONALITY\ncalm\n\nS"},
      {"empty installed block", u"", u"S", std::nullopt, u"S"},
      {"empty override", u"calm", u"S", u"", u"S"},
      {"override replaces", u"calm", u"S", u"wild", u"END OF EXAMPLES\nCURRENT PERSONALITY\nwild\n\nS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string saved_text = c.live_saved;
    PersonaPrompt persona(saved_text);
    if (c.installed_block) persona.set_block(*c.installed_block);
    // A present override, even an empty one, goes to the view overload. An empty override drops
    // the block and leaves only the saved text. With nothing installed, a non-empty override is
    // rendered without the saved text.
    EXPECT_EQ(c.block_override ? persona.render(std::u16string_view(*c.block_override)) : persona.render(), c.expected);
  }
}

TEST(PersonaPrompt, KeepsTheInstalledSavedTextUntilTheNextInstall) {
  CachedMemoryStore store(test::store_options({test::memory(u"human:name", u"I am Ada")}));
  store.persona.set_block(u"calm");
  const std::u16string installed = store.persona.render();
  ASSERT_NE(installed.find(u"I am Ada"), std::u16string::npos);

  store.saved = {test::memory(u"learned:tea", u"I drink tea")};
  store.render_saved_memories();
  ASSERT_NE(store.saved_text.find(u"I drink tea"), std::u16string::npos);
  // The store's saved_text now holds the tea line, but render still returns what the earlier
  // set_block captured.
  EXPECT_EQ(store.persona.render(), installed);

  store.persona.set_block(u"calm");
  EXPECT_EQ(store.persona.render(), u"END OF EXAMPLES\nCURRENT PERSONALITY\ncalm\n\n" + store.saved_text);

  // After reset, nothing is installed, so render falls back to the empty result of the first table
  // case.
  store.reset(u"seed");
  EXPECT_EQ(store.persona.render(), u"");
  EXPECT_FALSE(store.persona.installed_block);
}

}  // namespace
}  // namespace pimlet
