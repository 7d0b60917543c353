#pragma once

#include <functional>
#include <string>

#include "ear/engine/mlx_a8_check.h"

namespace pimlet::ear {

struct DecoderChoice {
  std::string path;     // empty when no decoder can run
  bool on_cpu = false;  // the 8-bit decoder, on the CPU because the device cannot run it
  std::string note;
};

// Maps a device (none for the CPU) to its self-test result; the product passes self_test_a8.
using MlxA8CheckFunction = std::function<MlxA8Check(ggml_backend_dev_t)>;

// Chooses "decoder-mlx-a8.gguf" or "decoder.gguf" of the folder for the device. Missing files give
// an empty path and a note, never an exception. `cpu` is the first CPU device (none when there is
// no CPU back end); a device equal to it is the CPU.
DecoderChoice choose_decoder(const std::string& folder, ggml_backend_dev_t device, const MlxA8CheckFunction& check,
                             ggml_backend_dev_t cpu);
DecoderChoice choose_decoder(const std::string& folder, ggml_backend_dev_t device, const MlxA8CheckFunction& check);

}  // namespace pimlet::ear
