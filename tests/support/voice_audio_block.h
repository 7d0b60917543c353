#pragma once

#include <vector>

#include "ear/pcm/audio_buffer_pool.h"

namespace pimlet::test {

// A pooled block holding exactly these samples, as the voice session's snapshots make them. The
// block keeps its one-slot pool's storage alive by itself.
audio::AudioBlock voice_audio_block(const std::vector<float>& samples);

}  // namespace pimlet::test
