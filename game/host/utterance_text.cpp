/*
 * Converts the UTF-8 utterance to UTF-16, trims it, and keeps at most its first 1,600 units
 * through utf16_head.
 */
#include "game/host/utterance_text.h"

#include "text/code_units.h"
#include "text/js_string.h"

namespace pimlet::game {

std::u16string utterance_text(std::string_view text) {
  constexpr std::size_t kUtteranceUnits = 1600;
  const std::u16string wide = js_text::utf8_to_utf16(text);
  return std::u16string(utf16_head(js_text::trim_view(wide), kUtteranceUnits));
}

}  // namespace pimlet::game
