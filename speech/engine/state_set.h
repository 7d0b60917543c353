#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "speech/engine/ort_api.h"

namespace pimlet::pocket_tts {

class ModelSession;

// A compact copy of a state set: every state's values in state order, each kind in its own array,
// the offsets of each state in those arrays (N + 1 entries), the states' (trimmed) shapes and the
// current set.
struct VoiceSnapshot {
  std::vector<float> f32;
  std::vector<std::int64_t> i64;
  std::vector<std::uint8_t> bools;
  std::vector<std::uint16_t> f16;
  std::vector<std::size_t> f32_offsets, i64_offsets, bool_offsets, f16_offsets;
  std::vector<std::vector<std::int64_t>> shapes;
  int current = 0;
};

// The recurrent states of a model ("state_" inputs, in input order) in two sets, so that a run
// reads one set and writes the other. Only the vector of a state's own element type is used.
// Float16 states and single-buffered float32 caches live in set 0 and are updated in place.
struct StateSet {
  template <class T>
  using PerState = std::vector<std::vector<T>>;

  PerState<float> f32[2];
  PerState<std::int64_t> i64[2];
  PerState<std::uint8_t> bools[2];  // 1 = true
  PerState<std::uint16_t> f16[2];
  std::vector<std::vector<std::int64_t>> shapes;       // bound for the next run
  std::vector<std::vector<std::int64_t>> full_shapes;  // as the model declares them (capacity)
  std::vector<std::int32_t> types;
  std::vector<std::string> names;
  std::vector<std::uint8_t> dynamic;
  std::vector<std::uint8_t> single;
  int current = 0;

  std::size_t size() const { return names.size(); }

  // Rebuilt from the model's "state_" inputs: zeros, bools true, dynamic states empty. `single_buffer`
  // keeps fixed float32 key/value caches ([2, 1, ...] with 1000 on the third or fourth axis) in set 0.
  void reset(const ModelSession& model, bool single_buffer);

  // Back to set 0 with zeros (bools true); dynamic states emptied.
  void clear();

  // Tensors over the state's memory: the current set for the input, the other for the output.
  Ort::Value input_value(std::size_t k, const OrtMemoryInfo* memory);
  Ort::Value output_value(std::size_t k, const OrtMemoryInfo* memory);

  // A run's output of a dynamic state, copied with its shape into the set the run wrote.
  void adopt_output(std::size_t k, const Ort::Value& value);

  // Writes the rows of a delta output, the steps from `before` to `after`, into the key/value ring.
  void write_delta(std::size_t k, std::int64_t before, std::int64_t after, const Ort::Value& value);

  VoiceSnapshot snapshot() const;
  void restore(const VoiceSnapshot& snapshot);
  std::vector<std::uint8_t> serialize(const VoiceSnapshot& snapshot) const;

  // Loads a serialized snapshot. The whole blob is checked against these states first (record count,
  // element types, ranks, lengths within the blob, a stored extent at most the full one with the later
  // axes equal); false, and nothing changed, when it does not fit.
  bool load(std::span<const std::uint8_t> blob);

 private:
  Ort::Value value_over(std::size_t k, int set, const OrtMemoryInfo* memory);
};

}  // namespace pimlet::pocket_tts
