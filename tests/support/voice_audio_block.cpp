/*
 * Builds an AudioBlock by writing the samples into a ring of exactly their size and snapshotting
 * the whole span through a one-slot pool.
 */
#include "tests/support/voice_audio_block.h"

#include <stdexcept>

#include "ear/pcm/pcm_ring_buffer.h"

namespace pimlet::test {

audio::AudioBlock voice_audio_block(const std::vector<float>& samples) {
  // Empty input gives a default block without a ring or pool.
  if (samples.empty()) return {};
  audio::PcmRingBuffer ring(samples.size());
  ring.append(samples.data(), samples.size());
  audio::AudioBufferPool pool(1, samples.size());
  auto block = pool.snapshot(ring, 0.0, static_cast<double>(samples.size()), 0, nullptr);
  if (!block || block->size() != samples.size()) throw std::runtime_error("voice_audio_block: snapshot failed");
  return *block;
}

}  // namespace pimlet::test
