/*
 * Keeps the saved-memory text and the personality block as copied at install time. render builds
 * the prompt from those copies, putting the block under fixed headings when one is present. clear
 * drops both copies.
 */
#include "memory/persona_prompt.h"

namespace pimlet {

void PersonaPrompt::set_block(std::u16string_view block) {
  // Copied now, so later changes to the store's live text do not reach render until the next
  // set_block.
  installed_saved_text = *live_saved_text_;
  installed_block = std::u16string(block);
}

std::u16string PersonaPrompt::render(std::optional<std::u16string_view> block_override) const {
  std::u16string_view block;
  if (block_override) {
    block = *block_override;
  } else if (installed_block) {
    block = *installed_block;
  }
  const std::u16string_view base = installed_saved_text ? std::u16string_view(*installed_saved_text) : u"";
  if (block.empty()) return std::u16string(base);
  std::u16string text = u"END OF EXAMPLES\nCURRENT PERSONALITY\n";
  text += block;
  text += u"\n\n";
  text += base;
  return text;
}

void PersonaPrompt::clear() noexcept {
  installed_saved_text.reset();
  installed_block.reset();
}

}  // namespace pimlet
