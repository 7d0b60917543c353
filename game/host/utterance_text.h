#pragma once

#include <string>
#include <string_view>

namespace pimlet::game {

// The player's words as the planners take them: trimmed, then cut to 1,600 UTF-16 units on a
// character boundary. No spoken turn comes near that length (a minute of fast speech is about 1,000
// characters), while a pasted line of 200,000 characters would hold the transport thread for seconds
// in the planners' per-character rules.
std::u16string utterance_text(std::string_view text);

}  // namespace pimlet::game
