#pragma once

#include <string_view>

namespace pimlet::game {

// Whether the words ask about what the human points at ("what is that", "I'm pointing at ...").
bool asks_about_pointed(std::u16string_view words);

}  // namespace pimlet::game
