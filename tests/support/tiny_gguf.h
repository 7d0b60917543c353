#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "brain/model/llama_model.h"

namespace pimlet::test {

// Folder of the small test models that the set-up makes: $PIMLET_TEST_MODELS, else the set-up
// cache ($PIMLET_CACHE, $XDG_CACHE_HOME/pimlet or ~/.cache/pimlet, then "models").
std::filesystem::path test_models_dir();

// The tiny random-weight Gemma 4 target and its "gemma4-assistant" drafter (scripts/tiny_gguf.py).
std::filesystem::path tiny_gemma_target();
std::filesystem::path tiny_gemma_drafter();

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The tiny target loaded once per cache layout: reading the 262,144-token vocabulary takes a
// second or two, so a suite shares its models and gives each test a fresh text model over one.
// Log lines go to whatever `lines` points at.
class TinyModelCache {
 public:
  llama::LlamaModel& get(std::int32_t capacity, std::int32_t resident, bool unified, bool drafter = false) {
    auto& slot = models_[std::make_tuple(capacity, resident, unified, drafter)];
    if (!slot) {
      llama::LoadSettings settings;
      settings.model_path = tiny_gemma_target().string();
      settings.capacity = capacity;
      settings.resident = resident;
      settings.unified = unified ? 1 : 0;
      settings.ubatch = 512;
      settings.kv_type = "f16";
      settings.warm_up = false;
      settings.drafter = drafter;
      settings.log_sink = [this](std::string_view line) {
        if (lines != nullptr) lines->emplace_back(line);
      };
      slot = llama::LlamaModel::load(settings);
    }
    return *slot;
  }
  void clear() { models_.clear(); }

  std::vector<std::string>* lines = nullptr;

 private:
  std::map<std::tuple<std::int32_t, std::int32_t, bool, bool>, std::unique_ptr<llama::LlamaModel>> models_;
};

}  // namespace pimlet::test
