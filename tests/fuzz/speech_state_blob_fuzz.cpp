// libFuzzer target: damaged voice state blobs through StateSet::load. A valid blob of a small state set
// (a delta key/value ring, its step, a flag pair and a float16 ring) is truncated and patched by the
// input; a refused blob must leave the states untouched and an accepted one must leave every buffer
// the size its shape needs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/engine/state_set.h"

namespace {

using pimlet::pocket_tts::StateSet;

StateSet make_states() {
  StateSet s;
  auto add = [&](const char* name, std::int32_t type, std::vector<std::int64_t> shape, bool single) {
    std::size_t n = 1;
    for (const auto d : shape) n *= static_cast<std::size_t>(d);
    s.names.push_back(name);
    s.types.push_back(type);
    s.shapes.push_back(shape);
    s.full_shapes.push_back(shape);
    s.dynamic.push_back(0);
    s.single.push_back(single ? 1 : 0);
    for (int set = 0; set < 2; ++set) {
      const bool filled = set == 0 || !single;
      s.f32[set].emplace_back(type == 1 && filled ? n : 0, 0.5f);
      s.i64[set].emplace_back(type == 7 ? n : 0, 3);
      s.bools[set].emplace_back(type == 9 ? n : 0, 1);
      s.f16[set].emplace_back(type == 10 && set == 0 ? n : 0, 0x3c00);
    }
  };
  add("state_kv", 1, {2, 1, 1000, 2, 4}, true);
  add("state_step", 7, {1}, false);
  add("state_flag", 9, {2}, false);
  add("state_ring", 10, {1, 1000, 2, 8}, true);
  add("state_pos", 7, {1}, false);
  return s;
}

std::size_t elements(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (const auto d : shape) n *= static_cast<std::size_t>(d < 1 ? 1 : d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> valid = [] {
    StateSet s = make_states();
    s.i64[0][1] = {300};  // the ring is stored trimmed to 300 rows
    return s.serialize(s.snapshot());
  }();
  if (size < 2) return 0;
  // First two bytes: where to cut; then (offset, byte) pairs patched into the valid blob.
  std::vector<std::uint8_t> blob = valid;
  const std::size_t cut = (std::size_t{data[0]} << 8 | data[1]) * 7;
  if (cut < blob.size()) blob.resize(blob.size() - cut % (blob.size() + 1));
  for (std::size_t i = 2; i + 2 < size && !blob.empty(); i += 3) {
    blob[(std::size_t{data[i]} << 8 | data[i + 1]) * 97 % blob.size()] = data[i + 2];
  }
  StateSet s = make_states();
  const auto before = s.f32[0];
  if (!s.load(blob)) {
    if (s.f32[0] != before || s.current != 0) __builtin_trap();
    return 0;
  }
  for (std::size_t k = 0; k < s.size(); ++k) {
    const std::size_t n = elements(s.full_shapes[k]);
    const int set = s.single[k] ? 0 : s.current;
    const std::size_t held = s.types[k] == 1   ? s.f32[set][k].size()
                             : s.types[k] == 7 ? s.i64[s.current][k].size()
                             : s.types[k] == 9 ? s.bools[s.current][k].size()
                                               : s.f16[0][k].size();
    if (held != n || s.shapes[k] != s.full_shapes[k]) __builtin_trap();
  }
  return 0;
}
