#pragma once

#include <string_view>

namespace pimlet {

// True for the turn sources learning takes words from: "text", "voice" and "voice_revision".
bool is_learning_source(std::u16string_view source);

}  // namespace pimlet
