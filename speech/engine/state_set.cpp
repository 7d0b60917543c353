/*
 * Holds the state inputs of a stateful model: every input whose name starts with "state_". Each
 * state has two buffer sets, so a run can read set current while writing set 1 - current. Single
 * states (all float16 states, and float KV rings when asked) keep one buffer in set 0, read and
 * written in place. Buffers are typed vectors chosen by element type. full_shapes keeps the
 * declared shapes, while shapes follows what outputs report. write_delta writes a range of steps
 * into a 1000-row KV ring, and snapshot trims rings to the rows their step counter says are
 * filled. restore and load grow trimmed data back to full size, and serialize writes the layout
 * that load reads.
 */
#include "speech/engine/state_set.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "speech/engine/model_session.h"

namespace pimlet::pocket_tts {
namespace {

constexpr std::int32_t kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr std::int32_t kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr std::int32_t kBool = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
constexpr std::int32_t kFloat16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
// The extent that marks a ring axis in a KV cache.
constexpr std::int64_t kCapacity = 1000;
// Float states smaller than this are stored whole in snapshots, never trimmed.
constexpr std::size_t kTrimMinElements = 10000;

// Product of the extents, each below 1 counting as 1; throws when it does not fit in memory terms.
std::size_t elements(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (const std::int64_t d : shape) {
    const auto f = static_cast<std::size_t>(d < 1 ? 1 : d);
    if (n > std::numeric_limits<std::size_t>::max() / 8 / f) throw std::length_error("State shape is too large");
    n *= f;
  }
  return n;
}

// Product of the extents from `first` up to (not including) `last`, each below 1 counting as 1.
std::size_t span_product(const std::vector<std::int64_t>& shape, std::size_t first, std::size_t last) {
  std::size_t n = 1;
  // e.g. {2, 1, 1000, 16, 64} from 3 to 5 gives 16 * 64 = 1024; a range past the rank gives 1.
  for (std::size_t i = first; i < last && i < shape.size(); ++i) n *= static_cast<std::size_t>(shape[i] < 1 ? 1 : shape[i]);
  return n;
}

std::size_t element_size(std::int32_t type) {
  switch (type) {
    case kFloat16: return 2;
    case kBool: return 1;
    case kInt64: return 8;
    // Any other type is sized as 4 bytes, the float case.
    default: return 4;
  }
}

bool begins_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Copies `rows` rows of `inner` values per outer block into the start of blocks of `full_rows` rows.
template <class T>
void grow_into(std::vector<T>& target, const T* source, std::size_t outer, std::size_t rows, std::size_t full_rows,
               std::size_t inner) {
  for (std::size_t o = 0; o < outer; ++o) {
    std::copy_n(source + o * rows * inner, rows * inner, target.begin() + static_cast<std::ptrdiff_t>(o * full_rows * inner));
  }
}

// Little-endian reads from a blob, each checked against its end.
class BlobReader {
 public:
  explicit BlobReader(std::span<const std::uint8_t> blob) : blob_(blob) {}
  template <class T>
  bool read(T& out) {
    // Comparing the remaining bytes cannot wrap, since at_ never passes the blob's size.
    if (blob_.size() - at_ < sizeof(T)) return false;
    std::memcpy(&out, blob_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool take(std::size_t bytes, const std::uint8_t*& out) {
    if (blob_.size() - at_ < bytes) return false;
    out = blob_.data() + at_;
    at_ += bytes;
    return true;
  }
  bool at_end() const { return at_ == blob_.size(); }

 private:
  std::span<const std::uint8_t> blob_;
  std::size_t at_ = 0;
};

template <class T>
void append_bytes(std::vector<std::uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

}  // namespace

void StateSet::reset(const ModelSession& model, bool single_buffer) {
  *this = StateSet{};
  for (std::size_t i = 0; i < model.input_names.size(); ++i) {
    if (!begins_with(model.input_names[i], "state_")) continue;
    const std::int32_t type = model.input_types[i];
    std::vector<std::int64_t> shape = model.input_shapes[i];
    bool is_dynamic = false;
    // Extents below 1 become 0 and mark the state dynamic: its buffers start empty and get their
    // size only from adopt_output.
    for (auto& d : shape) {
      if (d < 1) {
        d = 0;
        is_dynamic = true;
      }
    }
    const std::size_t n = is_dynamic ? 0 : elements(shape);
    // A KV ring: fixed float shape [2, 1, ...] with 1000 on axis 2 or 3.
    const bool kv_cache = type == kFloat && !is_dynamic && shape.size() == 5 && shape[0] == 2 && shape[1] == 1 &&
                          (shape[2] == kCapacity || shape[3] == kCapacity);
    const bool is_single = type == kFloat16 || (single_buffer && kv_cache);
    names.push_back(model.input_names[i]);
    types.push_back(type);
    shapes.push_back(shape);
    dynamic.push_back(is_dynamic ? 1 : 0);
    single.push_back(is_single ? 1 : 0);
    // Every typed vector gets an entry for each state in both sets, even an empty one, so index k
    // names the same state everywhere; bools start true, the rest at zero.
    for (int set = 0; set < 2; ++set) {
      const bool filled = set == 0 || !is_single;
      f32[set].emplace_back(type == kFloat && filled ? n : 0, 0.0f);
      i64[set].emplace_back(type == kInt64 ? n : 0, 0);
      bools[set].emplace_back(type == kBool ? n : 0, 1);
      f16[set].emplace_back(type == kFloat16 && set == 0 ? n : 0, 0);
    }
  }
  // Declared shapes with dynamic extents as 0, the shape restore and load rebuild to.
  full_shapes = shapes;
  current = 0;
}

void StateSet::clear() {
  current = 0;
  for (std::size_t k = 0; k < size(); ++k) {
    for (int set = 0; set < 2; ++set) {
      // Dynamic states go back to empty, while fixed ones keep their size and take their starting
      // values again.
      if (dynamic[k]) {
        f32[set][k].clear();
        i64[set][k].clear();
        bools[set][k].clear();
        f16[set][k].clear();
      } else {
        std::fill(f32[set][k].begin(), f32[set][k].end(), 0.0f);
        std::fill(i64[set][k].begin(), i64[set][k].end(), 0);
        std::fill(bools[set][k].begin(), bools[set][k].end(), 1);
        std::fill(f16[set][k].begin(), f16[set][k].end(), 0);
      }
    }
  }
}

Ort::Value StateSet::value_over(std::size_t k, int set, const OrtMemoryInfo* memory) {
  void* data = nullptr;
  std::size_t count = 0;
  switch (types[k]) {
    case kFloat: data = f32[set][k].data(); count = f32[set][k].size(); break;
    case kInt64: data = i64[set][k].data(); count = i64[set][k].size(); break;
    case kBool: data = bools[set][k].data(); count = bools[set][k].size(); break;
    case kFloat16: data = f16[set][k].data(); count = f16[set][k].size(); break;
    default: throw std::runtime_error("Unsupported state element type: " + names[k]);
  }
  std::size_t wanted = 1;
  // Dynamic extents are stored as 0, so a dynamic state wants no elements until adopt_output
  // records a real shape.
  for (const std::int64_t d : shapes[k]) wanted *= static_cast<std::size_t>(d < 0 ? 0 : d);
  // The runtime reads and writes the whole shape: the buffer must hold it.
  if (count < wanted) throw std::runtime_error("State buffer does not match its shape: " + names[k]);
  // An empty vector may have no data pointer; this word gives the runtime a non-null address for a
  // zero-element tensor.
  static std::uint64_t empty_buffer = 0;
  if (data == nullptr) data = &empty_buffer;
  // The tensor wraps the vector's memory, so resizing that vector afterwards leaves the tensor
  // pointing at freed memory.
  return Ort::Value::CreateTensor(memory, data, wanted * element_size(types[k]), shapes[k].data(), shapes[k].size(),
                                  static_cast<ONNXTensorElementDataType>(types[k]));
}

Ort::Value StateSet::input_value(std::size_t k, const OrtMemoryInfo* memory) {
  // Inputs read set current; a single state reads set 0, which its output also writes.
  return value_over(k, single[k] ? 0 : current, memory);
}

Ort::Value StateSet::output_value(std::size_t k, const OrtMemoryInfo* memory) {
  // Outputs go to the other set, or in place in set 0 for a single state.
  return value_over(k, single[k] ? 0 : 1 - current, memory);
}

void StateSet::adopt_output(std::size_t k, const Ort::Value& value) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (static_cast<std::int32_t>(info.GetElementType()) != types[k]) {
    throw std::runtime_error("State output type does not match: " + names[k]);
  }
  std::vector<std::int64_t> shape = info.GetShape();
  const std::size_t count = info.GetElementCount();
  // Copied into the set output_value would have written.
  const int set = single[k] ? 0 : 1 - current;
  const void* source = value.GetTensorRawData();
  auto copy = [&](auto& vec) {
    vec.resize(count);
    if (count > 0) std::memcpy(vec.data(), source, count * sizeof(vec[0]));
  };
  switch (types[k]) {
    case kFloat: copy(f32[set][k]); break;
    case kInt64: copy(i64[set][k]); break;
    case kBool: copy(bools[set][k]); break;
    // Float16 states only ever have a buffer in set 0.
    case kFloat16: copy(f16[0][k]); break;
    default: throw std::runtime_error("Unsupported state element type: " + names[k]);
  }
  // The shape follows the output, so a dynamic state takes its grown size.
  shapes[k] = std::move(shape);
}

// e.g. capacity 1000, before 998, after 1001: len is 3 and rows go to ring positions 998, 999 and
// 0.
void StateSet::write_delta(std::size_t k, std::int64_t before, std::int64_t after, const Ort::Value& value) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (types[k] != kFloat || info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("Delta KV output is not float32");
  }
  const std::vector<std::int64_t> out_shape = info.GetShape();
  if (out_shape.size() != 5 || out_shape[0] != 2 || out_shape[1] != 1) {
    throw std::runtime_error("Unexpected delta KV output shape");
  }
  const std::vector<std::int64_t>& full = full_shapes[k];
  if (full.size() != 5 || full[0] != 2 || full[1] != 1) {
    throw std::runtime_error("Delta KV output does not match full cache shape");
  }
  const std::size_t axis = full[2] == kCapacity ? 2 : full[3] == kCapacity ? 3 : 0;
  if (axis == 0) throw std::runtime_error("Delta KV cache capacity axis not found");
  const std::int64_t capacity = full[axis];
  // Computed without overflow: steps come from the model's own int64 state.
  const bool ordered = after > before && (before >= 0 || after <= std::numeric_limits<std::int64_t>::max() + before);
  const std::int64_t len = ordered ? after - before : 0;
  // The delta's extent on the ring axis must equal the number of steps written.
  if (len <= 0 || len > capacity || len != out_shape[axis]) throw std::runtime_error("Delta KV step range is invalid");
  const std::size_t other = axis == 2 ? 3 : 2;
  if (out_shape[other] != full[other] || out_shape[4] != full[4]) {
    throw std::runtime_error("Delta KV output does not match full cache shape");
  }
  std::vector<float>& cache = f32[0][k];
  // The cache is grown to the full ring if it is smaller; rows already held stay.
  cache.resize(elements(full), 0.0f);
  const std::size_t inner = span_product(full, axis + 1, full.size());
  const std::size_t outer = span_product(full, 0, axis);
  const auto m = static_cast<std::size_t>(capacity);
  // The double modulo keeps t in [0, capacity) for a negative before, e.g. -3 with 1000 gives 997.
  const auto t = static_cast<std::size_t>(((before % capacity) + capacity) % capacity);
  const float* rows = value.GetTensorData<float>();
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t r = 0; r < static_cast<std::size_t>(len); ++r) {
      std::copy_n(rows + (o * static_cast<std::size_t>(len) + r) * inner, inner,
                  cache.begin() + static_cast<std::ptrdiff_t>((o * m + (t + r) % m) * inner));
    }
  }
  // After a delta write the state is again its full declared shape.
  shapes[k] = full;
}

VoiceSnapshot StateSet::snapshot() const {
  VoiceSnapshot snap;
  snap.current = current;
  const std::size_t n = size();
  for (std::size_t j = 0; j < n; ++j) {
    const std::vector<float>& floats = f32[single[j] ? 0 : current][j];
    const std::vector<std::uint16_t>& halves = f16[0][j];
    std::vector<std::int64_t> shape = shapes[j];
    // A ring filled up to step v keeps only its first v rows of 1000.
    std::size_t axis = shape.size(), rows = 0;
    const std::size_t count = types[j] == kFloat16 ? halves.size() : types[j] == kFloat ? floats.size() : 0;
    // Trims only float and float16 buffers that match their shape exactly and hold at least 10,000
    // elements.
    if (count >= kTrimMinElements && count == elements(shape)) {
      axis = static_cast<std::size_t>(std::find(shape.begin(), shape.end(), kCapacity) - shape.begin());
      // The step counter is looked for in the next one or two states; the first single-value int64
      // decides, and a value outside [1, 1000] leaves rows 0, so the whole buffer is kept.
      for (const std::size_t s : {j + 1, j + 2}) {
        if (axis == shape.size()) break;
        if (s < n && types[s] == kInt64 && i64[current][s].size() == 1) {
          const std::int64_t v = i64[current][s][0];
          if (v >= 1 && v <= kCapacity) rows = static_cast<std::size_t>(v);
          break;
        }
      }
    }
    // One start offset per state, plus a final entry after the loop, so state j spans offsets[j]
    // to offsets[j + 1].
    snap.f32_offsets.push_back(snap.f32.size());
    snap.i64_offsets.push_back(snap.i64.size());
    snap.bool_offsets.push_back(snap.bools.size());
    snap.f16_offsets.push_back(snap.f16.size());
    if (rows > 0) {
      const std::size_t outer = span_product(shape, 0, axis), inner = span_product(shape, axis + 1, shape.size());
      for (std::size_t o = 0; o < outer; ++o) {
        // e.g. shape {2, 1, 1000, 16, 64} with rows 37: outer 2, inner 1024, so 37 * 1024 values
        // are taken from offsets 0 and 1,024,000.
        const std::size_t from = o * static_cast<std::size_t>(kCapacity) * inner;
        if (types[j] == kFloat16) {
          snap.f16.insert(snap.f16.end(), halves.begin() + from, halves.begin() + from + rows * inner);
        } else {
          snap.f32.insert(snap.f32.end(), floats.begin() + from, floats.begin() + from + rows * inner);
        }
      }
      // The stored shape keeps the trimmed extent, so restore and load can grow it back.
      shape[axis] = static_cast<std::int64_t>(rows);
    } else {
      // An untrimmed state copies both vectors; the one not matching its type is empty.
      snap.f32.insert(snap.f32.end(), floats.begin(), floats.end());
      snap.f16.insert(snap.f16.end(), halves.begin(), halves.end());
    }
    // Int64 and bool values come only from set current.
    snap.i64.insert(snap.i64.end(), i64[current][j].begin(), i64[current][j].end());
    snap.bools.insert(snap.bools.end(), bools[current][j].begin(), bools[current][j].end());
    snap.shapes.push_back(std::move(shape));
  }
  snap.f32_offsets.push_back(snap.f32.size());
  snap.i64_offsets.push_back(snap.i64.size());
  snap.bool_offsets.push_back(snap.bools.size());
  snap.f16_offsets.push_back(snap.f16.size());
  return snap;
}

void StateSet::restore(const VoiceSnapshot& snap) {
  current = snap.current;
  for (std::size_t i = 0; i < size() && i < snap.shapes.size(); ++i) {
    const auto& stored = snap.shapes[i];
    const auto& full = full_shapes[i];
    const std::size_t f32_from = snap.f32_offsets[i], f32_count = snap.f32_offsets[i + 1] - f32_from;
    const std::size_t f16_from = snap.f16_offsets[i], f16_count = snap.f16_offsets[i + 1] - f16_from;
    std::vector<float>& floats = f32[single[i] ? 0 : current][i];
    // A stored shape that differs from the full one, with float data, was trimmed: its rows are
    // put back at the start of each full block.
    if (stored != full && (f32_count > 0 || f16_count > 0)) {
      std::size_t v = 0;
      while (v < stored.size() && v < full.size() && stored[v] == full[v]) ++v;
      if (v < stored.size() && v < full.size()) {
        const std::size_t outer = span_product(full, 0, v), inner = span_product(full, v + 1, full.size());
        const auto full_rows = static_cast<std::size_t>(full[v] < 1 ? 1 : full[v]);
        const auto rows = static_cast<std::size_t>(stored[v] < 0 ? 0 : stored[v]);
        // Only a stored part that fits the full shape is copied; a snapshot of a grown dynamic state
        // would otherwise write past the buffer.
        if (types[i] == kFloat16) {
          f16[0][i].resize(elements(full), 0);
          // When the stored count does not match the shapes, the buffer is left at full size and
          // nothing is copied.
          if (rows <= full_rows && outer * rows * inner == f16_count) {
            grow_into(f16[0][i], snap.f16.data() + f16_from, outer, rows, full_rows, inner);
          }
        } else {
          floats.resize(elements(full), 0.0f);
          if (rows <= full_rows && outer * rows * inner == f32_count) {
            grow_into(floats, snap.f32.data() + f32_from, outer, rows, full_rows, inner);
          }
        }
      }
    } else {
      // Matching shapes, or no float data: the stored values are taken as they are.
      floats.assign(snap.f32.begin() + f32_from, snap.f32.begin() + f32_from + f32_count);
      f16[0][i].assign(snap.f16.begin() + f16_from, snap.f16.begin() + f16_from + f16_count);
    }
    i64[current][i].assign(snap.i64.begin() + snap.i64_offsets[i], snap.i64.begin() + snap.i64_offsets[i + 1]);
    bools[current][i].assign(snap.bools.begin() + snap.bool_offsets[i], snap.bools.begin() + snap.bool_offsets[i + 1]);
  }
  // All shapes return to their declared form, dropping output-reported ones.
  shapes = full_shapes;
}

// Layout: set and state count as int32, then for each state its rank, int64 extents, int32 type,
// int64 byte count and the bytes.
std::vector<std::uint8_t> StateSet::serialize(const VoiceSnapshot& snap) const {
  std::vector<std::uint8_t> out;
  append_bytes(out, static_cast<std::int32_t>(snap.current));
  append_bytes(out, static_cast<std::int32_t>(snap.shapes.size()));
  for (std::size_t i = 0; i < snap.shapes.size(); ++i) {
    const auto& shape = snap.shapes[i];
    append_bytes(out, static_cast<std::int32_t>(shape.size()));
    for (const std::int64_t d : shape) append_bytes(out, d);
    // A snapshot state beyond this set's types is written as float.
    const std::int32_t type = i < types.size() ? types[i] : kFloat;
    append_bytes(out, type);
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    switch (type) {
      case kFloat16:
        data = reinterpret_cast<const std::uint8_t*>(snap.f16.data() + snap.f16_offsets[i]);
        bytes = (snap.f16_offsets[i + 1] - snap.f16_offsets[i]) * 2;
        break;
      case kBool:
        data = snap.bools.data() + snap.bool_offsets[i];
        bytes = snap.bool_offsets[i + 1] - snap.bool_offsets[i];
        break;
      case kInt64:
        data = reinterpret_cast<const std::uint8_t*>(snap.i64.data() + snap.i64_offsets[i]);
        bytes = (snap.i64_offsets[i + 1] - snap.i64_offsets[i]) * 8;
        break;
      default:
        data = reinterpret_cast<const std::uint8_t*>(snap.f32.data() + snap.f32_offsets[i]);
        bytes = (snap.f32_offsets[i + 1] - snap.f32_offsets[i]) * 4;
        break;
    }
    append_bytes(out, static_cast<std::int64_t>(bytes));
    if (bytes > 0) out.insert(out.end(), data, data + bytes);
  }
  return out;
}

// Checks the whole blob before changing anything, so a false return leaves the set as it was.
bool StateSet::load(std::span<const std::uint8_t> blob) {
  struct Record {
    std::vector<std::int64_t> dims;
    const std::uint8_t* data = nullptr;
    std::size_t count = 0;
    std::size_t axis = 0;  // first axis where the record differs from the full shape; rank when none
  };
  BlobReader reader(blob);
  std::int32_t set = 0, n = 0;
  // The set must be 0 or 1, and the blob must hold exactly this model's number of states.
  if (!reader.read(set) || !reader.read(n) || (set != 0 && set != 1) || n < 0 ||
      static_cast<std::size_t>(n) != size()) {
    return false;
  }
  std::vector<Record> records(size());
  for (std::size_t i = 0; i < size(); ++i) {
    Record& r = records[i];
    const auto& full = full_shapes[i];
    std::int32_t rank = 0, type = 0;
    // Each record must have the declared rank and no negative extent.
    if (!reader.read(rank) || rank < 0 || static_cast<std::size_t>(rank) != full.size()) return false;
    r.dims.resize(full.size());
    for (auto& d : r.dims) {
      if (!reader.read(d) || d < 0) return false;
    }
    std::int64_t bytes = 0;
    if (!reader.read(type) || type != types[i] || !reader.read(bytes) || bytes < 0) return false;
    const std::size_t size_of = element_size(type);
    // The byte count must be a whole number of elements and lie within the blob.
    if (static_cast<std::uint64_t>(bytes) % size_of != 0 || !reader.take(static_cast<std::size_t>(bytes), r.data)) {
      return false;
    }
    r.count = static_cast<std::size_t>(bytes) / size_of;
    // A dynamic state expects no elements when its record matches the declared shape, whose
    // dynamic extents are 0.
    const std::size_t whole = dynamic[i] ? 0 : elements(full);
    while (r.axis < full.size() && r.dims[r.axis] == full[r.axis]) ++r.axis;
    if (r.axis == full.size()) {
      if (r.count != whole) return false;
    } else {
      // Only a float ring trimmed on one axis may differ: at most the full extent there, the same after it.
      if (type != kFloat && type != kFloat16) return false;
      if (r.dims[r.axis] > full[r.axis]) return false;
      for (std::size_t a = r.axis + 1; a < full.size(); ++a) {
        if (r.dims[a] != full[a]) return false;
      }
      // e.g. full {2, 1, 1000, 16, 64} with a stored extent of 37 needs 2 * 37 * 1024 = 75,776
      // values.
      const std::size_t stored = span_product(full, 0, r.axis) * static_cast<std::size_t>(r.dims[r.axis]) *
                                 span_product(full, r.axis + 1, full.size());
      if (r.count != stored) return false;
    }
  }
  // Trailing bytes mean the blob does not match, so it is refused.
  if (!reader.at_end()) return false;

  // Nothing below can fail: the set and then every buffer are replaced.
  current = set;
  for (std::size_t i = 0; i < size(); ++i) {
    const Record& r = records[i];
    const auto& full = full_shapes[i];
    auto place = [&](auto& target) {
      using T = typename std::decay_t<decltype(target)>::value_type;
      if (r.axis == full.size()) {
        target.resize(r.count);
        if (r.count > 0) std::memcpy(target.data(), r.data, r.count * sizeof(T));
        return;
      }
      target.resize(elements(full), T{});
      // The bytes are copied into a typed vector first, since data inside the blob may not be
      // aligned for T.
      std::vector<T> values(r.count);
      if (r.count > 0) std::memcpy(values.data(), r.data, r.count * sizeof(T));
      grow_into(target, values.data(), span_product(full, 0, r.axis), static_cast<std::size_t>(r.dims[r.axis]),
                static_cast<std::size_t>(full[r.axis]), span_product(full, r.axis + 1, full.size()));
    };
    switch (types[i]) {
      case kFloat16: place(f16[0][i]); break;
      case kFloat: place(f32[single[i] ? 0 : current][i]); break;
      case kBool: place(bools[current][i]); break;
      case kInt64: place(i64[current][i]); break;
      default: break;
    }
  }
  // As after restore, shapes return to their declared form.
  shapes = full_shapes;
  return true;
}

}  // namespace pimlet::pocket_tts
