#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace pimlet {
class SileroModel;
}

namespace pimlet::win {

// The bundled voice-activity weights: little-endian 32-bit floats, 4 to 4 MiB bytes. Throws
// std::runtime_error "Invalid native VAD resource" (cannot open, empty, too large, not whole floats),
// "Cannot read native VAD resource" and "Nonfinite native VAD weight".
std::vector<float> read_vad_weights(const std::filesystem::path& path);

// The weights read and checked as above, unpacked into the shared model; the model's own checks
// (its exact size) throw what it throws.
std::shared_ptr<const SileroModel> load_silero_weights(const std::filesystem::path& path);

}  // namespace pimlet::win
