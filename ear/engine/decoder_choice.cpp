/*
 * Picks which decoder file of a model folder the ear runs. The 8-bit file wins when the device
 * passes its check, the full file is the fallback, and the CPU is tried for the 8-bit file as a
 * last resort.
 */
#include "ear/engine/decoder_choice.h"

#include <filesystem>
#include <system_error>

#include "ear/engine/ear_backends.h"

namespace pimlet::ear {
namespace {

constexpr const char* kA8Name = "decoder-mlx-a8.gguf";
constexpr const char* kFullName = "decoder.gguf";

bool regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

DecoderChoice choose_decoder(const std::string& folder, ggml_backend_dev_t device, const MlxA8CheckFunction& check,
                             ggml_backend_dev_t cpu) {
  const std::string a8 = folder + "/" + kA8Name;
  const std::string full = folder + "/" + kFullName;
  const bool has_a8 = regular_file(a8);
  const bool has_full = regular_file(full);
  DecoderChoice choice;
  if (!has_a8 && !has_full) {
    choice.note = std::string("neither ") + kA8Name + " nor " + kFullName + " is in " + folder;
    return choice;
  }
  // The device is checked only once at least one file exists. Its result decides both the choice
  // and the note.
  const MlxA8Check c = check(device);
  if (c.passed && has_a8) {
    choice.path = a8;
    return choice;
  }
  // With only the full file and a failed check there is no note, since nothing better was
  // possible.
  if (has_full) {
    choice.path = full;
    if (c.passed) {
      choice.note = std::string(kA8Name) + " is missing from " + folder + " (" + c.describe() + "): the ear runs " +
                    kFullName;
    } else if (has_a8) {
      choice.note = c.describe() + ": the ear runs " + kFullName;
    }
    return choice;
  }
  choice.note = std::string(kFullName) + " is missing from " + folder + " and " + c.describe();
  // Only the 8-bit file remains and the device failed. When the device already is the CPU, a
  // second check would repeat the first.
  if (device == nullptr || device == cpu) return choice;
  const MlxA8Check c2 = check(nullptr);
  if (c2.passed) {
    choice.path = a8;
    choice.on_cpu = true;
    choice.note += std::string(": the ear runs ") + kA8Name + " on the CPU (" + c2.describe() + ")";
  } else {
    choice.note += "; " + c2.describe();
  }
  return choice;
}

DecoderChoice choose_decoder(const std::string& folder, ggml_backend_dev_t device, const MlxA8CheckFunction& check) {
  // A null device is the CPU itself, so the CPU device is looked up only for a real device, and
  // back ends are not loaded for nothing.
  return choose_decoder(folder, device, check, device == nullptr ? nullptr : first_cpu_device());
}

}  // namespace pimlet::ear
