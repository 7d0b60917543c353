#pragma once

#include <cstdint>
#include <string>

namespace pimlet::pocket_tts {

// The synthesiser's configuration. The member defaults are the synthesiser's base values; the engine
// lays its own choices over some of them (engine_config).
struct Config {
  std::string models_dir = "models";
  std::string tokenizer_path = "models/tokenizer.model";
  std::string voices_dir = "voices";
  std::string profile_dir;  // empty: no runtime profiles
  std::string precision = "int8";
  float temperature = 0.7f;
  float eos_threshold = -4.0f;
  float noise_clamp = 0.0f;  // 0: no clamp
  std::int32_t flow_steps = 1;
  std::int32_t intra_threads = 0;  // 0: from the processor count
  std::int32_t first_chunk_frames = 1;
  std::int32_t chunk_frames = 15;
  std::int32_t ar_threads = 0;
  std::int32_t decoder_threads = 0;
  std::int32_t full_threads = 0;
  std::int32_t frames_after_eos = -1;  // -1: automatic
  std::int32_t gate_min_voiced = 2;
  std::int32_t gate_skip = 480;
  std::int32_t gate_preroll = 2;
  std::int32_t gate_min_windows = 15;
  std::int32_t gate_max_quiet = 3;
  bool print_info = false;
  bool delta_flow = true;
  bool fused_attention = true;
  bool fused_convtr = true;
  bool fused_flow = true;
  bool soura = false;
};

// The record the engine builds from its settings: the base values with the engine's temperature,
// thread counts and gate window count, the two folders, the tokenizer inside the models folder and
// the Soura switch.
Config engine_config(const std::string& models_dir, const std::string& voices_dir, bool soura);

}  // namespace pimlet::pocket_tts
