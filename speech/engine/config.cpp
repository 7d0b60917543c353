/*
 * Starts from Config's defaults, lowers temperature from 0.7 to 0.6 and gate_min_windows from 15
 * to 10, sets the three thread counts, and puts the tokenizer path under models_dir.
 */
#include "speech/engine/config.h"

namespace pimlet::pocket_tts {

Config engine_config(const std::string& models_dir, const std::string& voices_dir, bool soura) {
  Config config;
  config.temperature = 0.6f;
  config.ar_threads = 3;
  config.decoder_threads = 4;
  config.full_threads = 2;
  config.gate_min_windows = 10;
  config.models_dir = models_dir;
  config.tokenizer_path = models_dir + "/tokenizer.model";
  config.voices_dir = voices_dir;
  config.soura = soura;
  return config;
}

}  // namespace pimlet::pocket_tts
