#pragma once

// A GGUF file's vocabulary through llama.cpp, without its weights, for tests that compare with
// llama.cpp's own view of the tokens.

#include <filesystem>
#include <memory>

#include <llama.h>

namespace pimlet::test {

using VocabOnlyModel = std::unique_ptr<llama_model, decltype(&llama_model_free)>;

// Loads with llama.cpp's log silenced (and restored after); null when the file does not load.
inline VocabOnlyModel load_vocab_only(const std::filesystem::path& gguf) {
  ggml_log_callback previous_log = nullptr;
  void* previous_data = nullptr;
  llama_log_get(&previous_log, &previous_data);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  VocabOnlyModel model(llama_model_load_from_file(gguf.c_str(), params), llama_model_free);
  llama_log_set(previous_log, previous_data);
  return model;
}

}  // namespace pimlet::test
