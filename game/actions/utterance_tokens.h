#pragma once

// The normal form of the player's words that the game planning rules match, and its word tokens.

#include <string>
#include <string_view>
#include <vector>

namespace pimlet::game {

// Trimmed, lower case, a trailing run of ".", "!" and "?" dropped, white-space runs made one blank.
std::u16string normalize_utterance(std::u16string_view text);
// The a-z and 0-9 runs of the normal form without the words "the", "a", "an", "that" and "this".
std::vector<std::u16string> utterance_tokens(std::u16string_view text);

}  // namespace pimlet::game
