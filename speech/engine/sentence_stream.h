#pragma once

#include <cstdint>
#include <string_view>

namespace pimlet::pocket_tts {

// Frames allowed after the end of speech for a sentence, from its unprepared text: a last sentence
// ending in ',' gets none; a sentence that is not the last gets the prepared value only when it ends
// in '.', '!' or '?', else 1.
std::int32_t eos_allowance(std::string_view sentence, std::int32_t prepared, bool last);

// The zero samples after a sentence that is not the last: 6,360 after '.', '!' or '?', else 3,600.
std::size_t sentence_pause(std::string_view sentence);

}  // namespace pimlet::pocket_tts
