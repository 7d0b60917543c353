#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pimlet {

class SileroModel;
class NativeVoiceProbe;

// The voice-activity network on up to 8 staggered streams over one audio feed. Every buffer is
// allocated with the object, so a chunk allocates nothing. One session, one thread.
class SileroVad {
 public:
  static constexpr std::size_t chunk_samples = 512;
  static constexpr std::size_t context_samples = 64;
  static constexpr std::size_t max_streams = 8;

  struct Stream {
    float hidden[128];
    float cell[128];
    float context[64];    // the last samples of the previous chunk
    float pending[512];   // samples collected toward the next chunk
    std::uint64_t fill;   // samples in pending
    std::uint64_t skip;   // samples still to drop before the first chunk
  };

  // One chunk's probability, timed at the chunk's last sample.
  struct Result {
    double time = 0.0;
    float probability = 0.0f;
    std::size_t stream = 0;
  };

  // Stream count 0 means 1, and more than 8 means 8. Throws invalid_argument "Missing VAD model".
  SileroVad(std::shared_ptr<const SileroModel> model, std::size_t streams);
  ~SileroVad();
  SileroVad(SileroVad&&) noexcept;

  // Zeroes every stream and staggers their starts by 512 / n samples.
  void reset();
  // Feeds a frame that ends at `time` (ms) to every stream; each finished chunk goes to the probe.
  void push(const float* samples, std::size_t count, double time, NativeVoiceProbe& probe);
  // The network on one chunk: updates the stream's state and context.
  float run_chunk(Stream& stream, const float* chunk);

  std::size_t stream_count() const { return streams_.size(); }
  const Stream& stream(std::size_t i) const { return streams_[i]; }

 private:
  struct Work;

  std::shared_ptr<const SileroModel> model_;
  std::vector<Stream> streams_;
  std::unique_ptr<Work> work_;
};

}  // namespace pimlet
