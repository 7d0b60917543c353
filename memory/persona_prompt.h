#pragma once

// The persona part of the brain's cached system prompt: the personality block and the saved-memory
// text as they were last installed.

#include <optional>
#include <string>
#include <string_view>

namespace pimlet {

class PersonaPrompt {
 public:
  // live_saved_text is the owning store's rendered saved block; an install copies it.
  explicit PersonaPrompt(const std::u16string& live_saved_text) : live_saved_text_(&live_saved_text) {}

  PersonaPrompt(const PersonaPrompt&) = delete;
  PersonaPrompt& operator=(const PersonaPrompt&) = delete;

  // Records an install of the block together with the store's current saved text.
  void set_block(std::u16string_view block);

  // The installed texts, never the live saved text, so renders between two installs agree and the
  // brain's cached prefix stays valid. An override, even an empty one, replaces the installed block.
  std::u16string render(std::optional<std::u16string_view> block_override = std::nullopt) const;

  void clear() noexcept;

  std::optional<std::u16string> installed_saved_text;
  std::optional<std::u16string> installed_block;

 private:
  const std::u16string* live_saved_text_;
};

}  // namespace pimlet
