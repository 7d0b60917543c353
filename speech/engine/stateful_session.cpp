/*
 * Runs a model as a stateful function over a StateSet whose two buffer sets alternate as input and
 * output. The constructor and find_delta_caches classify the states once: float16 rings (into
 * cache_updates_), delta float32 key/value caches (delta_bits_ and step_states_), and dynamic
 * states. run binds each class differently, lets the runtime write into the other set, applies the
 * outputs that could not be written in place, and only then flips current. Step values are read
 * from both sets, so every write-back must happen before that flip.
 */
#include "speech/engine/stateful_session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "speech/engine/model_session.h"

namespace pimlet::pocket_tts {
namespace {

constexpr std::int32_t kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr std::int32_t kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr std::int32_t kFloat16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
constexpr std::int64_t kCapacity = 1000;

bool begins_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

Ort::MemoryInfo make_memory_info() {
  ort_api();
  return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

}  // namespace

StatefulSession::StatefulSession(ModelSession& model, bool delta, bool decoder)
    : model_(model), memory_info_(make_memory_info()), binding_(model.session), delta_(delta), decoder_(decoder) {
  // Single buffering is requested whenever either the delta or the decoder mode is on.
  states_.reset(model_, delta_ || decoder_);
  dynamic_outputs_.reserve(states_.size());
  delta_outputs_.reserve(states_.size());
  find_delta_caches();

  // Float16 caches come as key, value and then their int64 position.
  struct Triple {
    std::size_t key, value, position;
  };
  std::vector<Triple> triples;
  const auto& types = states_.types;
  // Pairs each float16 state with the next float16 state after it, and with the first int64 state
  // after that. For example, types [f16, f16, i64, f16, f16, i64] give {0,1,2} and {3,4,5}.
  // Setting a = b lets the loop's ++a move past the partner.
  for (std::size_t a = 0; a < types.size(); ++a) {
    if (types[a] != kFloat16) continue;
    std::size_t b = a + 1;
    while (b < types.size() && types[b] != kFloat16) ++b;
    if (b == types.size()) throw std::runtime_error("Float16 cache state has no partner: " + states_.names[a]);
    std::size_t p = b + 1;
    while (p < types.size() && types[p] != kInt64) ++p;
    triples.push_back({a, b, p < types.size() ? p : 0});
    a = b;
  }
  // The n-th "out_state_" output belongs to the state of ordinal n.
  std::vector<std::size_t> pairing;
  // Output ordinals are collected here so that state number k can look up the index of its
  // "out_state_" output.
  for (std::size_t j = 0; j < model_.output_names.size(); ++j) {
    if (model_.output_names[j].size() > 9 && begins_with(model_.output_names[j], "out_state_")) pairing.push_back(j);
  }
  for (const Triple& t : triples) {
    for (const std::size_t state : {t.key, t.value}) {
      const auto& full = states_.full_shapes[state];
      CacheUpdate update;
      update.output_index = state < pairing.size() ? pairing[state] : 0;
      update.state_index = state;
      update.position_index = t.position;
      // Row size is the product of the axes after the ring axis; capacity is axis 1. For example,
      // a full shape [1, 1000, 8, 64] gives rows of 512 elements in a ring of 1000. Negative
      // (unknown) extents count as 0.
      for (std::size_t d = 2; d < full.size(); ++d)
        update.row_size *= static_cast<std::size_t>(std::max<std::int64_t>(full[d], 0));
      update.capacity = full.size() > 1 ? static_cast<std::size_t>(std::max<std::int64_t>(full[1], 0)) : 0;
      cache_updates_.push_back(update);
    }
  }
}

void StatefulSession::bind_external_input(float* values) {
  static constexpr std::int64_t kShape[3] = {1, 1, 1024};
  // The tensor wraps the caller's memory without copying it, so the buffer must hold at least 1024
  // floats and stay alive while runs can read it.
  external_input_.emplace(Ort::Value::CreateTensor<float>(memory_info_, values, 1024, kShape, 3));
}

bool StatefulSession::is_delta_output(std::size_t state, std::size_t capacity_axis) const {
  const std::string wanted = "out_" + states_.names[state];
  const auto& full = states_.full_shapes[state];
  for (std::size_t j = 0; j < model_.output_names.size(); ++j) {
    // Only the first output with the wanted name and float type is judged; the function returns
    // from inside the loop.
    if (model_.output_names[j] != wanted || model_.output_types[j] != kFloat) continue;
    const auto& declared = model_.output_shapes[j];
    if (declared.size() != full.size() || capacity_axis >= full.size()) return false;
    for (std::size_t d = 0; d < full.size(); ++d) {
      // A delta output must differ from the full shape on the capacity axis (for example, a
      // dynamic -1 against 1000). Every other axis must be unknown (at most 0) or equal.
      if (d == capacity_axis) {
        if (declared[d] == full[d]) return false;
      } else if (declared[d] > 0 && declared[d] != full[d]) {
        return false;
      }
    }
    return true;
  }
  return false;
}

void StatefulSession::rebuild_states() {
  states_.reset(model_, delta_ || decoder_);
  find_delta_caches();
}

void StatefulSession::find_delta_caches() {
  const std::size_t n = states_.size();
  delta_bits_.assign(n, 0);
  step_states_.assign(n, -1);
  if (!delta_ || n < 3) return;
  // Bounding by i + 2 keeps both candidate step indices, i + 1 and i + 2, in range. Only five-axis
  // float32 states shaped [2, 1, ...] qualify. The capacity on axis 2 with the step two states on
  // is tried before axis 3 with the step one state on.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const auto& full = states_.full_shapes[i];
    if (states_.types[i] != kFloat || full.size() != 5 || full[0] != 2 || full[1] != 1) continue;
    if (full[2] == kCapacity && states_.types[i + 2] == kInt64 && is_delta_output(i, 2)) {
      step_states_[i] = static_cast<std::int64_t>(i + 2);
      delta_bits_[i] = 1;
    } else if (full[3] == kCapacity && states_.types[i + 1] == kInt64 && is_delta_output(i, 3)) {
      step_states_[i] = static_cast<std::int64_t>(i + 1);
      delta_bits_[i] = 1;
    }
  }
}

namespace {

// The step state's value in one set; the state must be int64 and hold one.
std::int64_t step_value(const StateSet& states, std::size_t s, int set, const char* message) {
  if (s >= states.size() || states.types[s] != kInt64 || states.i64[set][s].empty()) throw std::runtime_error(message);
  return states.i64[set][s][0];
}

}  // namespace

void StatefulSession::copy_ring_rows(const CacheUpdate& update, const Ort::Value& output) {
  std::vector<std::uint16_t>& ring = states_.f16[0][update.state_index];
  const auto info = output.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
    throw std::runtime_error("Float16 cache output is not float16");
  }
  const void* source = output.GetTensorRawData();
  if (source == ring.data()) return;  // written in place
  // The step in the current set is the position before this run. The step in the other set is the
  // one the run just wrote.
  const std::int64_t before =
      step_value(states_, update.position_index, states_.current, "Float16 cache step state is not int64");
  const std::int64_t after =
      step_value(states_, update.position_index, 1 - states_.current, "Float16 cache step state is not int64");
  const auto m = static_cast<std::int64_t>(update.capacity);
  // Checks that after - before cannot overflow before subtracting. When before is negative, the
  // subtraction is safe only if after <= max + before. An out-of-order range yields -1, which is
  // then rejected.
  const bool ordered = after >= before && (before >= 0 || after <= std::numeric_limits<std::int64_t>::max() + before);
  const std::int64_t len = ordered ? after - before : -1;
  if (m <= 0 || len < 0 || len > m) throw std::runtime_error("Float16 cache step range is invalid");
  if (len == 0) return;
  // Maps the start onto the ring even when before is negative. For example, before = -3 with m =
  // 1000 gives t = 997.
  const auto t = static_cast<std::size_t>(((before % m) + m) % m);
  const std::size_t u = update.row_size, rows = static_cast<std::size_t>(len);
  // Rows are copied at their own positions, so both sides must reach the last row touched.
  const std::size_t end_row = t + rows > static_cast<std::size_t>(m) ? static_cast<std::size_t>(m) : t + rows;
  if (info.GetElementCount() < end_row * u || ring.size() < end_row * u) {
    throw std::runtime_error("Float16 cache output is too small");
  }
  const auto* from = static_cast<const std::uint16_t*>(source);
  // Copies up to the end of the ring, then wraps to row 0. For example, m = 1000, before = 998 and
  // after = 1003 give t = 998 and first = 2: rows 998 and 999 are copied, then rows 0 to 2, and
  // end_row is 1000.
  const std::size_t first = std::min(rows, static_cast<std::size_t>(m) - t);
  std::memcpy(ring.data() + t * u, from + t * u, first * u * 2);
  if (rows > first) std::memcpy(ring.data(), from, (rows - first) * u * 2);
}

std::vector<Ort::Value> StatefulSession::run(std::vector<Ort::Value>& inputs) {
  binding_.ClearBoundInputs();
  binding_.ClearBoundOutputs();
  std::size_t next_state = 0, next_input = 0;
  // State inputs take the states in order. "soura_shift" is bound only when an external input was
  // set. Every other input takes the caller's values in order, and extra names are left unbound
  // when the caller runs out.
  for (const std::string& name : model_.input_names) {
    if (begins_with(name, "state_")) {
      if (next_state < states_.size())
        binding_.BindInput(name.c_str(), states_.input_value(next_state++, memory_info_));
    } else if (name == "soura_shift") {
      if (external_input_) binding_.BindInput(name.c_str(), *external_input_);
    } else if (next_input < inputs.size()) {
      binding_.BindInput(name.c_str(), inputs[next_input++]);
    }
  }
  dynamic_outputs_.clear();
  delta_outputs_.clear();
  std::size_t state = 0;
  for (std::size_t j = 0; j < model_.output_names.size(); ++j) {
    const std::string& name = model_.output_names[j];
    if (!begins_with(name, "out_state_") || state >= states_.size()) {
      binding_.BindOutput(name.c_str(), memory_info_);
      continue;
    }
    // Delta and dynamic state outputs are allocated by the runtime and copied back after the run.
    // Fixed states are written straight into the other set's buffers.
    const std::size_t k = state++;
    if (delta_bits_[k]) {
      binding_.BindOutput(name.c_str(), memory_info_);
      delta_outputs_.emplace_back(j, k);
    } else if (states_.dynamic[k]) {
      binding_.BindOutput(name.c_str(), memory_info_);
      dynamic_outputs_.emplace_back(j, k);
    } else {
      binding_.BindOutput(name.c_str(), states_.output_value(k, memory_info_));
    }
  }
  model_.run_bound(binding_);
  std::vector<Ort::Value> outputs = binding_.GetOutputValues();

  // Dynamic and delta write-backs and ring copies all run before current flips, because they read
  // the step states of both sets. If run_bound throws, current stays unchanged.
  for (const auto& [j, k] : dynamic_outputs_) states_.adopt_output(k, outputs[j]);
  for (const auto& [j, k] : delta_outputs_) {
    const auto s = static_cast<std::size_t>(step_states_[k]);
    const std::int64_t before = step_value(states_, s, states_.current, "Delta KV step state is not int64");
    const std::int64_t after = step_value(states_, s, 1 - states_.current, "Delta KV step state is not int64");
    states_.write_delta(k, before, after, outputs[j]);
  }
  for (const CacheUpdate& update : cache_updates_) {
    if (update.output_index >= outputs.size()) throw std::runtime_error("Float16 cache output is missing");
    copy_ring_rows(update, outputs[update.output_index]);
  }
  states_.current = 1 - states_.current;

  std::vector<Ort::Value> results;
  // Output values are indexed like output_names because every output is bound in name order.
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    if (!begins_with(model_.output_names[j], "out_state_")) results.push_back(std::move(outputs[j]));
  }
  return results;
}

}  // namespace pimlet::pocket_tts
