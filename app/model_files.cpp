/*
 * Works out where each model file lives: command-line options win, otherwise the single models
 * folder is searched. Each finder throws std::runtime_error naming what is missing and which
 * folder it expected. The same module loads the brain's shared libraries in dependency order,
 * picks a drafter GGUF, and lists the ear decoder manifest paths in the order to keep them. The
 * ear decoder order is chosen by a self-test that runs only after those libraries are loaded. A
 * small resource table lets both the finders and missing_resource_files look in the resources
 * folder first and the models folder second.
 */
#include "app/model_files.h"
#include "platform/env_overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "ear/engine/ear_backends.h"
#include "ear/engine/ear_environment.h"
#include "ear/engine/mlx_a8_check.h"
#include "platform/dynamic_library.h"
#include "voice/stack/voice_stack.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;

// The brain's libraries in load order: each needs the ones before it.
constexpr const char* brain_libraries[] = {"libggml-base.so", "libggml.so", "libllama.so", "libmtmd.so"};

// Searched under "gguf", in order.
constexpr const char* gemma_folder_names[] = {"gemma-4-12B-it-qat-q4_0-gguf", "gemma-4-12B-it-GGUF"};

// Paths relative to the models folder; choose_ear_decoder returns both, in the order to keep.
constexpr const char* decoder_8bit = "asr/decoder-mlx-a8.gguf";
constexpr const char* decoder_plain = "asr/decoder.gguf";

// Both helpers use the error_code overloads, so an unreadable path counts as absent rather than
// throwing.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// What only a real model set gives, in the order they are reported.
constexpr struct {
  // The table's order is the order missing_resource_files reports entries in.
  const char* name;
  const char* what;
} model_resources[] = {
    {"a1.dat", "the sound-event model"},
    {"a2.dat", "the sound-event class map"},
    {"spec.json", "the token spec"},
};

// The models folder chosen at start-up. (No development fallback folder is compiled in.)
std::vector<fs::path> candidate_roots(const HostContext& context) { return {context.models_dir}; }

}  // namespace

// Example with "a1.dat": the resources copy is returned when it exists. Otherwise, with an empty
// models_dir, the same missing resources path comes back. Otherwise models_dir/a1.dat is returned
// if it exists, else the resources path, so error text names the resources folder.
fs::path resource_file(const fs::path& resources_dir, const fs::path& models_dir, const char* name) {
  const fs::path bundled = resources_dir / name;
  if (is_file(bundled) || models_dir.empty()) return bundled;
  const fs::path supplied = models_dir / name;
  return is_file(supplied) ? supplied : bundled;
}

std::string missing_resource_files(const fs::path& resources_dir, const fs::path& models_dir, const fs::path& spec) {
  std::string missing;
  for (const auto& [name, what] : model_resources) {
    // Only the spec.json row is replaced, and only when a spec was given.
    const bool given = !spec.empty() && std::strcmp(name, "spec.json") == 0;
    if (is_file(given ? spec : resource_file(resources_dir, models_dir, name))) continue;
    if (!missing.empty()) missing += "; ";
    missing += std::string(what) + " ";
    // A given spec reads like "the token spec /x/spec.json (given with --spec)"; any other entry
    // names both folders it may live in.
    missing += given ? spec.string() + " (given with --spec)"
                     : name + std::string(" (in ") + resources_dir.string() + " or " + models_dir.string() + ")";
  }
  return missing;
}

std::string host_option(const HostContext& context, const char* name) {
  const auto it = context.options.find(name);
  return it != context.options.end() ? it->second : std::string();
}

GemmaFiles find_gemma_files(const HostContext& context) {
  GemmaFiles files;
  std::optional<fs::path> chosen_root;
  // An option path is taken without an existence check, and chosen_root stays empty, so "auto"
  // then searches only beside the model.
  if (const std::string option = host_option(context, "gemma"); !option.empty()) {
    files.model = option;
  } else {
    for (const fs::path& root : candidate_roots(context)) {
      // A "gemma" folder beats the gguf names; among those, the first listed name that exists
      // wins.
      if (is_dir(root / "gemma")) {
        files.model = root / "gemma";
      } else {
        for (const char* name : gemma_folder_names) {
          if (is_dir(root / "gguf" / name)) {
            files.model = root / "gguf" / name;
            break;
          }
        }
      }
      if (!files.model.empty()) {
        chosen_root = root;
        break;
      }
    }
    if (files.model.empty()) {
      throw std::runtime_error("The Gemma model was not found in " + context.models_dir.string() +
                               " (expected gemma/, gguf/gemma-4-12B-it-qat-q4_0-gguf/ or gguf/gemma-4-12B-it-GGUF/; "
                               "set PIMLET_MODELS)");
    }
  }
  // When the option names a file, its parent folder is where the tokenizer and a drafter are
  // looked for.
  const fs::path model_folder = is_file(files.model) ? files.model.parent_path() : files.model;

  const std::string drafter = host_option(context, "drafter");
  // "auto" with a "gemma-assistant" folder at the root lets a lone non-projector GGUF qualify.
  // Beside the model itself only an "mtp-" file is taken. Empty or "-" means no drafter; anything
  // else is used as a path.
  if (drafter == "auto") {
    if (chosen_root && is_dir(*chosen_root / "gemma-assistant")) {
      files.drafter = choose_drafter(*chosen_root / "gemma-assistant", true);
    } else {
      files.drafter = choose_drafter(model_folder, false);
    }
  } else if (!drafter.empty() && drafter != "-") {
    files.drafter = drafter;
  }

  // An empty tokenizer means tokenizer.json sits beside the model. Only then does the search stop
  // without the environment variable or the "hf" folder.
  if (const std::string option = host_option(context, "tokenizer"); !option.empty()) {
    files.tokenizer = option;
  } else if (!is_file(model_folder / "tokenizer.json")) {
    const std::string env = platform::env_lookup("PIMLET_GEMMA_TOKENIZER").value_or(std::string());
    // The environment value is used only when 1 to 1023 characters long; otherwise the "hf" folder
    // is searched.
    if (env.size() >= 1 && env.size() <= 1023) {
      files.tokenizer = env;
    } else {
      for (const fs::path& root : candidate_roots(context)) {
        const fs::path candidate = root / "hf" / "gemma-4-12B-it" / "tokenizer.json";
        if (is_file(candidate)) {
          files.tokenizer = candidate;
          break;
        }
      }
    }
    if (files.tokenizer.empty()) {
      throw std::runtime_error("Gemma's tokenizer.json was not found beside " + model_folder.string());
    }
  }

  const std::string spec = host_option(context, "spec");
  // A given spec path must also be an existing file, or the next line throws.
  files.spec = spec.empty() ? resource_file(context.resources_dir, context.models_dir, "spec.json") : fs::path(spec);
  if (!is_file(files.spec)) throw std::runtime_error("Missing the token spec (" + files.spec.string() + ")");
  return files;
}

// Example: sorted names "b.gguf", "mmproj-x.gguf", "mtp-a.gguf" return "mtp-a.gguf". Without the
// mtp file, lone=true returns "b.gguf" as the only candidate. A second non-projector GGUF makes
// the result empty.
fs::path choose_drafter(const fs::path& folder, bool lone) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened yields no drafter; only a failure while stepping through an
  // opened folder throws.
  if (ec) return {};
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate code makes an entry whose type cannot be read count as not a file, without ending
    // the walk.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && it->path().extension() == ".gguf") files.push_back(it->path());
  }
  if (ec) throw fs::filesystem_error("cannot read the drafter folder", folder, ec);
  // By name, so that the choice among several "mtp-" files does not depend on the file system.
  std::sort(files.begin(), files.end());
  fs::path candidate;
  int candidates = 0;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    if (name.starts_with("mtp-")) return file;
    if (name.starts_with("mmproj-")) continue;
    ++candidates;
    candidate = file;
  }
  return lone && candidates == 1 ? candidate : fs::path();
}

VoiceFiles find_ear_files(const HostContext& context) {
  VoiceFiles files;
  if (const std::string option = host_option(context, "asr"); !option.empty()) {
    files.ear_dir = option;
  } else {
    for (const fs::path& root : candidate_roots(context)) {
      // Either decoder marks the folder as the ear's, since choose_ear_decoder may keep either one
      // first.
      if (is_file(root / "asr" / "decoder.gguf") || is_file(root / "asr" / "decoder-mlx-a8.gguf")) {
        files.ear_dir = root / "asr";
        break;
      }
    }
    if (files.ear_dir.empty()) {
      throw std::runtime_error("The ear's model was not found in " + context.models_dir.string() +
                               " (expected asr/ with decoder.gguf, encoder.gguf and the tokenizer files; set "
                               "PIMLET_MODELS)");
    }
  }
  if (const std::string option = host_option(context, "smart-turn"); !option.empty()) {
    files.smart_turn = option;
  } else {
    for (const fs::path& root : candidate_roots(context)) {
      if (is_file(root / "smart-turn.onnx")) {
        files.smart_turn = root / "smart-turn.onnx";
        break;
      }
    }
    if (files.smart_turn.empty()) {
      throw std::runtime_error("smart-turn.onnx was not found in " + context.models_dir.string());
    }
  }
  // Not checked here; missing_resource_files reports these files when absent.
  files.yamnet_model = resource_file(context.resources_dir, context.models_dir, "a1.dat");
  files.yamnet_classes = resource_file(context.resources_dir, context.models_dir, "a2.dat");
  files.a8_marker = ear_check_marker(context.data_dir);
  return files;
}

// find_ear_files and choose_ear_decoder both build the marker here, so the self-test and the voice
// stack use the same file.
fs::path ear_check_marker(const fs::path& folder) {
  return folder / (std::string("ear-8bit-check-") + "34" + ".pending");
}

void load_brain_dlls(const fs::path& exe_dir) {
  for (const char* name : brain_libraries) {
    // Beside the executable first, as a bundle ships them; else where the loader finds them.
    const fs::path beside = exe_dir / name;
    std::error_code ec;
    // An error from exists counts as absent, so the bare name goes to the platform loader's
    // search.
    const std::string file = fs::exists(beside, ec) ? beside.string() : std::string(name);
    const std::string reason = platform::load_library(file);
    // An empty reason means loaded. The first failure throws, and libraries already loaded stay
    // loaded.
    if (!reason.empty()) {
      throw std::runtime_error(std::string("The brain's GPU runtime could not load (") + name + ", error " + reason +
                               "). Update the graphics driver; for an NVIDIA card the CUDA 13 runtime must be "
                               "installed or beside pimlet.");
    }
  }
}

EarDecoderTest ear_decoder_self_test() {
  // The work is deferred to the returned callable, so nothing runs until choose_ear_decoder calls
  // it. An empty environment value leaves the device choice to select_device.
  return [](const fs::path& marker) {
    static_cast<void>(ear::ensure_tf32_override());
    std::string chosen;
    ggml_backend_dev_t device = ear::select_device(platform::env_lookup("PIMLET_EAR_DEVICE").value_or(""), chosen);
    const ear::MlxA8Check result = ear::run_guarded_a8_self_test(device, marker);
    return EarDecoderCheck{result.passed, result.describe()};
  };
}

// Loads the brain libraries before testing, since the test runs on their backend. Any exception,
// including a missing test, lands in the catch and puts the plain decoder first. Both paths are
// always returned.
std::vector<std::string> choose_ear_decoder(const fs::path& exe_dir, const fs::path& data_dir,
                                            const EarDecoderTest& test) {
  try {
    load_brain_dlls(exe_dir);
    const fs::path marker = ear_check_marker(data_dir);
    if (!test) throw std::runtime_error("the ear is not built in");
    const EarDecoderCheck check = test(marker);
    std::fprintf(stderr, "[install] the ear's decoder: %s (%s)\n", check.passed ? decoder_8bit : decoder_plain,
                 check.description.c_str());
    if (check.passed) return {decoder_8bit, decoder_plain};
    return {decoder_plain, decoder_8bit};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[install] the ear's decoder: %s (the 8-bit check did not run: %s)\n", decoder_plain,
                 e.what());
    return {decoder_plain, decoder_8bit};
  }
}

// Each "a|b" entry is satisfied by either name; here "gemma" or "gguf".
std::vector<std::string> required_model_entries() {
  return {"gemma|gguf", "asr", "smart-turn.onnx", "pocket/models", "pocket/voices"};
}

}  // namespace pimlet::win
