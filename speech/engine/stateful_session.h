#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "speech/engine/ort_api.h"
#include "speech/engine/state_set.h"

namespace pimlet::pocket_tts {

class ModelSession;

// One key or value cache of a float16 ring: the output that carries its new rows, its state, the
// int64 state holding its position, its row size and its ring length.
struct CacheUpdate {
  std::size_t output_index = 0;
  std::size_t state_index = 0;
  std::size_t position_index = 0;
  std::size_t row_size = 1;
  std::size_t capacity = 0;
};

// A model with recurrent state run as a stateful function: the "state_" inputs are bound over the
// state set's current buffers and the "out_state_" outputs over the other ones, which become current
// after each successful run. Delta key/value caches, dynamic states and float16 rings are written
// back after the run. One thread at a time.
class StatefulSession {
 public:
  // `decoder` is the decoder runner's mode. Throws when a float16 state has no float16 partner after it.
  StatefulSession(ModelSession& model, bool delta, bool decoder);
  StatefulSession(const StatefulSession&) = delete;
  StatefulSession& operator=(const StatefulSession&) = delete;

  // Binds the caller's values to the inputs that are neither states nor "soura_shift", in order, runs,
  // applies the state outputs and returns the outputs that are not states, in output order.
  std::vector<Ort::Value> run(std::vector<Ort::Value>& inputs);

  // "soura_shift" as a [1, 1, 1024] tensor over the caller's floats, read at each run without a copy.
  void bind_external_input(float* values);

  // Marks the float32 caches [2, 1, 1000, b, c] or [2, 1, a, 1000, c] whose model output carries only
  // the new rows, with their step state two or one states on. Only with the delta flag.
  void find_delta_caches();
  // The state set rebuilt from the model's state inputs (buffer choice as at construction) and the
  // delta caches found again.
  void rebuild_states();
  bool is_delta_output(std::size_t state, std::size_t capacity_axis) const;

  ModelSession& model() { return model_; }
  StateSet& states() { return states_; }
  const std::vector<CacheUpdate>& cache_updates() const { return cache_updates_; }
  const std::vector<std::uint8_t>& delta_bits() const { return delta_bits_; }
  const std::vector<std::int64_t>& step_states() const { return step_states_; }

  // Copies the rows of one float16 ring from a run's output into its state (the runtime did not write
  // them in place). Checked: a float16 output holding those rows, an int64 step state with a value in
  // both sets, and a step range within the ring.
  void copy_ring_rows(const CacheUpdate& update, const Ort::Value& output);

 private:
  ModelSession& model_;
  Ort::MemoryInfo memory_info_;
  StateSet states_;
  Ort::IoBinding binding_;
  std::optional<Ort::Value> external_input_;
  std::vector<CacheUpdate> cache_updates_;
  std::vector<std::pair<std::size_t, std::size_t>> dynamic_outputs_, delta_outputs_;  // {output, state}
  std::vector<std::uint8_t> delta_bits_;
  std::vector<std::int64_t> step_states_;
  bool delta_;
  bool decoder_;
};

}  // namespace pimlet::pocket_tts
