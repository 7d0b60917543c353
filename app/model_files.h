#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/host_context.h"

namespace pimlet::win {

// Where the brain's files are.
struct GemmaFiles {
  std::filesystem::path model;      // normally a folder; a file when the "gemma" option names one
  std::filesystem::path drafter;    // the drafter GGUF, or empty: no drafter
  std::filesystem::path tokenizer;  // a tokenizer.json away from the model folder, or empty
  std::filesystem::path spec;       // the token spec
};

// Where the voice models are.
struct VoiceFiles {
  std::filesystem::path ear_dir;  // the "asr" folder
  std::filesystem::path smart_turn;
  std::filesystem::path yamnet_model;    // "a1.dat" (see resource_file)
  std::filesystem::path yamnet_classes;  // "a2.dat" (see resource_file)
  std::filesystem::path a8_marker;
};

// A file of the resources folder that the build cannot make, since only a real model set gives it
// ("a1.dat", "a2.dat", "spec.json"): the resources folder's copy, else the one at the top of the models
// folder; the resources folder's path when neither holds it.
std::filesystem::path resource_file(const std::filesystem::path& resources_dir, const std::filesystem::path& models_dir,
                                    const char* name);

// Those files that neither folder holds, each named with where it must go, joined by "; ";
// empty when none is missing. A token spec given with "--spec" (`spec`, when not empty) stands in for
// spec.json, and is missing when it is no file.
std::string missing_resource_files(const std::filesystem::path& resources_dir, const std::filesystem::path& models_dir,
                                   const std::filesystem::path& spec = {});

// The option stored under exactly that name, or empty text.
std::string host_option(const HostContext& context, const char* name);

// Throws std::runtime_error when the model, its tokenizer or the token spec is missing.
GemmaFiles find_gemma_files(const HostContext& context);

// The drafter in a folder: the first ".gguf" file named "mtp-…", else (lone) the only other GGUF
// that is not a projector ("mmproj-…"); empty when nothing fits or the folder cannot be opened.
// Throws std::filesystem::filesystem_error when stepping through an opened folder fails.
std::filesystem::path choose_drafter(const std::filesystem::path& folder, bool lone);

// Throws std::runtime_error when the ear's folder or the SmartTurn model is missing.
VoiceFiles find_ear_files(const HostContext& context);

// folder / "ear-8bit-check-34.pending".
std::filesystem::path ear_check_marker(const std::filesystem::path& folder);

// Loads the brain libraries from the executable's folder (else the loader's standard search) in
// order, for the life of the process. Throws std::runtime_error naming the first that fails.
void load_brain_dlls(const std::filesystem::path& exe_dir);

// The ear's 8-bit decoder self-test as the ear runs it for the installer: given the check's marker
// file, whether it passed and its one-line description. Throws when it cannot run.
struct EarDecoderCheck {
  bool passed = false;
  std::string description;
};
using EarDecoderTest = std::function<EarDecoderCheck(const std::filesystem::path& marker)>;

// The ear's guarded self-test on the device that "PIMLET_EAR_DEVICE" names (automatic when unset).
EarDecoderTest ear_decoder_self_test();

// The two ear decoder manifest paths, the one to keep first: the 8-bit decoder when its self-test
// passes on this machine, else the plain one. Never throws: any failure chooses the plain decoder.
// Without a test to run, the check counts as not run.
std::vector<std::string> choose_ear_decoder(const std::filesystem::path& exe_dir, const std::filesystem::path& data_dir,
                                            const EarDecoderTest& test);

// The entries that make a models folder complete; "a|b" means either.
std::vector<std::string> required_model_entries();

}  // namespace pimlet::win
